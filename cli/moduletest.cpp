#include "cli/moduletest.h"

#include "cli/clikit.h"
#include "cli/poll.h"
#include "cli/portrunner.h"
#include "cli/sample.h"
#include "cli/testreport.h"
#include "modbus/MODBUS_RTU.h"
#include "modbus/arrivalpoll.h"
#include "modbus/modulemap.h"
#include "modbus/pollcycle.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include <unistd.h>

namespace k3vm5td::cli {

namespace {

// Resends in a row before a poll of the test counts the module as gone: a noisy line
// loses replies now and then, a module that stopped answering loses them all.
constexpr int kTestMaxResends = 8;

// Every request as soon as the previous reply is in: as fast as the line allows.
constexpr int kTestInterval = 1; // ms

// How long past the start limit the test still watches a channel that has not started, so
// that a late start is measured rather than cut off.
constexpr double kStartGrace = 1.0; // s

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
    Session(TVKRCommDriver& drv, ModuleTest& job, std::uint8_t address)
        : m_rtu(drv), m_job(job), m_wait(pollReplyWait(kTestInterval)) {
        m_rtu.SlaveAddress = address;
        m_rtu.StopOnRefusal = true;
        m_rtu.LearnedEchoWait = [this] { return m_wait.wait(); };
    }
    ~Session() { restore(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One accepted sample; false when none came (the reason is in the job).
    bool sample(Sample& got) {
        PollRun run;
        run.samples = 1;
        run.maxResends = kTestMaxResends;
        run.interval = kTestInterval;
        bool have = false;
        run.onSample = [&](const Sample& s) {
            got = s;
            have = true;
        };
        runPoll(m_rtu, run, &m_wait);
        noteEnd(run);
        return have;
    }

    bool write(int reg, std::uint16_t value, QString& why) {
        if (m_rtu.port().lineLost()) {
            m_job.lineLost = true;
            why = QStringLiteral("the line was lost");
            return false;
        }
        m_rtu.LastRefusal.reset();
        if (m_rtu.WriteRegister(reg, value))
            return true;
        m_job.lineLost = m_job.lineLost || m_rtu.port().lineLost();
        why = m_rtu.LastRefusal ? QStringLiteral("register %1 refused: %2")
                                      .arg(reg)
                                      .arg(exceptionText(*m_rtu.LastRefusal))
                                : QStringLiteral("register %1 was not confirmed").arg(reg);
        return false;
    }

    // Writes value to reg, first keeping what reg held (from the last sample) to restore.
    bool change(int reg, std::uint16_t value, const Sample& before, QString& why) {
        m_saved.try_emplace(reg, before.registers[static_cast<std::size_t>(reg)]);
        return write(reg, value, why);
    }

    bool start(int c, QString& why) {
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
        run.onSample = [&](const Sample& s) {
            run.finished = on(std::chrono::duration<double>(s.requestedAt - zero).count(), s);
        };
        runPoll(m_rtu, run, &m_wait);
        noteEnd(run);
    }

    // Stops the channels the test started and restores every register it changed, so far.
    void restore() {
        QString why;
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
        if (run.gaveUp && m_job.problem.isEmpty())
            m_job.problem = QStringLiteral("the module stopped answering");
    }
    void notRestored(const QString& why) {
        if (m_job.restored)
            m_job.restoreProblem = why;
        m_job.restored = false;
    }

    ModbusRtu m_rtu;
    ModuleTest& m_job;
    ReplyWait m_wait;
    std::map<int, std::uint16_t> m_saved;
    std::vector<int> m_started;
};

bool stopped(const ModuleTest& job) {
    return job.lineLost || job.interrupted || interruptRequested();
}

// Writes channel c's parameters and reads them back; false (with the reason in run) when a
// value was not confirmed or did not stick.
bool setParameters(Session& s, ChannelRun& run, const TestPlan& plan, Sample& current) {
    for (const auto& [reg, value] : parameterWords(run.channel, plan.parameters))
        if (!s.change(reg, value, current, run.parameterProblem)) {
            run.parametersStuck = false;
            return false;
        }
    Sample back;
    if (!s.sample(back)) {
        run.parametersStuck = false;
        run.parameterProblem = QStringLiteral("no read-back");
        return false;
    }
    current = back;
    for (const auto& [reg, value] : parameterWords(run.channel, plan.parameters))
        if (back.registers[static_cast<std::size_t>(reg)] != value) {
            run.parametersStuck = false;
            run.parameterProblem = QStringLiteral("register %1 reads %2 after writing %3")
                                       .arg(reg)
                                       .arg(back.registers[static_cast<std::size_t>(reg)])
                                       .arg(value);
            return false;
        }
    return true;
}

// Starts every channel of runs and samples until each has ended or run out of time.
void runChannels(Session& s, std::vector<ChannelRun*>& runs, const TestPlan& plan,
                 const Sample& current) {
    JudgeLimits limits;
    limits.tolerance = plan.tolerance;
    limits.othersMustKeepStill = !plan.together;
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
        QString why;
        r->runCommandConfirmed = s.start(r->channel, why);
        if (!r->runCommandConfirmed)
            r->parameterProblem = why;
    }
    s.watch(zero, [&](double t, const Sample& sample) {
        bool allOver = true;
        for (ChannelRun* r : runs) {
            const double own = t - startedAt[r->channel];
            r->samples.push_back(testSample(sample, std::max(own, 0.0)));
            const bool on = (sample.registers[module::kRunStateBits] >> r->channel) & 1u;
            bool& started = seen[r->channel];
            started = started || seenStarted(r->samples.front(), r->samples.back(), r->channel,
                                             plan.parameters.pulses);
            // Over when it ended, ran out of time, or never started in time.
            const bool over = (started && !on) || own > give ||
                              (!started && own > limits.startLimit + kStartGrace);
            allOver = allOver && over;
        }
        return allOver || interruptRequested();
    });
    for (ChannelRun* r : runs) {
        JudgeLimits own = limits;
        double gap = 0;
        for (std::size_t i = 1; i < r->samples.size(); ++i)
            gap = std::max(gap, r->samples[i].t - r->samples[i - 1].t);
        own.samplePeriod = std::max(gap, 0.001);
        r->limits = own;
        r->judgement = judgeChannel(r->channel, plan.parameters, r->samples, own);
    }
}

// Each round runs its channels, then stops them and restores their registers before the
// next round: one channel at a time, or all of them together.
void testChannels(Session& s, ModuleTest& job, const TestPlan& plan, Sample& current) {
    std::vector<std::vector<int>> rounds;
    if (plan.together)
        rounds.push_back(plan.channels);
    else
        for (int c : plan.channels)
            rounds.push_back({c});
    job.runs.reserve(plan.channels.size());
    for (const std::vector<int>& round : rounds) {
        if (stopped(job))
            return;
        std::vector<ChannelRun*> ready;
        for (int c : round) {
            ChannelRun& r = job.runs.emplace_back();
            r.channel = c;
            if (!stopped(job) && setParameters(s, r, plan, current))
                ready.push_back(&r);
        }
        if (!ready.empty() && !stopped(job)) {
            QStringList names;
            for (const ChannelRun* r : ready)
                names << channelName(r->channel);
            err(QStringLiteral("%1: running %2").arg(job.label, names.join(QLatin1Char(','))));
            runChannels(s, ready, plan, current);
        }
        s.restore();
        if (!stopped(job) && !s.sample(current))
            return;
    }
}

// Checks what the module is before anything is written: a K3VM-5TD, the expected inputs
// and firmware, none of the chosen channels already running.
bool checkModule(Session& s, ModuleTest& job, const TestPlan& plan, Sample& current) {
    if (!s.sample(current)) {
        if (job.problem.isEmpty() && !stopped(job))
            job.problem = QStringLiteral("the module did not answer");
        return false;
    }
    job.version = current.version;
    job.inputs = static_cast<std::uint8_t>(current.registers[module::kInputBits] & 0xFF);
    if (plan.expectInputs)
        job.inputsPass = *job.inputs == *plan.expectInputs;
    if (plan.expectFirmware)
        job.firmwarePass = firmwareText(current.version) == *plan.expectFirmware;
    QStringList busy;
    for (int c : plan.channels)
        if ((current.registers[module::kRunStateBits] >> c) & 1u)
            busy << channelName(c);
    if (!busy.isEmpty()) {
        job.problem = QStringLiteral("%1 already running: stop it first, the test leaves a "
                                     "running channel alone")
                          .arg(busy.join(QLatin1Char(',')));
        return false;
    }
    return true;
}

// One module's whole test on the calling thread (each port has one of its own).
void testModule(ModuleTest& job, const Context& ctx, const TestPlan& plan) {
    job.startedMs = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer clock;
    clock.start();
    auto drv = makeDriver(ctx, job.target);
    if (job.target.device.isEmpty())
        drv->setComPort(static_cast<TComPortNumber>(job.target.com - 1));
    module::applyLineSettings(*drv);
    drv->discardInput();
    const bool open = drv->OpenPort();
    job.device = drv->lastDevice();
    job.label = job.target.label(job.device);
    if (!open) {
        job.portError = true;
        job.openError = drv->lastOpenError();
        return;
    }
    {
        Session s(*drv, job, ctx.address);
        Sample current;
        if (checkModule(s, job, plan, current))
            testChannels(s, job, plan, current);
    } // the session restores what is left on its way out
    job.lineLost = job.lineLost || drv->lineLost();
    job.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

// --- the command line ---

int takeValue(const Context& ctx, const char* name, qint64 min, qint64 max, qint64& value) {
    const QString option = QLatin1String(name);
    if (!ctx.args.has(option))
        return kExitOk;
    const std::optional<qint64> n = parseNumber(ctx.args.value(option));
    if (!n || *n < min || *n > max)
        return usage(ctx.command,
                     QStringLiteral("--%1 takes %2 to %3").arg(option).arg(min).arg(max));
    value = *n;
    return kExitOk;
}

int readChannels(const Context& ctx, TestPlan& plan) {
    if (!ctx.args.has(QStringLiteral("channels"))) {
        for (int c = 0; c < module::kChannels; ++c)
            plan.channels.push_back(c);
        return kExitOk;
    }
    for (const QString& part : ctx.args.value(QStringLiteral("channels")).split(QLatin1Char(','))) {
        const std::optional<int> c = parseChannel(part.trimmed());
        if (!c)
            return usage(ctx.command,
                         QStringLiteral("--channels takes channels 1..8 or Y00..Y07 separated "
                                        "by commas, not '%1'")
                             .arg(part));
        if (std::find(plan.channels.begin(), plan.channels.end(), *c) != plan.channels.end())
            return usage(ctx.command,
                         QStringLiteral("--channels names %1 twice").arg(channelName(*c)));
        plan.channels.push_back(*c);
    }
    return kExitOk;
}

int readPlan(const Context& ctx, TestPlan& plan) {
    if (ctx.args.positional.size() > 1)
        return usage(ctx.command, QStringLiteral("test takes no arguments, only options"));
    if (const int rc = readChannels(ctx, plan); rc != kExitOk)
        return rc;
    ChannelParameters& p = plan.parameters;
    qint64 pulses = kTestPulses, frequency = kTestFrequency, start = kTestStartFrequency,
           accel = kTestAcceleration, tolerance = kTestTolerancePercent;
    for (const auto& [name, min, max, target] :
         {std::tuple{"pulses", 1LL, 10'000'000LL, &pulses},
          std::tuple{"frequency", 1LL, 200'000LL, &frequency},
          std::tuple{"start-frequency", 0LL, 65535LL, &start},
          std::tuple{"acceleration", 0LL, 65535LL, &accel},
          std::tuple{"tolerance", 1LL, 50LL, &tolerance}})
        if (const int rc = takeValue(ctx, name, min, max, *target); rc != kExitOk)
            return rc;
    p.pulses = static_cast<std::int32_t>(pulses);
    p.frequency = static_cast<std::int32_t>(frequency);
    p.startFrequency = static_cast<std::uint16_t>(start);
    p.acceleration = static_cast<std::uint16_t>(accel);
    plan.tolerance = static_cast<double>(tolerance) / 100.0;
    if (const std::optional<double> t = expectedRunSeconds(p); !t || *t < kShortestRun)
        return usage(ctx.command,
                     QStringLiteral("a run of %1 pulses at these frequencies takes %2 s; the test "
                                    "needs at least %3 s to measure it: give more --pulses")
                         .arg(p.pulses)
                         .arg(t.value_or(0), 0, 'f', 3)
                         .arg(kShortestRun));
    plan.together = ctx.args.has(QStringLiteral("together"));
    if (ctx.args.has(QStringLiteral("expect-inputs"))) {
        qint64 mask = 0;
        if (const int rc = takeValue(ctx, "expect-inputs", 0, 255, mask); rc != kExitOk)
            return rc;
        plan.expectInputs = static_cast<std::uint8_t>(mask);
    }
    if (ctx.args.has(QStringLiteral("expect-firmware"))) {
        const QString v = ctx.args.value(QStringLiteral("expect-firmware"));
        static const QRegularExpression form(QStringLiteral("^\\d{1,3}\\.\\d\\d$"));
        if (!form.match(v).hasMatch())
            return usage(ctx.command,
                         QStringLiteral("--expect-firmware takes a version as X.YY, e.g. 1.50"));
        plan.expectFirmware = v;
    }
    if (ctx.args.has(QStringLiteral("report"))) {
        // Known before any channel runs: a test whose record cannot be kept is not started.
        const QFileInfo report(ctx.args.value(QStringLiteral("report")));
        if (report.fileName().isEmpty() || !report.absoluteDir().exists() || report.isDir())
            return usage(ctx.command, QStringLiteral("--report needs a file in a folder that "
                                                     "exists, not '%1'")
                                          .arg(ctx.args.value(QStringLiteral("report"))));
    }
    return kExitOk;
}

// The outputs really pulse: on a terminal the technician says yes first, and without one
// --yes must say it.
int confirmStart(const Context& ctx, const TestPlan& plan) {
    if (ctx.args.has(QStringLiteral("yes")))
        return kExitOk;
    QStringList names;
    for (int c : plan.channels)
        names << channelName(c);
    QStringList ports;
    for (const PortTarget& t : ctx.targets)
        ports << t.label({});
    const QString what =
        QStringLiteral("the test starts the pulse outputs %1 on %2; a machine connected to them "
                       "will move")
            .arg(names.join(QLatin1Char(',')), ports.join(QStringLiteral(", ")));
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) {
        err(what + QStringLiteral(". Without a terminal to ask on, give --yes to go ahead"));
        return kExitUsage;
    }
    std::fprintf(stderr, "%s. Go on? [y/N] ", what.toUtf8().constData());
    std::fflush(stderr);
    char answer[16] = {};
    if (!std::fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y')) {
        err(QStringLiteral("nothing was started"));
        return kExitUsage;
    }
    return kExitOk;
}

QString moduleLine(const ModuleTest& job, const TestPlan& plan) {
    if (job.portError)
        return QStringLiteral("%1: cannot be used: %2")
            .arg(job.label, lineErrorText(job.openError));
    int failed = 0;
    QStringList which;
    for (const ChannelRun& r : job.runs)
        if (!r.pass()) {
            ++failed;
            which << channelName(r.channel);
        }
    QString line = QStringLiteral("%1: %2").arg(job.label, job.pass() ? QStringLiteral("PASS")
                                                                      : QStringLiteral("FAIL"));
    if (job.version)
        line += QStringLiteral(", firmware %1").arg(firmwareText(*job.version));
    line += QStringLiteral(", %1 of %2 channels passed")
                .arg(static_cast<int>(job.runs.size()) - failed)
                .arg(job.runs.size());
    if (!which.isEmpty())
        line += QStringLiteral(" (failed: %1)").arg(which.join(QLatin1Char(',')));
    const QStringList notes = moduleNotes(job, plan);
    if (!notes.isEmpty())
        line += QStringLiteral("; ") + notes.join(QStringLiteral("; "));
    return line;
}

} // namespace

QStringList moduleNotes(const ModuleTest& job, const TestPlan& plan) {
    QStringList notes;
    if (!job.problem.isEmpty())
        notes << job.problem;
    if (job.interrupted)
        notes << QStringLiteral("stopped on request before the end");
    if (job.lineLost)
        notes << QStringLiteral("the line was lost");
    if (!job.inputsPass && job.inputs && plan.expectInputs)
        notes << QStringLiteral("inputs X00..X07 read %1, expected %2")
                     .arg(hexNumber(*job.inputs, 2), hexNumber(*plan.expectInputs, 2));
    if (!job.firmwarePass && job.version && plan.expectFirmware)
        notes << QStringLiteral("firmware %1, expected %2")
                     .arg(firmwareText(*job.version), *plan.expectFirmware);
    if (!job.restored)
        notes << QStringLiteral("NOT everything was restored (%1): check the channels' "
                                "parameters")
                     .arg(job.restoreProblem);
    return notes;
}

bool ModuleTest::pass() const {
    if (portError || lineLost || interrupted || !problem.isEmpty() || !inputsPass ||
        !firmwarePass || !restored || runs.empty())
        return false;
    return std::all_of(runs.begin(), runs.end(), [](const ChannelRun& r) { return r.pass(); });
}

int ModuleTest::exitCode() const {
    if (portError || lineLost)
        return kExitPort;
    return pass() ? kExitOk : kExitModule;
}

QString checkName(TestCheck c) {
    switch (c) {
    case TestCheck::Parameters:
        return QStringLiteral("parameters");
    case TestCheck::Starts:
        return QStringLiteral("start");
    case TestCheck::CountsDown:
        return QStringLiteral("count-down");
    case TestCheck::AllPulses:
        return QStringLiteral("all pulses");
    case TestCheck::Rate:
        return QStringLiteral("rate");
    case TestCheck::Time:
        return QStringLiteral("time");
    case TestCheck::OthersStill:
        return QStringLiteral("others still");
    }
    return {};
}

namespace {

QString seconds(double s) {
    return QStringLiteral("%1 s").arg(s, 0, 'f', 2);
}

QString signedPercent(double measured, double expected) {
    const double pct = expected != 0 ? (measured - expected) / expected * 100 : 0;
    const double shown = std::round(pct * 10) / 10 + 0.0; // + 0.0: never "-0.0"
    return QStringLiteral("%1%2 %")
        .arg(shown >= 0 ? QStringLiteral("+") : QString())
        .arg(shown, 0, 'f', 1);
}

// The failed check, its measured and expected values side by side.
QString failureText(const ChannelRun& r, const TestPlan& plan) {
    if (!r.parametersStuck)
        return QStringLiteral("parameters: %1").arg(r.parameterProblem);
    const CheckResult* f = r.judgement.failed();
    if (!f)
        return {};
    const ChannelParameters& p = plan.parameters;
    switch (f->check) {
    case TestCheck::Starts:
        return r.judgement.startSeconds
                   ? QStringLiteral("start: began after %1, allowed %2")
                         .arg(seconds(f->measured), seconds(f->limit))
                   : QStringLiteral("start: no pulses and no running bit within %1 of the run "
                                    "command%2")
                         .arg(seconds(f->measured),
                              r.runCommandConfirmed
                                  ? QString()
                                  : QStringLiteral(" (%1)").arg(r.parameterProblem));
    case TestCheck::CountsDown:
        return QStringLiteral("count-down: the remaining pulses rose by %1 while it ran")
            .arg(f->measured);
    case TestCheck::AllPulses:
        return r.judgement.ended
                   ? QStringLiteral("all pulses: ended with %1 of %2 pulses left, expected 0")
                         .arg(r.judgement.finalRemaining)
                         .arg(p.pulses)
                   : QStringLiteral("all pulses: still running with %1 of %2 pulses left after "
                                    "%3, expected to end after %4")
                         .arg(r.judgement.finalRemaining)
                         .arg(p.pulses)
                         .arg(seconds(r.samples.empty() ? 0 : r.samples.back().t),
                              seconds(expectedRunSeconds(p).value_or(0)));
    case TestCheck::Rate:
        return QStringLiteral("rate: %1 Hz, expected %2 Hz ± %3 Hz (%4)")
            .arg(f->measured, 0, 'f', 0)
            .arg(f->expected, 0, 'f', 0)
            .arg(f->limit, 0, 'f', 0)
            .arg(signedPercent(f->measured, f->expected));
    case TestCheck::Time:
        return QStringLiteral("time: %1 pulses in %2, expected %3 ± %4")
            .arg(p.pulses)
            .arg(seconds(f->measured), seconds(f->expected), seconds(f->limit));
    case TestCheck::OthersStill:
        return QStringLiteral("others still: %1 changed while %2 ran")
            .arg(channelName(static_cast<int>(f->measured) - 1), channelName(r.channel));
    case TestCheck::Parameters:
        break;
    }
    return checkName(f->check);
}

} // namespace

QString channelLine(const ChannelRun& r, const TestPlan& plan) {
    const QString name = channelName(r.channel);
    if (!r.pass())
        return QStringLiteral("%1  FAIL  %2").arg(name, failureText(r, plan));
    const ChannelJudgement& j = r.judgement;
    QString line = QStringLiteral("%1  PASS  %2 pulses in %3 (expected %4)")
                       .arg(name)
                       .arg(j.pulsesOut)
                       .arg(seconds(j.runSeconds.value_or(0)),
                            seconds(expectedRunSeconds(plan.parameters).value_or(0)));
    if (j.rateHz)
        line += QStringLiteral(", %1 Hz (target %2 Hz, %3)")
                    .arg(*j.rateHz, 0, 'f', 0)
                    .arg(plan.parameters.frequency)
                    .arg(signedPercent(*j.rateHz, plan.parameters.frequency));
    else
        line += QStringLiteral(", rate not measured (too short at the target)");
    return line;
}

namespace {

QJsonValue number(double v, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

QJsonObject channelJson(const ChannelRun& r, const TestPlan& plan) {
    QJsonObject o;
    o[QStringLiteral("channel")] = r.channel + 1;
    o[QStringLiteral("name")] = channelName(r.channel);
    o[QStringLiteral("pass")] = r.pass();
    const CheckResult* f = r.judgement.failed();
    o[QStringLiteral("failed_check")] = !r.parametersStuck
                                            ? QJsonValue(checkName(TestCheck::Parameters))
                                        : f ? QJsonValue(checkName(f->check))
                                            : QJsonValue();
    if (!r.parametersStuck)
        o[QStringLiteral("problem")] = r.parameterProblem;
    const ChannelJudgement& j = r.judgement;
    o[QStringLiteral("pulses_out")] = j.pulsesOut;
    o[QStringLiteral("remaining_at_end")] = j.finalRemaining;
    o[QStringLiteral("ended")] = j.ended;
    o[QStringLiteral("start_s")] = j.startSeconds ? number(*j.startSeconds, 3) : QJsonValue();
    o[QStringLiteral("run_s")] = j.runSeconds ? number(*j.runSeconds, 3) : QJsonValue();
    o[QStringLiteral("expected_s")] = number(expectedRunSeconds(plan.parameters).value_or(0), 3);
    o[QStringLiteral("rate_hz")] = j.rateHz ? number(*j.rateHz, 1) : QJsonValue();
    o[QStringLiteral("rate_samples")] = j.rateSamples;
    o[QStringLiteral("samples")] = static_cast<int>(r.samples.size());
    o[QStringLiteral("sample_period_s")] = number(r.limits.samplePeriod, 3);
    QJsonArray checks;
    for (const CheckResult& c : j.checks) {
        QJsonObject co;
        co[QStringLiteral("check")] = checkName(c.check);
        co[QStringLiteral("pass")] = c.pass;
        co[QStringLiteral("measured")] = number(c.measured, 3);
        co[QStringLiteral("expected")] = number(c.expected, 3);
        co[QStringLiteral("limit")] = number(c.limit, 3);
        checks.append(co);
    }
    o[QStringLiteral("checks")] = checks;
    return o;
}

} // namespace

QJsonObject moduleTestJson(const ModuleTest& job, const TestPlan& plan) {
    QJsonObject o;
    o[QStringLiteral("port")] = job.label;
    o[QStringLiteral("pass")] = job.pass();
    o[QStringLiteral("exit")] = job.exitCode();
    if (job.portError)
        o[QStringLiteral("error")] = lineErrorText(job.openError);
    o[QStringLiteral("firmware")] =
        job.version ? QJsonValue(firmwareText(*job.version)) : QJsonValue();
    o[QStringLiteral("inputs")] = job.inputs ? QJsonValue(*job.inputs) : QJsonValue();
    o[QStringLiteral("inputs_ok")] = job.inputsPass;
    o[QStringLiteral("firmware_ok")] = job.firmwarePass;
    o[QStringLiteral("restored")] = job.restored;
    o[QStringLiteral("notes")] = QJsonArray::fromStringList(moduleNotes(job, plan));
    const ChannelParameters& p = plan.parameters;
    QJsonObject params;
    params[QStringLiteral("pulses")] = p.pulses;
    params[QStringLiteral("frequency_hz")] = p.frequency;
    params[QStringLiteral("start_frequency_hz")] = p.startFrequency;
    params[QStringLiteral("acceleration_ms")] = p.acceleration;
    params[QStringLiteral("tolerance_pct")] = number(plan.tolerance * 100, 1);
    params[QStringLiteral("together")] = plan.together;
    o[QStringLiteral("parameters")] = params;
    QJsonArray channels;
    for (const ChannelRun& r : job.runs)
        channels.append(channelJson(r, plan));
    o[QStringLiteral("channels")] = channels;
    o[QStringLiteral("seconds")] = number(job.seconds, 2);
    // The line's state over the whole test, as read's summary gives it.
    o[QStringLiteral("lost")] = job.lostReplies;
    o[QStringLiteral("corrupt")] = job.corruptReplies;
    o[QStringLiteral("late")] = job.lateReplies;
    return o;
}

int cmdTest(Context& ctx) {
    TestPlan plan;
    if (const int rc = readPlan(ctx, plan); rc != kExitOk)
        return rc;
    if (const int rc = confirmStart(ctx, plan); rc != kExitOk)
        return rc;
    const InterruptWatch stopOnCtrlC; // Ctrl-C stops, restores and reports
    std::vector<std::unique_ptr<ModuleTest>> jobs;
    for (const PortTarget& t : ctx.targets) {
        jobs.push_back(std::make_unique<ModuleTest>());
        jobs.back()->target = t;
        jobs.back()->label = t.label({});
    }
    runSideBySide(jobs.size(), [&](std::size_t i) { testModule(*jobs[i], ctx, plan); });
    const bool json = ctx.args.has(QStringLiteral("json"));
    std::vector<int> codes;
    for (const auto& job : jobs) {
        if (json) {
            out(QString::fromUtf8(
                QJsonDocument(moduleTestJson(*job, plan)).toJson(QJsonDocument::Compact)));
        } else {
            if (jobs.size() > 1)
                out(QStringLiteral("%1:").arg(job->label));
            for (const ChannelRun& r : job->runs)
                out(channelLine(r, plan));
            out(moduleLine(*job, plan));
        }
        codes.push_back(job->exitCode());
    }
    int rc = worstExitCode(codes);
    if (ctx.args.has(QStringLiteral("report"))) {
        const QString path = ctx.args.value(QStringLiteral("report"));
        QString why;
        if (!writeTestReport(path, jobs, plan, why)) {
            err(QStringLiteral("cannot write the report '%1': %2").arg(path, why));
            if (rc == kExitOk)
                rc = kExitModule;
        } else {
            err(QStringLiteral("report: %1").arg(path));
        }
    }
    return rc;
}

} // namespace k3vm5td::cli
