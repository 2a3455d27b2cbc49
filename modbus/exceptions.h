#pragma once

// The Modbus exception codes a slave answers a refusal with (the code byte after the
// function with its high bit set). The words for them are the edge's.

#include <cstdint>

namespace k3vm5td {

enum class ModbusException : std::uint8_t {
    IllegalFunction = 0x01,
    IllegalDataAddress = 0x02,
    IllegalDataValue = 0x03,
    SlaveDeviceFailure = 0x04,
    Acknowledge = 0x05, // still working on a long request
    SlaveDeviceBusy = 0x06,
    MemoryParityError = 0x08,
    GatewayPathUnavailable = 0x0A,
    GatewayTargetFailed = 0x0B, // the gateway's target did not respond
};

// Whether the code from a reply is this exception.
constexpr bool isException(std::uint8_t code, ModbusException e) {
    return code == static_cast<std::uint8_t>(e);
}

} // namespace k3vm5td
