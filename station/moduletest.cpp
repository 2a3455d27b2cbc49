#include "station/moduletest.h"

#include "modbus/MODBUS_RTU.h"
#include "modbus/arrivalpoll.h"
#include "modbus/modulemap.h"
#include "modbus/pollcycle.h"
#include "station/pollrun.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <algorithm>
#include <map>

namespace k3vm5td::station {

namespace {

// Resends in a row before a poll of the test counts the module as gone: a noisy line
// loses replies now and then, a module that stopped answering loses them all.
constexpr int kTestMaxResends = 8;

// Every request as soon as the previous reply is in: as fast as the line allows.
constexpr int kTestInterval = 1; // ms

// How long past the start limit the test still watches a channel that has not started, so
// that a late start is measured rather than cut off.
constexpr double kStartGrace = 1.0; // s

// How long the test goes on looking once every channel of a round has ended: a channel that
// starts again by itself is seen doing it (and the final look after the restore catches
// one that waits longer).
constexpr double kSettleSeconds = 0.2;

// The registers of channel c that the test writes: set pulses and target frequency (two
// words each, low word first), start frequency, acceleration time.
std::array<std::pair<int, std::uint16_t>, 6> parameterWords(int c, const ChannelParameters& p) {
    const auto pulses = static_cast<std::uint32_t>(p.pulses);
    const auto frequency = static_cast<std::uint32_t>(p.frequency);
    using module::channelRegister;
    return {{{channelRegister(c, module::kSetPulses), static_cast<std::uint16_t>(pulses)},
             {channelRegister(c, module::kSetPulses) + 1, static_cast<std::uint16_t>(pulses >> 16)},
             {channelRegister(c, module::kTargetFrequency), static_cast<std::uint16_t>(frequency)},
             {channelRegister(c, module::kTargetFrequency) + 1,
              static_cast<std::uint16_t>(frequency >> 16)},
             {channelRegister(c, module::kStartFrequency), p.startFrequency},
             {channelRegister(c, module::kAcceleration), p.acceleration}}};
}

TestSample testSample(const Sample& s, double t) {
    TestSample ts;
    ts.t = t;
    for (std::size_t c = 0; c < 8; ++c)
        ts.remaining[c] = s.channels[c].remainingPulses;
    ts.runBits = s.registers[module::kRunStateBits];
    ts.inputs = s.registers[module::kInputBits];
    ts.encoders = s.encoders;
    return ts;
}

// One module under test: its line, what it held before, and which channels the test set
// running. Whatever happens, finish() stops those channels and writes back every register
// the test changed, unless the line is gone.
class Session {
public:
    // Polls and writes share what the replies teach: whether the line echoes (the master)
    // and how long this module takes to answer (the wait), as every command of the tool.
    Session(TVKRCommDriver& drv, ModuleTest& job, const TestSetup& setup)
        : m_rtu(drv), m_job(job), m_setup(setup), m_wait(pollReplyWait(kTestInterval)) {
        m_rtu.SlaveAddress = setup.address;
        m_rtu.StopOnRefusal = true;
        m_rtu.LearnedEchoWait = [this] { return m_wait.wait(); };
    }
    ~Session() { restore(); }
    ModuleTest& job() { return m_job; }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One accepted sample; false when none came (the reason is in the job). A look that must
    // be taken even after a stop (the check of the restore) ignores the stop.
    bool sample(Sample& got, bool evenWhenStopped = false) {
        PollRun run;
        run.samples = 1;
        run.maxResends = kTestMaxResends;
        run.interval = kTestInterval;
        run.stop = evenWhenStopped ? nullptr : m_setup.stop;
        bool have = false;
        run.onSample = [&](const Sample& s) {
            got = s;
            have = true;
        };
        runPoll(m_rtu, run, &m_wait);
        noteEnd(run);
        return have;
    }

