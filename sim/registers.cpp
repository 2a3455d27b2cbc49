#include "sim/registers.h"

#include <algorithm>
#include <cmath>

namespace k3vm5td::sim {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t idx(int reg) {
    return static_cast<std::size_t>(reg);
}
constexpr int blockOf(int channel) {
    return channel * kChannelBlock;
}

// Runs that end within nanoseconds of their start (and start again) could make one step
// endless; after this many events in one step, the rest happen at its end.
constexpr int kMaxEventsPerAdvance = 10000;

// A 32-bit register pair as the module means it: signed, negative counts as nothing.
std::int64_t nonNegative(std::uint32_t raw) {
    const auto v = static_cast<std::int32_t>(raw);
    return v < 0 ? 0 : v;
}

} // namespace

RegisterMap::RegisterMap() {
    m_regs[idx(kRegIdentity)] = kIdentityCode;
    m_regs[idx(kRegVersion)] = kFirmwareVersion;
    m_powerOn = m_regs;
}

bool RegisterMap::isReadOnly(int reg) {
    if (reg >= kRegEncoder1 && reg <= kRegInputs)
        return true; // encoders, 88, 89, run state, inputs
    if (reg == kRegIdentity || reg == kRegVersion)
        return true;
    if (reg >= 0 && reg < kChannelCount * kChannelBlock) {
        const int off = reg % kChannelBlock;
        return off == kOffRemaining || off == kOffRemaining + 1;
    }
    return false;
}

std::uint32_t RegisterMap::get32(int reg) const {
    return static_cast<std::uint32_t>(m_regs[idx(reg)]) |
           (static_cast<std::uint32_t>(m_regs[idx(reg + 1)]) << 16);
}

void RegisterMap::put32(int reg, std::uint32_t value) {
    m_regs[idx(reg)] = static_cast<std::uint16_t>(value & 0xFFFF);
    m_regs[idx(reg + 1)] = static_cast<std::uint16_t>(value >> 16);
}

std::uint16_t RegisterMap::read(int reg, Nanos now) {
    if (reg < 0 || reg >= kRegisterCount)
        return 0;
    advance(now);
    return m_regs[idx(reg)];
}

const std::array<std::uint16_t, kRegisterCount>& RegisterMap::snapshot(Nanos now) {
    advance(now);
    return m_regs;
}

WriteResult RegisterMap::write(int reg, std::uint16_t value, Nanos now) {
    if (reg < 0 || reg >= kRegisterCount || isReadOnly(reg))
        return WriteResult::IllegalAddress;
    advance(now);
    if (reg < kChannelCount * kChannelBlock && reg % kChannelBlock == kOffRunCommand) {
        const int channel = reg / kChannelBlock;
        if (value > 1)
            return WriteResult::IllegalValue;
        if (value == 1 && m_faults[idx(channel)].ignoreRun)
            return WriteResult::Ok;
        Channel& ch = m_channels[idx(channel)];
        // A 1 to a running channel leaves it running as it is; one that only creeps was
        // never started, so the 1 starts it.
        if (value == 1 && (!ch.running || ch.creeping)) {
            start(channel, now);
        } else if (value == 0) {
            ch.restartAt.reset(); // a 0 also ends what a channel would do by itself
            stop(channel);
        }
        settleCreep(now);
        return WriteResult::Ok;
    }
    m_regs[idx(reg)] = value;
    return WriteResult::Ok;
}

void RegisterMap::setFault(int channel, const ChannelFault& fault) {
    if (channel >= 0 && channel < kChannelCount)
        m_faults[idx(channel)] = fault;
}

void RegisterMap::preset(int reg, std::uint16_t value) {
    if (reg >= 0 && reg < kRegisterCount) {
        m_regs[idx(reg)] = value;
        m_powerOn[idx(reg)] = value;
    }
}

