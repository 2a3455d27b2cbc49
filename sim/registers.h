#pragma once

// The module's holding registers 0..127 and the eight pulse channels behind them.
//
// Per channel c (0..7) a block of ten registers from 10c: set pulses (32-bit, low word
// first), target frequency (32-bit), start frequency, acceleration time in ms, run
// command, unused, remaining pulses (32-bit). Then four 32-bit encoders at 80..87, two
// 16-bit values at 88 and 89, the run-state bits at 90, inputs X00..X07 at 91, the identity
// code at 98 and the firmware version at 99.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace k3vm5td::sim {

using Nanos = std::chrono::nanoseconds;

inline constexpr int kRegisterCount = 128;
inline constexpr int kChannelCount = 8;
inline constexpr int kChannelBlock = 10;
inline constexpr int kRegEncoder1 = 80;
inline constexpr int kRegRunState = 90;
inline constexpr int kRegInputs = 91;
inline constexpr int kRegIdentity = 98;
inline constexpr int kRegVersion = 99;
inline constexpr std::uint16_t kIdentityCode = 18080;
inline constexpr std::uint16_t kFirmwareVersion = 150;

// Offsets inside a channel's block.
inline constexpr int kOffSetPulses = 0;
inline constexpr int kOffTargetFreq = 2;
inline constexpr int kOffStartFreq = 4;
inline constexpr int kOffAccelMs = 5;
inline constexpr int kOffRunCommand = 6;
inline constexpr int kOffRemaining = 8;

enum class WriteResult { Ok, IllegalAddress, IllegalValue };

// A fault of one pulse channel, for the module test's verdicts.
struct ChannelFault {
    double rateFactor = 1.0;       // the channel runs at this share of its frequencies
    std::int64_t stallAfter = -1;  // no more pulses after this many; the channel stays on
    std::int64_t loseCountAt = -1; // stops after this many, pulses left, running bit clear
    bool ignoreRun = false;        // a run command is acknowledged and does nothing
    // With this many pulses left the count jumps to 0 and the run ends as if complete:
    // pulses the firmware lost. 0: none; a run of this many pulses or fewer is unaffected.
    std::int64_t countJump = 0;
    bool noRamp = false; // start frequency and acceleration time ignored: the target at once
    // A run that counted down to 0 starts again by itself this long after its end.
    std::optional<Nanos> restartAfter;
    // Counts down on its own while any other channel runs (crosstalk into its logic).
    bool creep = false;
    bool runningAtStart = false; // already running when the simulator starts

    bool any() const {
        return rateFactor != 1.0 || stallAfter >= 0 || loseCountAt >= 0 || ignoreRun ||
               countJump > 0 || noRamp || restartAfter || creep || runningAtStart;
    }
};

// A channel moved by crosstalk counts down at this rate.
inline constexpr double kCreepHz = 100;
// A channel found running at start with nothing set runs this long a run: 1000 s at the
// default rate, so that it still runs when a test begins.
inline constexpr std::uint32_t kLeftRunningPulses = 1'000'000;
inline constexpr std::uint32_t kLeftRunningHz = 1000;

class RegisterMap {
public:
    RegisterMap();

    // Registers as they stand at time now (running channels are brought up to date first).
    std::uint16_t read(int reg, Nanos now);
    const std::array<std::uint16_t, kRegisterCount>& snapshot(Nanos now);

    // A write through the line: read-only registers refuse it with IllegalAddress, a run
    // command other than 0 or 1 with IllegalValue.
    WriteResult write(int reg, std::uint16_t value, Nanos now);

    // A start-up preset: stored as given, read-only registers included, and part of the
    // power-on state. A run command preset to 1 starts its channel when
    // startPresetChannels() runs.
    void preset(int reg, std::uint16_t value);
    // The simulator's start: channels with a preset run command, and those the
    // runningAtStart fault leaves running (a long run if nothing is set), begin.
    void startPresetChannels(Nanos now);

    // The demo: seven channels set up at different rates, each started again whenever it has
    // given its pulses, and channel 8 set up but stopped; input X02 on, and X00 blinking
    // (500 ms on, 500 ms off), so that a window connecting at any time sees the module at
    // work. A channel that a write stops stays stopped. Presets given later override it.
    void presetDemo();

    // Every channel stops where it stands (the controller leaves the application).
    void stopAll(Nanos now);

    // A power cut and the restart after it: every register back to its power-on value
    // (presets included), every channel stopped, the counts as at power-on.
    void powerCycle(Nanos now);

    void advance(Nanos now);
    bool running(int channel) const {
        return m_channels[static_cast<std::size_t>(channel)].running;
    }

    static bool isReadOnly(int reg);

    void setFault(int channel, const ChannelFault& fault);

private:
    struct Channel {
        bool running = false;
        bool creeping = false; // this run is crosstalk, not a start
        // Crosstalk starts when some other channel begins to run while none did.
        bool creepArmed = true;
        Nanos startedAt{0};
        double startHz = 0;
        double targetHz = 0;
        double accelSeconds = 0;
        double rateFactor = 1.0;
        std::int64_t total = 0;    // pulses to give
        std::int64_t emitted = 0;  // pulses given so far
        std::int64_t endAt = 0;    // the run ends by itself when this many are given
        bool endsAtZero = true;    // and its count then reads 0 (not a lost count)
        std::int64_t stallAt = -1; // or stands still for good at this many
        std::optional<Nanos> endTime;
        std::optional<Nanos> restartAt;
    };

    std::uint32_t get32(int reg) const;
    void put32(int reg, std::uint32_t value);
    void preset32(int reg, std::uint32_t value);
    void start(int channel, Nanos now, bool creeping = false);
    void stop(int channel);
    void end(int channel, Nanos at);
    void give(int channel, std::int64_t emitted);
    void catchUp(int channel, Nanos now);
    void settleCreep(Nanos now);
    std::optional<Nanos> timeOfPulses(const Channel& ch, std::int64_t pulses) const;
    double pulsesAfter(const Channel& ch, double seconds) const;

    std::array<std::uint16_t, kRegisterCount> m_regs{};
    std::array<std::uint16_t, kRegisterCount> m_powerOn{};
    std::array<Channel, kChannelCount> m_channels{};
    bool m_demo = false;
    std::array<ChannelFault, kChannelCount> m_faults{};
};

} // namespace k3vm5td::sim
