// Whether this user may open a device, and which group would let them.

#include "serial/deviceaccess.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif
#include <vector>

namespace k3vm5td {

DeviceAccess deviceAccess([[maybe_unused]] const std::string& device) {
    DeviceAccess a;
#ifndef _WIN32
    if (device.empty() || ::access(device.c_str(), R_OK | W_OK) == 0 || errno != EACCES)
        return a;
    a.denied = true;
    struct stat st {};
    constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
    if (::stat(device.c_str(), &st) != 0 || st.st_gid == 0 ||
        (st.st_mode & kGroupReadWrite) != kGroupReadWrite)
        return a;
    // A group entry is a few hundred bytes; one with thousands of members may need more.
    std::vector<char> buffer(16 * 1024);
    group entry{};
    group* found = nullptr;
    while (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 4);
    a.group = found && found->gr_name && *found->gr_name ? std::string(found->gr_name)
                                                         : std::to_string(st.st_gid);
#endif
    return a;
}

} // namespace k3vm5td
