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

// The mapping as the hint shows it: an entry that is the system's own COMn (Windows)
// while Windows does not list that port is shown as no port ("未找到串口设备"), as on
// Linux; every other mapping as it is.
PortMapping shownMapping(const PortMapping& mapping, const std::vector<SystemComPort>& system);

// The hint's last paragraph when lines of the port map file were ignored: a heading, then
// a line for each warning, naming the file and the line (UTF-8).
std::string portMapWarningsHint(const std::vector<PortMapWarning>& warnings);

} // namespace k3vm5td