    bool write(int reg, std::uint16_t value, WriteFault& why) {
        why = {};
        why.reg = reg;
        why.wrote = value;
        if (m_rtu.port().lineLost()) {
            m_job.lineLost = true;
            why.kind = WriteFault::Kind::LineLost;
            return false;
        }
        const WriteResult w = m_rtu.writeRegister(reg, value);
        if (w.confirmed())
            return true;
        m_job.lineLost = m_job.lineLost || m_rtu.port().lineLost();
        if (w.end == WriteEnd::Refused) {
            why.kind = WriteFault::Kind::Refused;
            why.exceptionCode = w.exceptionCode;
        } else {
            why.kind = m_rtu.port().lineLost() ? WriteFault::Kind::LineLost
                                               : WriteFault::Kind::NotConfirmed;
        }
        return false;
    }

    // Writes value to reg, first keeping what reg held (from the last sample) to restore.
    bool change(int reg, std::uint16_t value, const Sample& before, WriteFault& why) {
        const std::uint16_t was = before.registers[static_cast<std::size_t>(reg)];
        m_saved.try_emplace(reg, was);
        m_original.try_emplace(reg, was);
        return write(reg, value, why);
    }

    // After the last restore: one more look at the module. A channel that runs now started
    // by itself (none ran when the test began): it is stopped and, when the test ran it,
    // fails "stays stopped". Then every register the test changed must read as before the
    // test and no channel may run; restored says whether that holds.
    void checkRestored() {
        restore();
        Sample now;
        if (m_job.lineLost || !sample(now, true))
            return; // restoreChecked stays false: nothing could be read
        const std::uint16_t bits = now.registers[module::kRunStateBits];
        WriteFault why;
        for (int c = 0; c < module::kChannels; ++c) {
            if (!module::bitOf(bits, c))
                continue;
            m_job.runningAtEnd.push_back(c);
            if (!write(module::channelRegister(c, module::kRunCommand), 0, why))
                notRestored(why);
        }
        if (!m_job.runningAtEnd.empty() && !sample(now, true))
            return;
        m_job.restoreChecked = true;
        for (int c = 0; c < module::kChannels; ++c)
            if (module::bitOf(now.registers[module::kRunStateBits], c))
                notRestored({WriteFault::Kind::StillRunning, module::channelRegister(c, 0)});
        for (const auto& [reg, value] : m_original) {
            const std::uint16_t reads = now.registers[static_cast<std::size_t>(reg)];
            if (reads != value)
                notRestored({WriteFault::Kind::ReadsOther, reg, value, reads});
        }
    }

    bool start(int c, WriteFault& why) {
        m_started.push_back(c);
        return write(module::channelRegister(c, module::kRunCommand), 1, why);
    }

    // Polls as fast as the line allows; each sample goes to on() with the time its request
    // went out, in seconds after zero, until on() says done or the poll ends.
    void watch(std::chrono::steady_clock::time_point zero,
               const std::function<bool(double, const Sample&)>& on) {
        PollRun run;
        run.interval = kTestInterval;
        run.maxResends = kTestMaxResends;
        run.stop = m_setup.stop;
        run.onSample = [&](const Sample& s) {
            if (m_setup.events.onSample)
                m_setup.events.onSample(m_job, s);
            run.finished = on(std::chrono::duration<double>(s.requestedAt - zero).count(), s);
        };
        runPoll(m_rtu, run, &m_wait);
        noteEnd(run);
    }

    // Stops the channels the test started and restores every register it changed, so far.
    void restore() {
        WriteFault why;
        for (int c : m_started)
            if (!write(module::channelRegister(c, module::kRunCommand), 0, why))
                notRestored(why);
        for (const auto& [reg, value] : m_saved)
            if (!write(reg, value, why))
                notRestored(why);
        m_started.clear();
        m_saved.clear();
    }

private:
    void noteEnd(const PollRun& run) {
        m_job.lostReplies += run.lostReplies;
        m_job.corruptReplies += run.corruptReplies;
        m_job.lateReplies += run.lateReplies;
        m_job.lineLost = m_job.lineLost || run.lost;
        m_job.interrupted = m_job.interrupted || run.interrupted;
        if (run.gaveUp && m_job.problem == ModuleProblem::None)
            m_job.problem = ModuleProblem::StoppedAnswering;
    }
    void notRestored(const WriteFault& why) {
        if (m_job.restored)
            m_job.restoreFault = why;
        m_job.restored = false;
    }