void RegisterMap::preset32(int reg, std::uint32_t value) {
    preset(reg, static_cast<std::uint16_t>(value & 0xFFFF));
    preset(reg + 1, static_cast<std::uint16_t>(value >> 16));
}

void RegisterMap::startPresetChannels(Nanos now) {
    for (int c = 0; c < kChannelCount; ++c) {
        const int base = blockOf(c);
        const bool leftRunning = m_faults[idx(c)].runningAtStart;
        if (leftRunning) {
            // Whoever left it running gave it a run long enough to outlast a test's start.
            if (nonNegative(get32(base + kOffSetPulses)) == 0)
                put32(base + kOffSetPulses, kLeftRunningPulses);
            if (nonNegative(get32(base + kOffTargetFreq)) == 0)
                put32(base + kOffTargetFreq, kLeftRunningHz);
        }
        if ((leftRunning || m_regs[idx(base + kOffRunCommand)] != 0) && !m_channels[idx(c)].running)
            start(c, now);
    }
    settleCreep(now);
}

void RegisterMap::presetDemo() {
    struct DemoChannel {
        std::uint32_t pulses, targetHz;
        std::uint16_t startHz, accelMs, run;
    };
    // Different rates and lengths: the channels run out and start again at different times.
    constexpr DemoChannel kDemo[kChannelCount] = {
        {20000, 2000, 200, 1000, 1}, {6000, 500, 100, 500, 1},   {30000, 5000, 500, 2000, 1},
        {3000, 100, 50, 200, 1},     {12000, 1200, 100, 800, 1}, {50000, 8000, 1000, 3000, 1},
        {8000, 300, 100, 400, 1},    {15000, 1000, 100, 500, 0}};
    for (int c = 0; c < kChannelCount; ++c) {
        const DemoChannel& d = kDemo[idx(c)];
        const int base = blockOf(c);
        preset32(base + kOffSetPulses, d.pulses);
        preset32(base + kOffTargetFreq, d.targetHz);
        preset(base + kOffStartFreq, d.startHz);
        preset(base + kOffAccelMs, d.accelMs);
        preset(base + kOffRunCommand, d.run);
    }
    preset(kRegInputs, 0x04);
    m_demo = true;
}

void RegisterMap::stopAll(Nanos now) {
    advance(now);
    for (int c = 0; c < kChannelCount; ++c) {
        m_channels[idx(c)].restartAt.reset();
        if (m_channels[idx(c)].running)
            stop(c);
    }
    settleCreep(now);
}

void RegisterMap::powerCycle(Nanos now) {
    m_regs = m_powerOn;
    m_channels = {};
    // Nothing runs after a restart, whatever the presets' run commands say.
    for (int c = 0; c < kChannelCount; ++c)
        m_regs[idx(blockOf(c) + kOffRunCommand)] = 0;
    m_regs[idx(kRegRunState)] = 0;
    advance(now); // the demo's blinking input
}

