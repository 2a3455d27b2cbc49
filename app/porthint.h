#pragma once

// The port selector's words for a port mapping: the serial layer says where COMn leads
// and why, the window says it to the user.

#include "serial/portmap.h"

#include <string>
#include <vector>

namespace k3vm5td {

// The hover hint for COM<index+1>: the device, where its mapping came from, the system's
// description and serial number where there are any, and how to get access to a device
// this user may not open (UTF-8).
std::string portHint(int index, const PortMapping& mapping, const DeviceAccess& access = {});

// The hint's last paragraph when lines of the port map file were ignored: a heading, then
// each warning as the serial layer gives it (UTF-8).
std::string portMapWarningsHint(const std::vector<std::string>& warnings);

} // namespace k3vm5td