    ModbusRtu m_rtu;
    ModuleTest& m_job;
    const TestSetup& m_setup;
    ReplyWait m_wait;
    std::map<int, std::uint16_t> m_saved;    // this round's changes, restored after it
    std::map<int, std::uint16_t> m_original; // the whole test's, checked at its end
    std::vector<int> m_started;
};

bool stopRequested(const TestSetup& setup) {
    return setup.stop && setup.stop->load();
}

bool stopped(const ModuleTest& job, const TestSetup& setup) {
    return job.lineLost || job.interrupted || stopRequested(setup);
}

// Writes channel c's parameters and reads them back; false (with the reason in run) when a
// value was not confirmed or did not stick.
bool setParameters(Session& s, ChannelRun& run, const TestPlan& plan, Sample& current) {
    for (const auto& [reg, value] : parameterWords(run.channel, plan.parameters))
        if (!s.change(reg, value, current, run.parameterFault)) {
            run.parametersStuck = false;
            return false;
        }
    Sample back;
    if (!s.sample(back)) {
        run.parametersStuck = false;
        run.parameterFault = {WriteFault::Kind::NoReadBack};
        return false;
    }
    current = back;
    for (const auto& [reg, value] : parameterWords(run.channel, plan.parameters))
        if (back.registers[static_cast<std::size_t>(reg)] != value) {
            run.parametersStuck = false;
            run.parameterFault = {WriteFault::Kind::ReadsOther, reg, value,
                                  back.registers[static_cast<std::size_t>(reg)]};
            return false;
        }
    return true;
}

// Whether a sample shows the registers of a running channel other than the test wrote:
// the module started afresh (power, watchdog) and is back at its power-on values.
bool parametersReset(const Sample& sample, const std::vector<ChannelRun*>& runs,
                     const TestPlan& plan) {
    for (const ChannelRun* r : runs)
        for (const auto& [reg, value] : parameterWords(r->channel, plan.parameters))
            if (sample.registers[static_cast<std::size_t>(reg)] != value)
                return true;
    return false;
}

// Starts every channel of runs and samples until each has ended or run out of time, and a
// little longer, so that a channel that starts again by itself is seen doing it.
void runChannels(Session& s, std::vector<ChannelRun*>& runs, const TestPlan& plan,
                 const Sample& current, const TestSetup& setup) {
    ModuleTest& job = s.job();
    JudgeLimits limits;
    limits.tolerance = plan.tolerance;
    const double give = runTimeLimit(plan.parameters, limits);
    const auto zero = std::chrono::steady_clock::now();
    const auto now = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - zero).count();
    };
    std::map<int, double> startedAt; // channel -> when its run command went out
    std::map<int, bool> seen;        // channel -> it was seen to start
    for (ChannelRun* r : runs) {
        r->samples.push_back(testSample(current, 0));
        startedAt[r->channel] = now();
        r->runCommandConfirmed = s.start(r->channel, r->runCommandFault);
    }
    std::optional<double> allOverAt;
    bool restarted = false;
    s.watch(zero, [&](double t, const Sample& sample) {
        if (parametersReset(sample, runs, plan)) {
            restarted = true;
            return true;
        }
        bool allOver = true;
        for (ChannelRun* r : runs) {
            const double own = t - startedAt[r->channel];
            r->samples.push_back(testSample(sample, std::max(own, 0.0)));
            const bool on = module::bitOf(sample.registers[module::kRunStateBits], r->channel);
            bool& started = seen[r->channel];
            started = started || seenStarted(r->samples.front(), r->samples.back(), r->channel,
                                             plan.parameters.pulses);
            // Over when it ended, ran out of time, or never started in time.
            const bool over = (started && !on) || own > give ||
                              (!started && own > limits.startLimit + kStartGrace);
            allOver = allOver && over;
        }
        if (allOver && !allOverAt)
            allOverAt = t;
        return (allOverAt && t - *allOverAt >= kSettleSeconds) || stopRequested(setup);
    });
    if (restarted && job.problem == ModuleProblem::None)
        job.problem = ModuleProblem::Restarted;
    // A run cut short from outside tells nothing of its channel.
    const bool cut = restarted || stopped(job, setup) || job.problem != ModuleProblem::None;
    for (ChannelRun* r : runs) {
        JudgeLimits own = limits;
        double gap = 0;
        for (std::size_t i = 1; i < r->samples.size(); ++i)
            gap = std::max(gap, r->samples[i].t - r->samples[i - 1].t);
        own.samplePeriod = std::max(gap, 0.001);
        r->limits = own;
        r->judged = !cut;
        if (r->judged)
            r->judgement = judgeChannel(r->channel, plan.parameters, r->samples, own);
        if (setup.events.onChannelDone)
            setup.events.onChannelDone(job, *r);
    }
}