void RegisterMap::start(int channel, Nanos now, bool creeping) {
    Channel& ch = m_channels[idx(channel)];
    const ChannelFault& fault = m_faults[idx(channel)];
    const int base = blockOf(channel);
    ch.startedAt = now;
    ch.creeping = creeping;
    ch.restartAt.reset();
    ch.emitted = 0;
    ch.total = nonNegative(get32(base + kOffSetPulses));
    if (creeping) {
        // Nobody set this run: it counts down from the set pulses, or a long way if none.
        if (ch.total == 0)
            ch.total = kLeftRunningPulses;
        ch.startHz = ch.targetHz = kCreepHz;
        ch.accelSeconds = 0;
        ch.rateFactor = 1.0;
        ch.endAt = ch.total;
        ch.endsAtZero = true;
        ch.stallAt = -1;
    } else {
        ch.targetHz = static_cast<double>(nonNegative(get32(base + kOffTargetFreq)));
        ch.startHz = fault.noRamp ? ch.targetHz : m_regs[idx(base + kOffStartFreq)];
        ch.accelSeconds = fault.noRamp ? 0.0 : m_regs[idx(base + kOffAccelMs)] / 1000.0;
        ch.rateFactor = fault.rateFactor;
        // Where the run ends by itself: its last pulse, the jump to 0 that loses the rest,
        // or the count that stops with pulses left, whichever comes first.
        ch.endAt = ch.total;
        ch.endsAtZero = true;
        if (fault.countJump > 0 && ch.total > fault.countJump)
            ch.endAt = ch.total - fault.countJump;
        if (fault.loseCountAt >= 0 && fault.loseCountAt < ch.endAt) {
            ch.endAt = fault.loseCountAt;
            ch.endsAtZero = false;
        }
        ch.stallAt = fault.stallAfter >= 0 && fault.stallAfter < ch.endAt ? fault.stallAfter : -1;
    }
    put32(base + kOffRemaining, static_cast<std::uint32_t>(ch.total));
    if (ch.total == 0) { // nothing to give: done at once
        stop(channel);
        return;
    }
    ch.running = true;
    ch.endTime = ch.stallAt >= 0 ? std::nullopt : timeOfPulses(ch, ch.endAt);
    m_regs[idx(base + kOffRunCommand)] = 1;
    m_regs[idx(kRegRunState)] |= static_cast<std::uint16_t>(1u << channel);
}

void RegisterMap::stop(int channel) {
    Channel& ch = m_channels[idx(channel)];
    ch.running = false;
    ch.creeping = false;
    ch.endTime.reset();
    m_regs[idx(blockOf(channel) + kOffRunCommand)] = 0;
    m_regs[idx(kRegRunState)] &= static_cast<std::uint16_t>(~(1u << channel));
}

// A run ends by itself at its end pulse: counted down to 0 (or jumped there), or stopped
// with the rest left by a lost count.
void RegisterMap::end(int channel, Nanos at) {
    Channel& ch = m_channels[idx(channel)];
    give(channel, ch.endAt);
    const bool started = !ch.creeping;
    if (ch.endsAtZero)
        put32(blockOf(channel) + kOffRemaining, 0);
    stop(channel);
    const auto& restartAfter = m_faults[idx(channel)].restartAfter;
    if (started && ch.endsAtZero && restartAfter)
        ch.restartAt = at + *restartAfter;
    if (started && m_demo)
        start(channel, at);
}

// The channel's count after emitted pulses; encoder 1 follows channel 0's output.
void RegisterMap::give(int channel, std::int64_t emitted) {
    Channel& ch = m_channels[idx(channel)];
    const std::int64_t delta = emitted - ch.emitted;
    ch.emitted = emitted;
    put32(blockOf(channel) + kOffRemaining, static_cast<std::uint32_t>(ch.total - emitted));
    if (channel == 0 && delta > 0)
        put32(kRegEncoder1, get32(kRegEncoder1) + static_cast<std::uint32_t>(delta));
}

// The pulses a running channel has given by now, short of its end (which is an event).
void RegisterMap::catchUp(int channel, Nanos now) {
    const Channel& ch = m_channels[idx(channel)];
    if (!ch.running || now <= ch.startedAt)
        return;
    const double t = std::chrono::duration<double>(now - ch.startedAt).count();
    const double given = std::floor(pulsesAfter(ch, t) * ch.rateFactor);
    const std::int64_t limit = std::max(ch.stallAt >= 0 ? ch.stallAt : ch.endAt, ch.emitted);
    give(channel, std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min(given, 9.0e18)),
                                           ch.emitted, limit));
}

