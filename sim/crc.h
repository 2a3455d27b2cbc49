#pragma once

// CRC-16/MODBUS (polynomial 0xA001 reflected, start 0xFFFF, no final XOR). A frame carries
// it low byte first.

#include <cstddef>
#include <cstdint>
#include <span>

namespace k3vm5td::sim {

constexpr std::uint16_t modbusCrc(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

} // namespace k3vm5td::sim