// One after another, the channels that moved while a round ran are at fault themselves:
// each gets a failed "keeps still" check naming the channel that ran; a mover outside the
// test is noted on the module.
void blameMovers(ModuleTest& job, const std::vector<ChannelRun*>& round) {
    if (round.empty())
        return;
    std::vector<int> running;
    for (const ChannelRun* r : round)
        running.push_back(r->channel);
    for (int mover : movedChannels(running, round.front()->samples))
        job.moves.push_back({mover, running.front()});
}

void applyMoves(ModuleTest& job, const TestSetup& setup) {
    for (const ModuleTest::Move& m : job.moves) {
        auto it = std::find_if(job.runs.begin(), job.runs.end(),
                               [&](const ChannelRun& r) { return r.channel == m.mover; });
        if (it == job.runs.end())
            continue; // a channel outside the test: a note of the module's (pass() fails)
        it->judgement.checks.push_back(
            {TestCheck::KeepsStill, false, static_cast<double>(m.whileRunning + 1), 0, 0});
        if (setup.events.onChannelDone)
            setup.events.onChannelDone(job, *it);
    }
}

// Each round runs its channels, then stops them and restores their registers before the
// next round: one channel at a time, or all of them together.
void testChannels(Session& s, ModuleTest& job, const TestPlan& plan, Sample& current,
                  const TestSetup& setup) {
    std::vector<std::vector<int>> rounds;
    if (plan.together)
        rounds.push_back(plan.channels);
    else
        for (int c : plan.channels)
            rounds.push_back({c});
    job.runs.reserve(plan.channels.size());
    for (const std::vector<int>& round : rounds) {
        if (stopped(job, setup))
            return;
        std::vector<ChannelRun*> ready;
        for (int c : round) {
            ChannelRun& r = job.runs.emplace_back();
            r.channel = c;
            if (stopped(job, setup)) {
                r.judged = false;
            } else if (setParameters(s, r, plan, current)) {
                ready.push_back(&r);
            } else if (stopped(job, setup) || job.problem != ModuleProblem::None) {
                r.judged = false; // the line went or the test was stopped, not the channel
            }
        }
        if (!ready.empty() && !stopped(job, setup)) {
            if (setup.events.onRound) {
                std::vector<int> channels;
                for (const ChannelRun* r : ready)
                    channels.push_back(r->channel);
                setup.events.onRound(job, channels);
            }
            runChannels(s, ready, plan, current, setup);
            blameMovers(job, ready);
        }
        s.restore();
        if (stopped(job, setup) || job.problem != ModuleProblem::None || !s.sample(current))
            break;
    }
    applyMoves(job, setup);
}