// Crosstalk: a creeping channel moves while another channel runs, from the moment the first
// one starts, and stops when none runs any more. Channels that only creep do not count.
void RegisterMap::settleCreep(Nanos now) {
    for (int c = 0; c < kChannelCount; ++c) {
        if (!m_faults[idx(c)].creep)
            continue;
        bool othersRun = false;
        for (int o = 0; o < kChannelCount; ++o)
            othersRun =
                othersRun || (o != c && m_channels[idx(o)].running && !m_channels[idx(o)].creeping);
        Channel& ch = m_channels[idx(c)];
        if (!othersRun) {
            ch.creepArmed = true;
            if (ch.running && ch.creeping)
                stop(c);
        } else if (ch.creepArmed) {
            ch.creepArmed = false;
            if (!ch.running)
                start(c, now, true);
        }
    }
}

// Pulses given t seconds after the start: the rate rises (or falls) linearly from the start
// frequency to the target frequency over the acceleration time, then stays at the target.
double RegisterMap::pulsesAfter(const Channel& ch, double t) const {
    if (ch.accelSeconds <= 0)
        return ch.targetHz * t;
    if (t <= ch.accelSeconds)
        return ch.startHz * t + (ch.targetHz - ch.startHz) * t * t / (2 * ch.accelSeconds);
    const double ramp = (ch.startHz + ch.targetHz) * ch.accelSeconds / 2;
    return ramp + ch.targetHz * (t - ch.accelSeconds);
}

// When a run has given this many pulses (pulsesAfter() solved for the time), or nothing if
// it never does: a rate of 0, a ramp that falls to 0 first.
std::optional<Nanos> RegisterMap::timeOfPulses(const Channel& ch, std::int64_t pulses) const {
    const double p = static_cast<double>(pulses) / ch.rateFactor;
    const double a = ch.accelSeconds;
    double t = 0;
    if (p <= 0) {
        t = 0;
    } else if (a <= 0) {
        if (ch.targetHz <= 0)
            return std::nullopt;
        t = p / ch.targetHz;
    } else if (const double ramp = (ch.startHz + ch.targetHz) * a / 2; p <= ramp) {
        // startHz t + k t^2 = p, in the form that holds for a falling ramp too.
        const double k = (ch.targetHz - ch.startHz) / (2 * a);
        const double root = std::sqrt(std::max(0.0, ch.startHz * ch.startHz + 4 * k * p));
        if (ch.startHz + root <= 0)
            return std::nullopt;
        t = std::min(2 * p / (ch.startHz + root), a);
    } else {
        if (ch.targetHz <= 0)
            return std::nullopt;
        t = a + (p - ramp) / ch.targetHz;
    }
    if (!(t < 1e9)) // beyond any test, and never a NaN
        return std::nullopt;
    // At least a nanosecond: a run never ends at the instant it starts.
    return ch.startedAt + std::max(Nanos{1}, Nanos{static_cast<std::int64_t>(std::ceil(t * 1e9))});
}

void RegisterMap::advance(Nanos now) {
    for (int events = 0;; ++events) {
        // The first thing a channel does by itself by now: a run ends, or one starts again.
        int channel = -1;
        Nanos at{0};
        for (int c = 0; c < kChannelCount; ++c) {
            const Channel& ch = m_channels[idx(c)];
            const std::optional<Nanos> due = ch.running ? ch.endTime : ch.restartAt;
            if (due && *due <= now && (channel < 0 || *due < at)) {
                channel = c;
                at = *due;
            }
        }
        if (channel < 0)
            break;
        if (events >= kMaxEventsPerAdvance)
            at = now;
        for (int c = 0; c < kChannelCount; ++c)
            catchUp(c, at);
        if (m_channels[idx(channel)].running)
            end(channel, at);
        else
            start(channel, at);
        settleCreep(at);
    }
    for (int c = 0; c < kChannelCount; ++c)
        catchUp(c, now);
    if (m_demo) {
        const bool on = (now / 500ms) % 2 == 0;
        m_regs[idx(kRegInputs)] =
            static_cast<std::uint16_t>((m_regs[idx(kRegInputs)] & ~1u) | (on ? 1u : 0u));
    }
}

} // namespace k3vm5td::sim
