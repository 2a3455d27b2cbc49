#pragma once

// The module test's judgement of one channel's run: what the channel must show to pass,
// from the samples taken while it ran. Pure functions over numbers, so that every
// verdict can be shown with a made-up run as well as with the simulated module.
//
// The model of a run: the pulse rate rises (or falls) linearly from the start frequency to
// the target frequency over the acceleration time, then stays at the target until every
// pulse is out. Frequencies in Hz, the acceleration time in ms, as the module takes them.

#include "modbus/modulemap.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace k3vm5td::station {

struct ChannelParameters {
    std::int32_t pulses = 0;
    std::int32_t frequency = 0;       // Hz
    std::uint16_t startFrequency = 0; // Hz
    std::uint16_t acceleration = 0;   // ms
};

// Seconds the model's run of p takes; nothing when it never ends (no rate at all).
std::optional<double> expectedRunSeconds(const ChannelParameters& p);

// Pulses the model has put out t seconds after the start, and its rate then.
double modelPulses(const ChannelParameters& p, double t);
double modelRate(const ChannelParameters& p, double t);

// One poll of the module while a channel ran: t in seconds since the run command went out,
// on the module's side (when the registers were read, as near as the tool can tell).
struct TestSample {
    double t = 0;
    std::array<std::int32_t, module::kChannels> remaining{};
    std::uint16_t runBits = 0; // register 90, bit c for channel c
    std::uint16_t inputs = 0;  // register 91
    std::array<std::int32_t, module::kEncoders> encoders{};
};

// Whether sample s shows channel ch started by the run command, against the state before
// it: its running bit on with the count below the set pulses, or a count that moved from
// where it stood to fewer than the set pulses (a run over before the first look).
bool seenStarted(const TestSample& before, const TestSample& s, int ch, std::int32_t pulses);

// The shortest run the test measures: a few polls of the whole register map.
inline constexpr double kShortestRun = 0.25; // s

// The checks, in the order a run meets them.
enum class TestCheck {
    Parameters,   // the written values read back as written
    Starts,       // the pulses fall and the running bit comes on soon after the run command
    CountsDown,   // the remaining pulses never rise while it runs
    NoJump,       // the count never falls faster than the channel can put pulses out
    AllPulses,    // the remaining pulses end at exactly 0 and the running bit clears
    Rate,         // the rate after the acceleration time, within the tolerance
    Ramp,         // over the acceleration time the pulses follow the ramp, not the target
    Time,         // the whole run's time against the model
    StaysStopped, // once ended, it does not start again by itself
    KeepsStill,   // it did not move while another channel ran (set by the test, not here)
};

struct CheckResult {
    TestCheck check;
    bool pass = true;
    double measured = 0;
    double expected = 0;
    double limit = 0;   // the largest allowed difference, in the measured value's unit
    bool judged = true; // false: the samples could not show it (a ramp too short to see)
};

// What the checks measure, in the measured value's unit: NoJump the pulses a fall went
// past what the channel could have put out (limit: the measuring margin); Ramp the pulses
// out at the end of the acceleration time; StaysStopped the seconds after its end that it
// was seen running again; KeepsStill the channel (1..8) that ran while it moved.

struct ChannelJudgement {
    std::vector<CheckResult> checks;
    bool ended = false;                 // the running bit cleared within the run's limit
    std::optional<double> startSeconds; // when the channel was first seen to run
    std::optional<double> runSeconds;   // from the run command to the first sample it was off
    std::optional<double> rateHz;       // fitted over the part after the acceleration time
    int rateSamples = 0;
    std::int32_t finalRemaining = 0;
    std::int32_t pulsesOut = 0;

    bool pass() const;
    const CheckResult* failed() const; // the first check that failed, if any
};

struct JudgeLimits {
    double tolerance = 0.02;    // of the target frequency and the run time
    double samplePeriod = 0.05; // s: the longest time between two samples of the run
    double startLimit = 0.5;    // s: the most a start may take after the run command
};

// How far a sample's time may be from when the module read its registers: the request's
// way down the line, the module's turnaround, the scheduler. Counts and times are judged
// with this much room for measuring, and no more.
inline constexpr double kTimingMargin = 0.015; // s
inline constexpr int kCountMargin = 2;         // pulses: a count read mid-pulse

// Channels other than those of `running` whose count or running bit moved from the first
// sample on, in channel order.
std::vector<int> movedChannels(const std::vector<int>& running,
                               const std::vector<TestSample>& samples);

// Judges channel ch's run from its samples; the first sample is the state just before the
// run command, and the rest follow in time.
ChannelJudgement judgeChannel(int ch, const ChannelParameters& p,
                              const std::vector<TestSample>& samples, const JudgeLimits& limits);

// The longest a run may go on before it counts as stalled, in seconds.
double runTimeLimit(const ChannelParameters& p, const JudgeLimits& limits);

// The rate in Hz fitted to the remaining pulses by least squares, from samples of channel
// ch with t in [from, to] while it ran; nothing from fewer than minSamples.
std::optional<double> fittedRate(int ch, const std::vector<TestSample>& samples, double from,
                                 double to, int minSamples, int* used = nullptr);

} // namespace k3vm5td::station
