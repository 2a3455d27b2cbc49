#pragma once

// k3vm5td-cli test: sets, runs, measures and judges a module's pulse channels, one after
// another or together, on one or several modules side by side, and restores every
// register it changed on every way out.

#include "cli/clikit.h"
#include "cli/testjudge.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace k3vm5td::cli {

// The defaults: a run of about two seconds per channel that goes through a ramp and a long
// stretch at the target, so that both the rate and the time can be measured well at the
// module's poll rate of about 23 samples per second.
inline constexpr std::int32_t kTestPulses = 2000;
inline constexpr std::int32_t kTestFrequency = 1000;      // Hz
inline constexpr std::uint16_t kTestStartFrequency = 100; // Hz
inline constexpr std::uint16_t kTestAcceleration = 200;   // ms
inline constexpr int kTestTolerancePercent = 2;

// What the test asks of each channel, and how it judges.
struct TestPlan {
    std::vector<int> channels; // 0-based, in the order they run
    ChannelParameters parameters;
    double tolerance = 0.02;
    bool together = false;
    std::optional<std::uint8_t> expectInputs;
    std::optional<QString> expectFirmware; // "1.50"
};

// One channel's run: what was written, what was measured, the verdict.
struct ChannelRun {
    int channel = 0;
    bool parametersStuck = true;
    QString parameterProblem; // why a write or its read-back failed
    bool runCommandConfirmed = false;
    std::vector<TestSample> samples; // the first is the state just before the run command
    JudgeLimits limits;
    ChannelJudgement judgement;

    bool pass() const { return parametersStuck && judgement.pass(); }
};

// One module's test.
struct ModuleTest {
    PortTarget target;
    QString label;
    bool portError = false;
    LineError openError = LineError::None;
    std::string device;
    bool lineLost = false;
    bool interrupted = false;
    QString problem; // a reason the module could not be tested, or not wholly
    std::optional<std::uint16_t> version;
    std::optional<std::uint8_t> inputs;
    bool inputsPass = true;
    bool firmwarePass = true;
    bool restored = true;   // every register changed was written back and confirmed
    QString restoreProblem; // which was not
    std::vector<ChannelRun> runs;
    int lostReplies = 0; // over every poll of the test
    int corruptReplies = 0;
    int lateReplies = 0;
    qint64 startedMs = 0; // since the epoch
    double seconds = 0;

    bool pass() const;
    int exitCode() const;
};

int cmdTest(Context& ctx);

// What else the technician must know of a module beside its channels' verdicts: why it
// was not tested (wholly), a failed module check, anything not restored.
QStringList moduleNotes(const ModuleTest& job, const TestPlan& plan);

// The words of a check, for the result lines and the report.
QString checkName(TestCheck c);
// "Y01  PASS  2000 pulses in 2.09 s (expected 2.09 s), 1001 Hz (target 1000 Hz, +0.1 %)".
QString channelLine(const ChannelRun& run, const TestPlan& plan);

} // namespace k3vm5td::cli
