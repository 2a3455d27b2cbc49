#pragma once

// Writes Intel HEX as common toolchains do, for tests and the fuzz target: an extended
// segment record of 0, an extended linear address record for every 64 KiB, data records,
// a start linear address record and the end-of-file record.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hexwriter {

inline std::string record(std::uint8_t type, std::uint16_t offset,
                          std::span<const std::uint8_t> data = {}) {
    static const char* digits = "0123456789ABCDEF";
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                    static_cast<std::uint8_t>(offset >> 8),
                                    static_cast<std::uint8_t>(offset), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::uint8_t sum = 0;
    for (const std::uint8_t b : bytes)
        sum = static_cast<std::uint8_t>(sum + b);
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    std::string line = ":";
    for (const std::uint8_t b : bytes) {
        line += digits[b >> 4];
        line += digits[b & 0xF];
    }
    return line + "\n";
}

inline std::string addressRecord(std::uint8_t type, std::uint16_t value) {
    const std::uint8_t data[] = {static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value)};
    return record(type, 0, data);
}

// The image from address, perRecord (1..255) bytes a record; unless told otherwise,
// chunks that are all 0xFF are left out, as a linker leaves out what it does not fill.
inline std::string toIntelHex(std::span<const std::uint8_t> image,
                              std::uint32_t address = 0x08000000, std::size_t perRecord = 16,
                              bool skipErased = true) {
    std::string text = addressRecord(0x02, 0);
    std::uint32_t upper = 0x10000; // none yet
    for (std::size_t at = 0; at < image.size(); at += perRecord) {
        const auto chunk = image.subspan(at, std::min(perRecord, image.size() - at));
        if (skipErased &&
            std::all_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b == 0xFF; }))
            continue;
        const std::uint32_t where = address + static_cast<std::uint32_t>(at);
        if (where >> 16 != upper) {
            upper = where >> 16;
            text += addressRecord(0x04, static_cast<std::uint16_t>(upper));
        }
        text += record(0x00, static_cast<std::uint16_t>(where), chunk);
    }
    const std::uint8_t entry[] = {0x08, 0x00, 0x01, 0x31};
    return text + record(0x05, 0, entry) + record(0x01, 0);
}

} // namespace hexwriter
