// The port map file: where it lives, how much of it is read, and what its lines say.

#include "serial/configdir.h"
#include "serial/portmap.h"
#include "serial/portmaptext.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace k3vm5td {

using portmaptext::trim;

namespace {

// "COM1".."COM8" in any letter case → 0..7; anything else → -1.
int portKeyIndex(std::string_view key) {
    if (key.size() != 4)
        return -1;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(key[static_cast<size_t>(i)])) != "COM"[i])
            return -1;
    if (key[3] < '1' || key[3] > '0' + kPortCount)
        return -1;
    return key[3] - '1';
}

bool hasControlCharacter(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

} // namespace

std::array<std::string, kPortCount> parsePortMap(std::string_view text, const std::string& path,
                                                 std::vector<PortMapWarning>& warnings) {
    using Kind = PortMapWarning::Kind;
    std::array<std::string, kPortCount> devices;
    std::array<int, kPortCount> definedOn{};
    if (text.size() > kMapFileLimit) {
        warnings.push_back({Kind::TooLong, path, 0, -1, 0, {}});
        text = text.substr(0, kMapFileLimit);
    }
    int lineNo = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNo;
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        const auto eq = line.find('=');
        const int index =
            eq == std::string_view::npos ? -1 : portKeyIndex(trim(line.substr(0, eq)));
        const std::string_view device =
            eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
        if (index < 0 || device.empty() || hasControlCharacter(device)) {
            warnings.push_back({Kind::Malformed, path, lineNo, -1, 0, {}});
            continue;
        }
        const auto at = static_cast<size_t>(index);
        if (definedOn[at] != 0) {
            warnings.push_back({Kind::PortRepeated, path, lineNo, index, definedOn[at], {}});
            continue;
        }
        // One device is one port: a second COMn for it is a slip (a copied line whose
        // device was not changed), and two numbers for one module would let two openers
        // race for it.
        const auto same = std::find(devices.begin(), devices.end(), device);
        if (same != devices.end()) {
            const auto other = static_cast<size_t>(same - devices.begin());
            warnings.push_back({Kind::DeviceRepeated, path, lineNo, static_cast<int>(other),
                                definedOn[other], std::string(device)});
            continue;
        }
        definedOn[at] = lineNo;
        devices[at] = std::string(device);
    }
    return devices;
}

std::string portMapFilePath() {
    const std::string dir = configDirectory();
#ifdef _WIN32
    return dir.empty() ? std::string() : dir + "\\ports.conf";
#else
    return dir.empty() ? std::string() : dir + "/ports.conf";
#endif
}

std::optional<std::string> readPortMapFile(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    // The path is UTF-8; on Windows it must reach the wide file API as such.
    const std::u8string u8(path.begin(), path.end());
    std::ifstream file(std::filesystem::path(u8), std::ios::binary);
    if (!file)
        return std::nullopt;
    // One byte more than is parsed, so that an over-long file is reported.
    std::string text(kMapFileLimit + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(std::max<std::streamsize>(0, file.gcount())));
    return text;
}

} // namespace k3vm5td
