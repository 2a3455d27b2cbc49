#pragma once

// Hexadecimal digits, read and written the one way the whole program does: upper case out,
// either case in. Header-only, so that any part (and a fuzz target built from single
// sources) can use it without linking anything.

#include <cstdint>
#include <string>

namespace k3vm5td {

// The value of one hex digit of either case, or -1 for any other byte.
constexpr int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The upper-case digit for the low four bits of v.
constexpr char hexDigitChar(unsigned v) {
    return "0123456789ABCDEF"[v & 0xF];
}

// "0A", "08000000": v in upper-case hex with `digits` digits at least, no prefix.
inline std::string hexDigits(std::uint64_t v, int digits) {
    std::string out;
    do {
        out.insert(out.begin(), hexDigitChar(static_cast<unsigned>(v)));
        v >>= 4;
    } while (v != 0);
    if (out.size() < static_cast<std::size_t>(digits))
        out.insert(0, static_cast<std::size_t>(digits) - out.size(), '0');
    return out;
}

// "0x08000000": as hexDigits, after "0x".
inline std::string hexNumber(std::uint64_t v, int digits) {
    return "0x" + hexDigits(v, digits);
}

} // namespace k3vm5td
