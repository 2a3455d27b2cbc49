#pragma once

// What COM1..COM8 mean on this machine.

#include <string>

namespace k3vm5td {

inline constexpr int kPortCount = 8;

struct PortMapping {
    std::string device;      // what to open; empty when the port maps to nothing
    std::string source;      // "environment", "default", ... for the hover hint
    std::string description; // what the system says of the device, if anything
    std::string serial;      // its serial number, if the system gives one
};

// The mapping of port index 0 (COM1) to 7 (COM8), taken afresh on every call.
// On Linux: K3VM5TD_COM<n> in the environment when set, otherwise /dev/ttyS<n-1>.
// On Windows: the system's own COMn. An index outside 0..7 maps to nothing.
PortMapping resolvePort(int index);

// Just the device of resolvePort(), the driver's default resolver.
std::string portDevice(int index);

} // namespace k3vm5td
