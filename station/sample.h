#pragma once

// One accepted poll of the module: the 100 registers and the fields that the program's grid
// draws from them, decoded once for every edge that shows or judges them.

#include "modbus/modulemap.h"
#include "modbus/pollcycle.h"

#include <QtGlobal>

#include <array>
#include <chrono>
#include <cstdint>

namespace k3vm5td::station {

using ChannelSample = module::ChannelState;

struct Sample {
    int number = 0;       // 1 for the first accepted reply
    int waitTicks = 0;    // ticks the reply took
    qint64 elapsedMs = 0; // since polling began
    // When the request that this reply answers went out, on the steady clock: the module
    // reads its registers as that request arrives.
    std::chrono::steady_clock::time_point requestedAt{};
    std::array<std::uint16_t, module::kRegisters> registers{};
    std::array<ChannelSample, module::kChannels> channels{};
    std::array<bool, module::kChannels> inputs{};           // X00..X07, bits of register 91
    std::array<std::int32_t, module::kEncoders> encoders{}; // registers 80+2k, 81+2k
    std::uint16_t register88 = 0;
    std::uint16_t register89 = 0;
    std::uint16_t identity = 0;
    std::uint16_t version = 0;
};

Sample decodeSample(const std::array<std::uint16_t, kRegisterImageSize>& image);

} // namespace k3vm5td::station
