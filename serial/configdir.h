#pragma once

// The per-user configuration directory, shared by the settings file and the port map file.

#include <string>

namespace k3vm5td {

// On Windows %APPDATA%\k3vm5td (UTF-8; the settings themselves live in the registry there).
// Elsewhere $XDG_CONFIG_HOME/k3vm5td when XDG_CONFIG_HOME is absolute, else
// ~/.config/k3vm5td with the home directory from HOME (when absolute) or the password
// database. Empty when no such directory is known.
std::string configDirectory();

} // namespace k3vm5td
