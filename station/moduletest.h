#pragma once

// The module test: sets, runs, measures and judges a module's pulse channels, one after
// another or together, and restores every register it changed on every way out. One
// module per call, on the calling thread; several ports run side by side (runSideBySide).
// It prints nothing: it fills a ModuleTest with values and reports its progress through
// TestEvents; the edges (the command line, the station window) make the words.

#include "station/porttarget.h"
#include "station/sample.h"
#include "station/testjudge.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace k3vm5td::station {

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
    std::optional<std::uint16_t> expectFirmware; // the version register's value: 150 is 1.50
};

// Why one of the test's writes, or the read-back after them, failed.
struct WriteFault {
    enum class Kind {
        None,
        LineLost,     // the line was gone before or during the write
        Refused,      // the module answered with an exception (exceptionCode)
        NotConfirmed, // no echo confirmed it
        NoReadBack,   // the read after the writes got no reply
        ReadsOther,   // the read-back shows another value than was written (read)
        StillRunning, // a channel (reg: its block) still ran after it was stopped
    };
    Kind kind = Kind::None;
    int reg = -1;
    std::uint16_t wrote = 0;
    std::uint16_t read = 0;
    std::uint8_t exceptionCode = 0;

    explicit operator bool() const { return kind != Kind::None; }
};

// One channel's run: what was written, what was measured, the verdict.
struct ChannelRun {
    int channel = 0;
    bool parametersStuck = true;
    WriteFault parameterFault; // why a parameter write or its read-back failed
    bool runCommandConfirmed = false;
    WriteFault runCommandFault;      // why the run command was not confirmed
    std::vector<TestSample> samples; // the first is the state just before the run command
    JudgeLimits limits;
    ChannelJudgement judgement;
    // False when the run was cut from outside (the line lost, a stop, the module
    // restarting): it says nothing of the channel, which is then neither passed nor blamed.
    bool judged = true;

    bool pass() const { return judged && parametersStuck && judgement.pass(); }
};

// Why a module could not be tested, or not wholly.
enum class ModuleProblem {
    None,
    NoAnswer,         // no reply to the first read
    StoppedAnswering, // replies stopped during the test
    ChannelsRunning,  // a channel already ran before the test (busyChannels)
    Restarted,        // the module started afresh during the test: registers at power-on
};

// How one module's test ended, worst first where several hold.
enum class TestOutcome {
    Pass,      // every channel passed and everything was restored
    Fail,      // a channel's fault (or the module left changed)
    NotTested, // found before any pulse: a channel already running, wrong firmware or inputs
    NoAnswer,  // the module never answered (wrong address, no cable): see the line check
    PortError, // the port could not be opened (missing, busy, not allowed)
    LineLost,  // the port went during the test; the channel in progress is not blamed
    Aborted,   // stopped from outside (Ctrl-C, SIGTERM, SIGHUP, a window closing)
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
    ModuleProblem problem = ModuleProblem::None;
    std::vector<int> busyChannels; // with ChannelsRunning
    std::optional<std::uint16_t> version;
    std::optional<std::uint8_t> inputs;
    bool inputsPass = true;
    bool firmwarePass = true;
    bool restored = true;          // every register changed was written back, and reads so
    bool restoreChecked = false;   // the module was read after the restore to see it
    WriteFault restoreFault;       // the first thing that was not restored
    std::vector<int> runningAtEnd; // channels found running after the test (then stopped)
    // A channel that moved while another ran: the mover is at fault, not the one running.
    struct Move {
        int mover = 0;
        int whileRunning = 0;
    };
    std::vector<Move> moves;
    std::vector<ChannelRun> runs;
    int lostReplies = 0; // over every poll of the test
    int corruptReplies = 0;
    int lateReplies = 0;
    qint64 startedMs = 0; // since the epoch
    double seconds = 0;

    bool pass() const;
    TestOutcome outcome() const;
    // The moves of channels that the test did not run itself.
    std::vector<Move> strangerMoves() const;
};

// What a module test reports while it runs, from the thread it runs on.
struct TestEvents {
    // A round of channels is about to start.
    std::function<void(const ModuleTest&, const std::vector<int>& channels)> onRound;
    // An accepted sample while channels run.
    std::function<void(const ModuleTest&, const Sample&)> onSample;
    // A channel's run was judged.
    std::function<void(const ModuleTest&, const ChannelRun&)> onChannelDone;
};

// Where and how a module is tested, beside the plan.
struct TestSetup {
    std::shared_ptr<TraceSink> trace;
    std::uint8_t address = 1;                // the module's Modbus slave address
    const std::atomic<bool>* stop = nullptr; // set from outside to stop and restore
    TestEvents events;
};

// One module's whole test on the calling thread; job.target says where.
void testModule(ModuleTest& job, const TestPlan& plan, const TestSetup& setup);

} // namespace k3vm5td::station
