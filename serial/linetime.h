#pragma once

// How long characters take on the line: 11 bits each (start, 8 data, parity, stop), which
// also gives a margin to a line without parity. Every wait that is worked out from the
// bytes' own time takes it from here.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace k3vm5td {

inline constexpr int kBitsPerCharacter = 11;

// The line time of n characters at baud, in microseconds (rounded down).
constexpr std::chrono::microseconds lineTime(int characters, std::uint32_t baud) {
    return std::chrono::microseconds(std::int64_t{characters} * kBitsPerCharacter * 1'000'000 /
                                     std::max<std::uint32_t>(baud, 1));
}

// One character's time at baud: 191 µs at 57600.
constexpr std::chrono::microseconds characterTime(std::uint32_t baud) {
    return lineTime(1, baud);
}

} // namespace k3vm5td
