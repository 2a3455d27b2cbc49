#pragma once

// Small text helpers that the port map's parts share: the map file's lines and the names
// of devices and their links.

#include <string>
#include <string_view>

namespace k3vm5td::portmaptext {

// Without spaces, tabs and carriage returns at either end.
inline std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The last part of a path: "ttyUSB0" of "/dev/ttyUSB0".
inline std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace k3vm5td::portmaptext
