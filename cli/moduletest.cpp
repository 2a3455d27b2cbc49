/*
 * Runs the test command. It reads and checks the test plan and the record options, asks for
 * confirmation because the outputs really pulse, then runs testModule for every target through
 * station::runSideBySide. After that, each module's results become one record, with the module's
 * JSON object as its detail. The record is saved to the store, optionally written as a report for
 * that module, and printed either as channel lines plus a module line or as one JSON object per
 * module. The exit code is the worst test code by a fixed ranking, and it becomes kExitStore or
 * kExitModule when a test passed but its record or report was lost.
 */
#include "cli/moduletest.h"

#include "cli/clikit.h"
#include "cli/poll.h"
#include "cli/recordoptions.h"
#include "cli/testreport.h"
#include "modbus/exceptions.h"
#include "modbus/modulemap.h"
#include "records/fromstation.h"
#include "records/recordstore.h"
#include "station/portrunner.h"

#include <QDir>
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

namespace k3vm5td::cli {

using namespace k3vm5td::station;

namespace {

// --tolerance in per cent, whole or with decimals ("1.5"): within 0.1 and 50.
int readTolerance(const Context& ctx, TestPlan& plan) {
    // Without --tolerance the default kTestTolerancePercent is used. Like a given value, it is
    // stored as a fraction.
    const QString option = QStringLiteral("tolerance");
    if (!ctx.args.has(option)) {
        plan.tolerance = kTestTolerancePercent / 100.0;
        return kExitOk;
    }
    const QString text = ctx.args.value(option);
    // The pattern accepts 1 to 3 integer digits and an optional 1 to 3 decimals, so "1.5" passes
    // while "-1", ".5" and "1e2" do not. The range is checked afterwards: "1.5" gives 0.015, and
    // "0.05" is refused.
    static const QRegularExpression decimal(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3})?$"));
    if (!decimal.match(text).hasMatch())
        return usage(ctx.command, QStringLiteral("not a number: '%1'").arg(text));
    const double percent = text.toDouble();
    if (percent < 0.1 || percent > 50)
        return usage(ctx.command, QStringLiteral("--tolerance takes 0.1 to 50 (per cent)"));
    plan.tolerance = percent / 100.0;
    return kExitOk;
}

// Channels are stored as 0-based indices (channelJson adds 1 back). Without --channels all
// module::kChannels channels are tested in order. Otherwise each comma-separated part is trimmed
// and parsed in the order given, and the first bad or repeated name ends with a usage error.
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

// The checks run in a fixed order: channels, numeric options, tolerance, run length, flags,
// firmware, report path. The first failure returns its usage code, and the plan is then left
// partly filled.
int readPlan(const Context& ctx, TestPlan& plan) {
    if (ctx.args.positional.size() > 1)
        return usage(ctx.command, QStringLiteral("test takes no arguments, only options"));
    if (const int rc = readChannels(ctx, plan); rc != kExitOk)
        return rc;
    ChannelParameters& p = plan.parameters;
    // Each local starts at its default and is overwritten by takeOption only when the option is
    // given. The table holds each option's name, its allowed range and its destination. Those
    // ranges keep the values within the int32 and uint16 fields they are cast into below.
    qint64 pulses = kTestPulses, frequency = kTestFrequency, start = kTestStartFrequency,
           accel = kTestAcceleration;
    for (const auto& [name, min, max, target] :
         {std::tuple{"pulses", 1LL, 10'000'000LL, &pulses},
          std::tuple{"frequency", 1LL, 200'000LL, &frequency},
          std::tuple{"start-frequency", 0LL, 65535LL, &start},
          std::tuple{"acceleration", 0LL, 65535LL, &accel}})
        if (const int rc = takeOption(ctx, QLatin1String(name), min, max, *target); rc != kExitOk)
            return rc;
    if (const int rc = readTolerance(ctx, plan); rc != kExitOk)
        return rc;
    p.pulses = static_cast<std::int32_t>(pulses);
    p.frequency = static_cast<std::int32_t>(frequency);
    p.startFrequency = static_cast<std::uint16_t>(start);
    p.acceleration = static_cast<std::uint16_t>(accel);
    // The run must last long enough to be measured. When expectedRunSeconds yields nothing, the
    // run is refused too, and the message shows 0 s.
    if (const std::optional<double> t = expectedRunSeconds(p); !t || *t < kShortestRun)
        return usage(ctx.command,
                     QStringLiteral("a run of %1 pulses at these frequencies takes %2 s; the test "
                                    "needs at least %3 s to measure it: give more --pulses")
                         .arg(p.pulses)
                         .arg(t.value_or(0), 0, 'f', 3)
                         .arg(kShortestRun));
    plan.together = ctx.args.has(QStringLiteral("together"));
    if (ctx.args.has(QStringLiteral("expect-inputs"))) {
        // The mask has one bit per input X00..X07, so it is limited to 0..255. Without the option
        // expectInputs stays empty and moduleNotes makes no inputs note.
        qint64 mask = 0;
        if (const int rc = takeOption(ctx, QStringLiteral("expect-inputs"), 0, 255, mask);
            rc != kExitOk)
            return rc;
        plan.expectInputs = static_cast<std::uint8_t>(mask);
    }
    if (ctx.args.has(QStringLiteral("expect-firmware"))) {
        const QString v = ctx.args.value(QStringLiteral("expect-firmware"));
        // X.YY becomes X*100+YY: "1.50" gives 150. "1.5" is refused because exactly two decimals
        // are required.
        static const QRegularExpression form(QStringLiteral("^\\d{1,3}\\.\\d\\d$"));
        if (!form.match(v).hasMatch())
            return usage(ctx.command,
                         QStringLiteral("--expect-firmware takes a version as X.YY, e.g. 1.50"));
        const QStringList parts = v.split(QLatin1Char('.'));
        plan.expectFirmware = static_cast<std::uint16_t>(parts[0].toInt() * 100 + parts[1].toInt());
    }
    if (ctx.args.has(QStringLiteral("report"))) {
        // Known before any channel runs: a test whose record cannot be kept is not started.
        const QFileInfo report(ctx.args.value(QStringLiteral("report")));
        // The report file itself need not exist. It needs a non-empty name, a folder that exists,
        // and must not be a directory.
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
    // With --yes, no question is asked, with or without a terminal.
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
    // Both stdin and stderr must be terminals: stdin to read the answer and stderr to show the
    // question. Otherwise the test is refused with kExitUsage before anything is opened.
    if (!isTerminal(stdin) || !isTerminal(stderr)) {
        err(what + QStringLiteral(". Without a terminal to ask on, give --yes to go ahead"));
        return kExitUsage;
    }
    std::fprintf(stderr, "%s. Go on? [y/N] ", what.toUtf8().constData());
    std::fflush(stderr);
    // fgets reads at most 15 characters. Only the first one counts, and end of input or any answer
    // not starting with y or Y refuses the test.
    char answer[16] = {};
    if (!std::fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y')) {
        err(QStringLiteral("nothing was started"));
        return kExitUsage;
    }
    return kExitOk;
}

// "LABEL, serial SN: PASS, firmware 1.50, 8 of 8 channels passed; ...": the module's
// verdict, with what became of its record at the end.
QString moduleLine(const ModuleTest& job, const TestPlan& plan, const records::Record& record,
                   const QString& recordText) {
    // The serial is added only when the record holds one. The record's fate, when there is one, is
    // appended at the very end.
    const QString name = record.hasSerial()
                             ? QStringLiteral("%1, serial %2").arg(job.label, record.serial)
                             : job.label;
    const QString saved = recordText.isEmpty() ? QString() : QStringLiteral("; ") + recordText;
    // When the port could not be used, the line names the open error only, without channel counts
    // or notes.
    if (job.portError)
        return QStringLiteral("%1: cannot be used: %2%3")
            .arg(name, openErrorText(job.openError, job.device), saved);
    // Channels count as failed when they did not pass, and that includes runs that were not
    // judged.
    int failed = 0;
    QStringList which;
    for (const ChannelRun& r : job.runs)
        if (!r.pass()) {
            ++failed;
            which << channelName(r.channel);
        }
    QString line = QStringLiteral("%1: %2").arg(name, outcomeWord(job.outcome()));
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
    return line + saved;
}

} // namespace

// The text for a write that went wrong, used in the notes, in failureText and in the JSON
// "problem". Kind::None breaks out and gives an empty string.
QString writeFaultText(const WriteFault& f) {
    switch (f.kind) {
    case WriteFault::Kind::None:
        break;
    case WriteFault::Kind::LineLost:
        return QStringLiteral("the line was lost");
    case WriteFault::Kind::Refused:
        return QStringLiteral("register %1 refused: %2")
            .arg(f.reg)
            .arg(exceptionText(f.exceptionCode));
    case WriteFault::Kind::NotConfirmed:
        return QStringLiteral("register %1 was not confirmed").arg(f.reg);
    case WriteFault::Kind::NoReadBack:
        return QStringLiteral("no read-back");
    case WriteFault::Kind::ReadsOther:
        return QStringLiteral("register %1 reads %2 after writing %3")
            .arg(f.reg)
            .arg(f.read)
            .arg(f.wrote);
    case WriteFault::Kind::StillRunning:
        return QStringLiteral("%1 still runs after it was stopped")
            .arg(channelName(f.reg / module::kChannelBlock));
    }
    return {};
}

// ChannelsRunning lists every channel the module reported busy. The wording says nothing was
// started, because the test does not run a module whose channels are already running. None gives
// an empty string.
QString moduleProblemText(const ModuleTest& job) {
    switch (job.problem) {
    case ModuleProblem::None:
        break;
    case ModuleProblem::NoAnswer:
        return QStringLiteral("the module did not answer: check the cable, the power and the "
                              "address ('k3vm5td-cli doctor' finds out why)");
    case ModuleProblem::StoppedAnswering:
        return QStringLiteral("the module stopped answering");
    case ModuleProblem::Restarted:
        return QStringLiteral("the module restarted during the test (its registers went back "
                              "to their power-on values): check its supply and wiring");
    case ModuleProblem::ChannelsRunning: {
        QStringList busy;
        for (int c : job.busyChannels)
            busy << channelName(c);
        return QStringLiteral("%1 already running: stop it first, the test leaves a running "
                              "channel alone; nothing was started")
            .arg(busy.join(QLatin1Char(',')));
    }
    }
    return {};
}

// Notes come in a fixed order: problem, interruption, lost line, inputs, firmware, channels that
// moved while another ran, restore. The inputs and firmware notes need a failed check, a value
// that was read and an expectation from the plan.
QStringList moduleNotes(const ModuleTest& job, const TestPlan& plan) {
    QStringList notes;
    if (job.problem != ModuleProblem::None)
        notes << moduleProblemText(job);
    if (job.interrupted)
        notes << QStringLiteral("stopped on request before the end");
    if (job.lineLost)
        notes << QStringLiteral("the line was lost");
    if (!job.inputsPass && job.inputs && plan.expectInputs)
        notes << QStringLiteral("inputs X00..X07 read %1, expected %2")
                     .arg(hexNumber(*job.inputs, 2), hexNumber(*plan.expectInputs, 2));
    if (!job.firmwarePass && job.version && plan.expectFirmware)
        notes << QStringLiteral("firmware %1, expected %2")
                     .arg(firmwareText(*job.version), firmwareText(*plan.expectFirmware));
    for (const ModuleTest::Move& m : job.strangerMoves())
        notes << QStringLiteral("%1 moved while %2 ran")
                     .arg(channelName(m.mover), channelName(m.whileRunning));
    // A failed restore outranks one that merely could not be read back. The latter is reported
    // only when some channel ran, since with no runs there was nothing to restore.
    if (!job.restored)
        notes << QStringLiteral("NOT everything was restored (%1): check the channels' "
                                "parameters")
                     .arg(writeFaultText(job.restoreFault));
    else if (!job.restoreChecked && !job.runs.empty())
        notes << QStringLiteral("the restore could not be read back: check the channels' "
                                "parameters");
    return notes;
}

QString outcomeWord(TestOutcome o) {
    return records::testOutcomeWord(o);
}

int outcomeExitCode(TestOutcome o) {
    return records::testExitCode(o);
}

int testExitCode(const ModuleTest& job) {
    return outcomeExitCode(job.outcome());
}

// Codes are ranked by their position in order. Codes not in the list, kExitStore among them, rank
// 0 like kExitOk and never replace a known code, and ties keep the first one seen. For example,
// {kExitModule, kExitNoAnswer} gives kExitNoAnswer.
int worstTestExitCode(const std::vector<int>& codes) {
    // From a verdict on the module to ever less known of it.
    static const int order[] = {kExitOk,   kExitModule,   kExitNotTested, kExitNoAnswer,
                                kExitPort, kExitLineLost, kExitAborted};
    const auto rank = [](int code) {
        const auto* at = std::find(std::begin(order), std::end(order), code);
        return at == std::end(order) ? 0 : static_cast<int>(at - std::begin(order));
    };
    int worst = kExitOk;
    for (int code : codes)
        if (rank(code) > rank(worst))
            worst = code;
    return worst;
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
    case TestCheck::NoJump:
        return QStringLiteral("count jump");
    case TestCheck::Ramp:
        return QStringLiteral("ramp");
    case TestCheck::Time:
        return QStringLiteral("time");
    case TestCheck::StaysStopped:
        return QStringLiteral("stays stopped");
    case TestCheck::KeepsStill:
        return QStringLiteral("keeps still");
    }
    return {};
}

namespace {

QString seconds(double s) {
    return QStringLiteral("%1 s").arg(s, 0, 'f', 2);
}

// The difference is rounded to a tenth of a per cent, and an expected value of 0 shows as 0. For
// example, 1010 against 1000 gives "+1.0 %", and 999.6 against 1000 rounds -0.04 to -0.0, which
// the + 0.0 turns into "+0.0 %".
QString signedPercent(double measured, double expected) {
    const double pct = expected != 0 ? (measured - expected) / expected * 100 : 0;
    const double shown = std::round(pct * 10) / 10 + 0.0; // + 0.0: never "-0.0"
    return QStringLiteral("%1%2 %")
        .arg(shown >= 0 ? QStringLiteral("+") : QString())
        .arg(shown, 0, 'f', 1);
}

// The failed check, its measured and expected values side by side.
QString failureText(const ChannelRun& r, const TestPlan& plan) {
    // Parameters that did not stick are reported first, without looking at the judgement, since
    // the run's later checks depend on them.
    if (!r.parametersStuck)
        return QStringLiteral("parameters: %1").arg(writeFaultText(r.parameterFault));
    const CheckResult* f = r.judgement.failed();
    // With no failed check there is nothing to explain, so an empty string is returned.
    if (!f)
        return {};
    const ChannelParameters& p = plan.parameters;
    switch (f->check) {
    case TestCheck::Starts:
        // If startSeconds is set, pulses began but later than allowed. If not, nothing happened
        // within the measured time, and the run command's write fault is added when that command
        // was not confirmed.
        return r.judgement.startSeconds
                   ? QStringLiteral("start: began after %1, allowed %2")
                         .arg(seconds(f->measured), seconds(f->limit))
                   : QStringLiteral("start: no pulses and no running bit within %1 of the run "
                                    "command%2")
                         .arg(seconds(f->measured),
                              r.runCommandConfirmed
                                  ? QString()
                                  : QStringLiteral(" (%1)").arg(writeFaultText(r.runCommandFault)));
    case TestCheck::CountsDown:
        return QStringLiteral("count-down: the remaining pulses rose by %1 while it ran")
            .arg(f->measured);
    case TestCheck::AllPulses:
        // For a run still going, the elapsed time is the last sample's t, or 0 with no samples,
        // and it is compared with the expected run length.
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
    case TestCheck::NoJump:
        return QStringLiteral("count jump: the remaining pulses fell %1 more than the channel "
                              "could have put out (its pulses went missing)")
            .arg(std::round(f->measured));
    case TestCheck::Ramp:
        return QStringLiteral("ramp: %1 pulses out after the %2 ms acceleration, expected %3 ± %4 "
                              "(%5)")
            .arg(std::round(f->measured))
            .arg(p.acceleration)
            .arg(std::round(f->expected))
            .arg(std::round(f->limit))
            .arg(f->measured > f->expected ? QStringLiteral("too fast: no ramp")
                                           : QStringLiteral("too slow"));
    case TestCheck::StaysStopped:
        // A positive measured value is the time after the end at which the channel restarted. Zero
        // means it was only found running after the test, and it was then stopped.
        return f->measured > 0 ? QStringLiteral("started again by itself %1 after it ended")
                                     .arg(seconds(f->measured))
                               : QStringLiteral("started again by itself: found running after "
                                                "the test; stopped");
    case TestCheck::KeepsStill:
        // measured holds the 1-based number of the channel that was running, so 1 is subtracted to
        // get the index channelName takes.
        return QStringLiteral("%1 moved while %2 ran")
            .arg(channelName(r.channel), channelName(static_cast<int>(f->measured) - 1));
    case TestCheck::Parameters:
        break;
    }
    // Parameters, and any value the switch does not return for, fall back to the bare name of the
    // check.
    return checkName(f->check);
}

} // namespace

// A run that was not judged shows NOT JUDGED, a failed run shows its first failed check, and a
// passed run shows its pulses, its time against the expected time, and its rate when measured. A
// Ramp check left unjudged adds a note but does not stop the pass.
QString channelLine(const ChannelRun& r, const TestPlan& plan) {
    const QString name = channelName(r.channel);
    if (!r.judged)
        return QStringLiteral("%1  NOT JUDGED  its run was cut short from outside (see the "
                              "module's line)")
            .arg(name);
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
    for (const CheckResult& c : j.checks)
        if (c.check == TestCheck::Ramp && !c.judged)
            line += QStringLiteral(", ramp too short to judge");
    return line;
}

namespace {

// Rounds to the given number of decimals so the JSON stays short: 1.23456 with 3 decimals gives
// 1.235.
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
    // Parameters that did not stick name the parameters check. Otherwise the first failed check is
    // named, and a passed channel gets null.
    o[QStringLiteral("failed_check")] = !r.parametersStuck
                                            ? QJsonValue(checkName(TestCheck::Parameters))
                                        : f ? QJsonValue(checkName(f->check))
                                            : QJsonValue();
    if (!r.parametersStuck)
        o[QStringLiteral("problem")] = writeFaultText(r.parameterFault);
    const ChannelJudgement& j = r.judgement;
    o[QStringLiteral("pulses_out")] = j.pulsesOut;
    o[QStringLiteral("remaining_at_end")] = j.finalRemaining;
    o[QStringLiteral("ended")] = j.ended;
    // Values that were not measured are written as JSON null rather than 0, so a script can tell
    // "not measured" from zero.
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
        co[QStringLiteral("key")] = records::checkKey(c.check);
        co[QStringLiteral("unit")] = records::checkUnit(c.check);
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

// One JSON object per module. ok and pass, and exit_code and exit, carry the same values. Values
// that are unknown, such as the serial, identity, firmware and inputs, are null, and "error" is
// present only when the port could not be used. cmdTest stores this object as the record's detail
// and overwrites the exit fields before printing it.
QJsonObject moduleTestJson(const ModuleTest& job, const TestPlan& plan,
                           const records::Record& record) {
    QJsonObject o;
    o[QStringLiteral("port")] = job.label;
    o[QStringLiteral("serial")] = record.hasSerial() ? QJsonValue(record.serial) : QJsonValue();
    o[QStringLiteral("outcome")] = outcomeWord(job.outcome());
    // ok and exit_code as flash and doctor have them; pass and exit are their older names.
    o[QStringLiteral("ok")] = job.pass();
    o[QStringLiteral("pass")] = job.pass();
    o[QStringLiteral("exit_code")] = testExitCode(job);
    o[QStringLiteral("exit")] = testExitCode(job);
    o[QStringLiteral("started")] = records::isoTime(record.started);
    o[QStringLiteral("ended")] = records::isoTime(record.ended);
    o[QStringLiteral("tool_version")] = record.toolVersion;
    o[QStringLiteral("station")] = record.station;
    o[QStringLiteral("operator")] = record.operatorName;
    o[QStringLiteral("record_id")] = record.id.toString(QUuid::WithoutBraces);
    o[QStringLiteral("identity")] = record.identity ? QJsonValue(*record.identity) : QJsonValue();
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

namespace {

// What became of a module's record, for scripts: where it went and, when not into the
// store named, why.
QJsonObject recordJson(const records::Record& record, const records::StoreUrl& store,
                       const records::SaveResult& saved) {
    // saveResultText gives an empty text when there is nothing to tell, and message is then null.
    QJsonObject o;
    o[QStringLiteral("id")] = record.id.toString(QUuid::WithoutBraces);
    o[QStringLiteral("store")] = store.display();
    switch (saved.where) {
    case records::SavedTo::Store:
        o[QStringLiteral("saved")] = QStringLiteral("store");
        break;
    case records::SavedTo::Spool:
        o[QStringLiteral("saved")] = QStringLiteral("local, unsent");
        break;
    case records::SavedTo::Nowhere:
        o[QStringLiteral("saved")] = QStringLiteral("not saved");
        break;
    }
    const QString text = saveResultText(store, saved);
    o[QStringLiteral("message")] = text.isEmpty() ? QJsonValue() : QJsonValue(text);
    return o;
}

} // namespace

// Every check of the command line (plan, record options, confirmation) happens before any port is
// opened. Then all modules are tested, and only after runSideBySide returns are the results saved,
// reported and printed, one module at a time in target order.
int cmdTest(Context& ctx) {
    TestPlan plan;
    if (const int rc = readPlan(ctx, plan); rc != kExitOk)
        return rc;
    // Who and where, checked before anything is asked or opened.
    RecordOptions options;
    if (const int rc = readRecordOptions(ctx, static_cast<int>(ctx.targets.size()), options);
        rc != kExitOk)
        return rc;
    if (const int rc = confirmStart(ctx, plan); rc != kExitOk)
        return rc;
    // This watch lives until cmdTest returns. setup.stop reads the same interrupt flag, so Ctrl-C
    // stops the tests, which still restore and report.
    const InterruptWatch stopOnCtrlC; // Ctrl-C stops, restores and reports
    std::vector<std::unique_ptr<ModuleTest>> jobs;
    for (const PortTarget& t : ctx.targets) {
        jobs.push_back(std::make_unique<ModuleTest>());
        jobs.back()->target = t;
        jobs.back()->label = t.label({});
    }
    TestSetup setup;
    setup.trace = ctx.trace;
    setup.address = ctx.address;
    setup.stop = interruptFlag();
    // Announces on stderr which channels each round starts on a module, keeping stdout for the
    // results.
    setup.events.onRound = [](const ModuleTest& job, const std::vector<int>& channels) {
        QStringList names;
        for (int c : channels)
            names << channelName(c);
        err(QStringLiteral("%1: running %2").arg(job.label, names.join(QLatin1Char(','))));
    };
    station::runSideBySide(jobs.size(), [&](std::size_t i) { testModule(*jobs[i], plan, setup); });
    const bool json = ctx.args.has(QStringLiteral("json"));
    std::vector<int> codes;
    std::vector<ReportedModule> reported;
    bool recordLost = false, reportLost = false;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const ModuleTest& job = *jobs[i];
        // One record per module, whatever became of its test, written whole.
        ReportedModule m{&job, records::testRecord(job, plan), {}};
        records::Record& record = m.record;
        stampRecord(record, options, static_cast<int>(i), job.label);
        // The object is built before the save and kept as the record's detail. The printed copy
        // then gets the exit code adjusted for the record's save and the "record" field.
        QJsonObject o = moduleTestJson(job, plan, record);
        record.detail = o;
        const records::SaveResult saved = records::saveRecord(record, options.store);
        m.recordText = saveResultText(options.store, saved);
        int code = testExitCode(job);
        // A record saved nowhere turns a passing module's printed code into kExitStore. A failing
        // module keeps its own code, and the overall exit is raised through recordLost at the end.
        if (saved.where == records::SavedTo::Nowhere) {
            recordLost = true;
            if (code == kExitOk)
                code = kExitStore;
        }
        // A failed report for one module is reported on stderr and marks reportLost, but it does
        // not stop the remaining modules.
        if (!options.reportDir.isEmpty()) {
            QString path, why;
            if (writeModuleReport(options.reportDir, m, plan, path, why)) {
                err(QStringLiteral("report: %1").arg(path));
            } else {
                err(QStringLiteral("%1: cannot write a report into '%2': %3")
                        .arg(job.label, options.reportDir, why));
                reportLost = true;
            }
        }
        if (json) {
            o[QStringLiteral("exit_code")] = code;
            o[QStringLiteral("exit")] = code;
            o[QStringLiteral("record")] = recordJson(record, options.store, saved);
            out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
            if (!m.recordText.isEmpty())
                err(QStringLiteral("%1: %2").arg(job.label, m.recordText));
        } else {
            if (jobs.size() > 1)
                out(QStringLiteral("%1:").arg(job.label));
            for (const ChannelRun& r : job.runs)
                out(channelLine(r, plan));
            out(moduleLine(job, plan, record, m.recordText));
        }
        // The unadjusted test code is collected, so the ranking reflects only the tests. Lost
        // records and reports are added at the end through the two flags.
        codes.push_back(testExitCode(job));
        reported.push_back(std::move(m));
    }
    int rc = worstTestExitCode(codes);
    // The combined --report is written once, after every module, from the reported list. Its
    // failure counts as a lost report.
    if (ctx.args.has(QStringLiteral("report"))) {
        const QString path = ctx.args.value(QStringLiteral("report"));
        QString why;
        if (!writeTestReport(path, reported, plan, why)) {
            err(QStringLiteral("cannot write the report '%1': %2").arg(path, why));
            reportLost = true;
        } else {
            err(QStringLiteral("report: %1").arg(path));
        }
    }
    // A test that passed but whose record or report is lost has not done its job; a
    // worse outcome of the test keeps its own code.
    if (rc == kExitOk && recordLost)
        rc = kExitStore;
    else if (rc == kExitOk && reportLost)
        rc = kExitModule;
    return rc;
}

} // namespace k3vm5td::cli
