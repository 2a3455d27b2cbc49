#pragma once

// The per-user configuration directory, shared by the settings file and the port map file.

#include <string>

namespace k3vm5td {

// $XDG_CONFIG_HOME/k3vm5td when XDG_CONFIG_HOME is absolute, else ~/.config/k3vm5td with
// the home directory from HOME (when absolute) or the password database. Empty when no
// home directory is known, and always on Windows, where the settings live in the registry
// and COMn is the system's own.
std::string configDirectory();

} // namespace k3vm5td
