#pragma once

// The Win32 device control block as the driver fills it, kept as plain numbers so that
// its rules are testable everywhere and the Win32 backend only copies them over.

#include "serial/serialline.h"

#include <cstdint>

namespace k3vm5td {

struct DcbImage {
    std::uint32_t DCBlength = 28;
    std::uint32_t BaudRate = 0;
    std::uint32_t flags = 0; // the DCB's bit fields as one 32-bit word
    std::uint16_t XonLim = 0;
    std::uint16_t XoffLim = 0;
    std::uint8_t ByteSize = 0;
    std::uint8_t Parity = 0;
    std::uint8_t StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
};

// Bits of DcbImage::flags, at their positions in the Win32 bit fields.
inline constexpr std::uint32_t kDcbBinary = 0x0001;
inline constexpr std::uint32_t kDcbOutxCtsFlow = 0x0004;
inline constexpr std::uint32_t kDcbDtrControlEnable = 0x0010;
inline constexpr std::uint32_t kDcbOutX = 0x0100;
inline constexpr std::uint32_t kDcbInX = 0x0200;
inline constexpr std::uint32_t kDcbRtsControlHandshake = 0x2000;

// Parity checking (fParity) stays off whatever the parity: the parity bit is generated
// on the line, but received parity errors are neither checked nor reported.
inline DcbImage buildDcb(const LineSettings& s) {
    DcbImage d;
    d.BaudRate = s.baudRate;
    d.flags = kDcbBinary;
    if (s.dtrOn)
        d.flags |= kDcbDtrControlEnable;
    if (s.ctsFlow)
        d.flags |= kDcbOutxCtsFlow | kDcbRtsControlHandshake;
    if (s.xonXoff)
        d.flags |= kDcbOutX | kDcbInX;
    d.XonLim = static_cast<std::uint16_t>(s.inQueue / 4);
    d.XoffLim = 1;
    d.ByteSize = s.byteSize;
    d.Parity = s.parity;
    d.StopBits = s.stopBits;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

} // namespace k3vm5td
