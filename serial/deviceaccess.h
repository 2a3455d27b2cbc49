#pragma once

#include <string>

namespace k3vm5td {

// Whether this user may open a device (Linux). On Windows, and for a device that does not
// exist, nothing is denied.
struct DeviceAccess {
    bool denied = false; // it exists, but this user may not open it for reading and writing
    std::string group;   // the group whose members may (usually "dialout"); empty when
                         // joining no group would help (root's group, no group access)
};
DeviceAccess deviceAccess(const std::string& device);

} // namespace k3vm5td
