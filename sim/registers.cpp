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

// A 32-bit register pair as the module means it: signed, negative counts as nothing.
std::int64_t nonNegative(std::uint32_t raw) {
    const auto v = static_cast<std::int32_t>(raw);
    return v < 0 ? 0 : v;
}

} // namespace

RegisterMap::RegisterMap() {
    m_regs[idx(kRegIdentity)] = kIdentityCode;
    m_regs[idx(kRegVersion)] = kFirmwareVersion;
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
        if (value == 1 && !m_channels[idx(channel)].running)
            start(channel, now); // a 1 to a running channel leaves it running as it is
        else if (value == 0)
            stop(channel);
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
    if (reg >= 0 && reg < kRegisterCount)
        m_regs[idx(reg)] = value;
}

void RegisterMap::startPresetChannels(Nanos now) {
    for (int c = 0; c < kChannelCount; ++c)
        if (m_regs[idx(blockOf(c) + kOffRunCommand)] != 0 && !m_channels[idx(c)].running)
            start(c, now);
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
        put32(base + kOffSetPulses, d.pulses);
        put32(base + kOffTargetFreq, d.targetHz);
        m_regs[idx(base + kOffStartFreq)] = d.startHz;
        m_regs[idx(base + kOffAccelMs)] = d.accelMs;
        m_regs[idx(base + kOffRunCommand)] = d.run;
    }
    m_regs[idx(kRegInputs)] = 0x04;
    m_demo = true;
}

void RegisterMap::stopAll(Nanos now) {
    advance(now);
    for (int c = 0; c < kChannelCount; ++c)
        if (m_channels[idx(c)].running)
            stop(c);
}

void RegisterMap::start(int channel, Nanos now) {
    Channel& ch = m_channels[idx(channel)];
    const int base = blockOf(channel);
    ch.startedAt = now;
    ch.total = nonNegative(get32(base + kOffSetPulses));
    ch.targetHz = static_cast<double>(nonNegative(get32(base + kOffTargetFreq)));
    ch.startHz = m_regs[idx(base + kOffStartFreq)];
    ch.accelSeconds = m_regs[idx(base + kOffAccelMs)] / 1000.0;
    ch.emitted = 0;
    put32(base + kOffRemaining, static_cast<std::uint32_t>(ch.total));
    if (ch.total == 0) { // nothing to give: done at once
        stop(channel);
        return;
    }
    ch.running = true;
    m_regs[idx(base + kOffRunCommand)] = 1;
    m_regs[idx(kRegRunState)] |= static_cast<std::uint16_t>(1u << channel);
}

void RegisterMap::stop(int channel) {
    m_channels[idx(channel)].running = false;
    m_regs[idx(blockOf(channel) + kOffRunCommand)] = 0;
    m_regs[idx(kRegRunState)] &= static_cast<std::uint16_t>(~(1u << channel));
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

void RegisterMap::advance(Nanos now) {
    for (int c = 0; c < kChannelCount; ++c) {
        Channel& ch = m_channels[idx(c)];
        if (!ch.running || now < ch.startedAt)
            continue;
        const double t = std::chrono::duration<double>(now - ch.startedAt).count();
        const ChannelFault& fault = m_faults[idx(c)];
        const double given = std::floor(pulsesAfter(ch, t) * fault.rateFactor);
        std::int64_t emitted = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(std::min(given, 9.0e18)), ch.emitted, ch.total);
        if (fault.stallAfter >= 0)
            emitted = std::min(emitted, std::max(fault.stallAfter, ch.emitted));
        const bool countLost =
            fault.loseCountAt >= 0 && fault.loseCountAt < ch.total && emitted >= fault.loseCountAt;
        if (countLost)
            emitted = std::max(fault.loseCountAt, ch.emitted);
        const std::int64_t delta = emitted - ch.emitted;
        ch.emitted = emitted;
        const int base = blockOf(c);
        put32(base + kOffRemaining, static_cast<std::uint32_t>(ch.total - emitted));
        if (c == 0 && delta > 0) // encoder 1 follows channel 0's output
            put32(kRegEncoder1, get32(kRegEncoder1) + static_cast<std::uint32_t>(delta));
        if (emitted >= ch.total || countLost) {
            stop(c);
            if (m_demo)
                start(c, now);
        }
    }
    if (m_demo) {
        const bool on = (now / 500ms) % 2 == 0;
        m_regs[idx(kRegInputs)] =
            static_cast<std::uint16_t>((m_regs[idx(kRegInputs)] & ~1u) | (on ? 1u : 0u));
    }
}

} // namespace k3vm5td::sim
