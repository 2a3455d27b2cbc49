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
#include <span>

namespace k3vm5td::module {

// The module's line: 57600 baud, 8 data bits, even parity, one stop bit.
inline constexpr TComPortBaudRate kLineSpeed = br57600;
inline constexpr TComPortParity kLineParity = ptEVEN;
// Sets them in this order, as the main window sets them.
void applyLineSettings(TVKRCommDriver& drv);
// Opens the driver's port (as chosen before) for Modbus with the module: its line settings,
// then no input left from before, then the open. True when the port opened.
bool openModuleLine(TVKRCommDriver& drv);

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
// Whether the identity register's value names a K3VM-5TD: the one place that decides it.
constexpr bool isModule(std::uint16_t identity) {
    return identity == kIdentityCode;
}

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

// Two registers, low word first, as a signed 32-bit number: two's complement, so that
// 2147483648 and above are negative.
constexpr std::int32_t value32(std::uint16_t low, std::uint16_t high) {
    return static_cast<std::int32_t>(std::uint32_t{low} | std::uint32_t{high} << 16);
}

// Register `reg` of a read image (registers from 0); 0 for one outside it.
std::uint16_t registerValue16(std::span<const std::uint16_t> image, int reg);
// The 32-bit value whose low word is register `reg`; a word outside the image reads as 0.
std::int32_t registerValue32(std::span<const std::uint16_t> image, int reg);

// Bit k of a register of bits (the run state, the inputs).
constexpr bool bitOf(std::uint16_t bits, int k) {
    return ((bits >> k) & 1) != 0;
}

// The firmware version in register 99: its hundreds are the major number, the rest the
// minor one (150 is 1 and 50, 105 is 1 and 5).
struct FirmwareVersion {
    int major = 0;
    int minor = 0;
};
constexpr FirmwareVersion firmwareVersion(std::uint16_t versionRegister) {
    return {versionRegister / 100, versionRegister % 100};
}

// What the module reports of one channel.
struct ChannelState {
    std::int32_t setPulses = 0;       // registers 10c, 10c+1 (low word first, signed)
    std::int32_t targetFrequency = 0; // 10c+2, 10c+3
    std::uint16_t startFrequency = 0; // 10c+4
    std::uint16_t acceleration = 0;   // 10c+5
    std::uint16_t runCommand = 0;     // 10c+6
    bool running = false;             // bit c of register 90
    std::int32_t remainingPulses = 0; // 10c+8, 10c+9
};

// Channel k (0-based) of a read image.
ChannelState channelState(std::span<const std::uint16_t> image, int k);
// Whether input X0k is set.
bool inputSet(std::span<const std::uint16_t> image, int k);
// Encoder k (0-based), 32-bit.
std::int32_t encoderValue(std::span<const std::uint16_t> image, int k);

} // namespace k3vm5td::module
