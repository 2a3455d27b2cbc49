#pragma once

// What the program knows of the K3VM-5TD: its Modbus line and its holding registers.
// (The simulated module keeps a map of its own on purpose: it stands for the module, and
// a slip on one side shows up against the other.)
//
// Per channel k (0..7) a block of ten registers from 10k: set pulses (32-bit, low word
// first), target frequency (32-bit), start frequency, acceleration time, run command,
// unused, remaining pulses (32-bit). Then four 32-bit encoders at 80..87, two 16-bit values
// at 88 and 89, the run-state bits at 90, inputs X00..X07 at 91, the identity code at 98
// and the firmware version at 99.

#include "serial/VKR_ComDrv.h"

#include <cstdint>

namespace k3vm5td::module {

// The module's line: 57600 baud, 8 data bits, even parity, one stop bit.
inline constexpr TComPortBaudRate kLineSpeed = br57600;
inline constexpr TComPortParity kLineParity = ptEVEN;
// Sets them in this order, as the main window sets them.
void applyLineSettings(TVKRCommDriver& drv);

// Its holding registers, 0..99: the poll reads them all at once.
inline constexpr int kRegisters = 100;

inline constexpr int kChannels = 8;
inline constexpr int kChannelBlock = 10;
// Offsets inside a channel's block.
inline constexpr int kSetPulses = 0;       // 32-bit
inline constexpr int kTargetFrequency = 2; // 32-bit
inline constexpr int kStartFrequency = 4;
inline constexpr int kAcceleration = 5;
inline constexpr int kRunCommand = 6;      // 1 starts the channel, 0 stops it
inline constexpr int kRemainingPulses = 8; // 32-bit

inline constexpr int kEncoders = 4;
inline constexpr int kFirstEncoder = 80;  // 32-bit each
inline constexpr int kFirstAuxValue = 88; // two 16-bit values
inline constexpr int kRunStateBits = 90;  // bit k: channel k runs
inline constexpr int kInputBits = 91;     // bit k: input X0k is set
inline constexpr int kIdentity = 98;
inline constexpr int kVersion = 99;
inline constexpr std::uint16_t kIdentityCode = 18080;

// The registers the module only reports: its outputs' run state, its inputs, its identity
// and its version. No dialog writes them, and a write there proves nothing: the module
// echoes a write to its identity register without storing it.
constexpr bool isReadOnly(int reg) {
    return reg == kRunStateBits || reg == kInputBits || reg == kIdentity || reg == kVersion;
}

// Register `offset` of channel k (0-based).
constexpr int channelRegister(int k, int offset) {
    return kChannelBlock * k + offset;
}
// The low word of encoder k (0-based).
constexpr int encoderRegister(int k) {
    return kFirstEncoder + 2 * k;
}

} // namespace k3vm5td::module
