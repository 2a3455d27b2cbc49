/*
 * Finds the per-user configuration directory from the environment, falling back on POSIX to the
 * password database, and returns an empty string when none can be settled.
 */
#include "serial/configdir.h"

#ifdef _WIN32
#include <cstdlib>
#include <filesystem>
#else
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>
#endif

namespace k3vm5td {

std::string configDirectory() {
#ifdef _WIN32
    // The wide environment: a user name the local code page cannot spell stays intact.
    const wchar_t* appData = ::_wgetenv(L"APPDATA");
    if (!appData || !*appData)
        return {};
    const std::u8string dir = (std::filesystem::path(appData) / L"k3vm5td").u8string();
    return std::string(dir.begin(), dir.end());
#else
    // Only an absolute value counts: a relative or empty XDG_CONFIG_HOME or HOME is passed over as
    // if it were unset.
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
