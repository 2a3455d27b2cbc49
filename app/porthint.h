#pragma once

// The port selector's words for a port mapping: the serial layer says where COMn leads
// and why, the window says it to the user.

#include "serial/portmap.h"

#include <string>

namespace k3vm5td {

// The hover hint for COM<index+1>: the device, where its mapping came from, the system's
// description and serial number where there are any, and how to get access to a device
// this user may not open (UTF-8).
std::string portHint(int index, const PortMapping& mapping, const DeviceAccess& access = {});

} // namespace k3vm5td
