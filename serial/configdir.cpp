#include "serial/configdir.h"

#ifndef _WIN32
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>
#endif

namespace k3vm5td {

std::string configDirectory() {
#ifdef _WIN32
    return {};
#else
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/k3vm5td";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h == '/')
        home = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        home = pw->pw_dir;
    return home.empty() ? std::string() : home + "/.config/k3vm5td";
#endif
}

} // namespace k3vm5td
