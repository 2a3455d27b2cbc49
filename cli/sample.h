#pragma once

// One accepted poll as the command-line tool shows it: the 100 registers and the fields
// that the program's grid draws from them, as a readable table, a JSON line or a CSV row.

#include "modbus/pollcycle.h"

#include <QString>

#include <array>
#include <chrono>
#include <cstdint>

namespace k3vm5td::cli {

using ChannelSample = module::ChannelState;

struct Sample {
    int number = 0;       // 1 for the first accepted reply
    int waitTicks = 0;    // ticks the reply took
    qint64 elapsedMs = 0; // since polling began
    // When the request that this reply answers went out, on the steady clock: the module
    // reads its registers as that request arrives.
    std::chrono::steady_clock::time_point requestedAt{};
    std::array<std::uint16_t, module::kRegisters> registers{};
    std::array<ChannelSample, 8> channels{};
    std::array<bool, 8> inputs{};           // X00..X07, bits of register 91
    std::array<std::int32_t, 4> encoders{}; // registers 80+2k, 81+2k
    std::uint16_t register88 = 0;
    std::uint16_t register89 = 0;
    std::uint16_t identity = 0;
    std::uint16_t version = 0;
};

Sample decodeSample(const std::array<std::uint16_t, kRegisterImageSize>& image);

QString sampleTable(const Sample& s);
QString sampleJson(const Sample& s); // one line, no newline
QString sampleCsvHeader();
QString sampleCsv(const Sample& s);

} // namespace k3vm5td::cli
