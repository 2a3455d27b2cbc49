#pragma once

// Takes a fuzz input apart into the values a target needs; past the end, zeros.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

struct FuzzInput {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    std::vector<std::uint8_t> take(std::size_t n) {
        n = std::min(n, size - at);
        std::vector<std::uint8_t> v(data + at, data + at + n);
        at += n;
        return v;
    }
    std::vector<std::uint8_t> rest() { return take(size - at); }
    bool empty() const { return at >= size; }
};