// Checks what the module is before anything is written: a K3VM-5TD, the expected inputs
// and firmware, none of the chosen channels already running.
bool checkModule(Session& s, ModuleTest& job, const TestPlan& plan, Sample& current,
                 const TestSetup& setup) {
    if (!s.sample(current)) {
        // Never answered: no cable, another address, no power. Not a fault of a channel.
        if (!stopped(job, setup))
            job.problem = ModuleProblem::NoAnswer;
        return false;
    }
    job.version = current.version;
    job.inputs = static_cast<std::uint8_t>(current.registers[module::kInputBits] & 0xFF);
    if (plan.expectInputs)
        job.inputsPass = *job.inputs == *plan.expectInputs;
    if (plan.expectFirmware)
        job.firmwarePass = current.version == *plan.expectFirmware;
    // A channel already running, anywhere on the module, is someone else's: nothing is
    // started, and the module is not tested.
    for (int c = 0; c < module::kChannels; ++c)
        if (module::bitOf(current.registers[module::kRunStateBits], c))
            job.busyChannels.push_back(c);
    if (!job.busyChannels.empty()) {
        job.problem = ModuleProblem::ChannelsRunning;
        return false;
    }
    return job.inputsPass && job.firmwarePass; // checked before any channel pulses
}

// A tested channel found running at the end started again by itself.
void markStartedAgain(ModuleTest& job, const TestSetup& setup) {
    for (int c : job.runningAtEnd)
        for (ChannelRun& r : job.runs) {
            if (r.channel != c || !r.judged)
                continue;
            const bool already = std::any_of(
                r.judgement.checks.begin(), r.judgement.checks.end(),
                [](const CheckResult& k) { return k.check == TestCheck::StaysStopped && !k.pass; });
            if (!already)
                r.judgement.checks.push_back({TestCheck::StaysStopped, false, 0, 0, 0});
            if (setup.events.onChannelDone)
                setup.events.onChannelDone(job, r);
        }
}

} // namespace

void testModule(ModuleTest& job, const TestPlan& plan, const TestSetup& setup) {
    job.startedMs = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer clock;
    clock.start();
    const ModuleLine line = openModulePort(job.target, setup.trace);
    job.device = line.device;
    job.label = job.target.label(job.device);
    if (!line.open) {
        job.portError = true;
        job.openError = line.error;
        return;
    }
    {
        Session s(*line.driver, job, setup);
        Sample current;
        if (checkModule(s, job, plan, current, setup)) {
            testChannels(s, job, plan, current, setup);
            s.checkRestored();
            markStartedAgain(job, setup);
        }
    } // the session restores what is left on its way out
    job.lineLost = job.lineLost || line.driver->lineLost();
    // A stop that came during the last restore or the check after it is an abort all the
    // same: never a pass of a test that did not run to its end undisturbed.
    job.interrupted = job.interrupted || stopRequested(setup);
    job.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

bool ModuleTest::pass() const {
    if (portError || lineLost || interrupted || problem != ModuleProblem::None || !inputsPass ||
        !firmwarePass || !restored || !restoreChecked || runs.empty() || !strangerMoves().empty())
        return false;
    return std::all_of(runs.begin(), runs.end(), [](const ChannelRun& r) { return r.pass(); });
}

std::vector<ModuleTest::Move> ModuleTest::strangerMoves() const {
    std::vector<Move> found;
    for (const Move& m : moves)
        if (std::none_of(runs.begin(), runs.end(),
                         [&](const ChannelRun& r) { return r.channel == m.mover; }))
            found.push_back(m);
    return found;
}

TestOutcome ModuleTest::outcome() const {
    if (interrupted)
        return TestOutcome::Aborted;
    if (portError)
        return TestOutcome::PortError;
    if (lineLost || problem == ModuleProblem::StoppedAnswering)
        return TestOutcome::LineLost;
    if (problem == ModuleProblem::NoAnswer)
        return TestOutcome::NoAnswer;
    if (problem == ModuleProblem::ChannelsRunning || !inputsPass || !firmwarePass)
        return TestOutcome::NotTested;
    return pass() ? TestOutcome::Pass : TestOutcome::Fail;
}

} // namespace k3vm5td::station
