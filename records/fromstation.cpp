#include "records/fromstation.h"

#include "modbus/modulemap.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace k3vm5td::records {

using station::TestCheck;

QString checkKey(TestCheck check) {
    // No default: a check added to the engine must get its key here before it builds.
    switch (check) {
    case TestCheck::Parameters:
        return QStringLiteral("parameters");
    case TestCheck::Starts:
        return QStringLiteral("start");
    case TestCheck::CountsDown:
        return QStringLiteral("count_down");
    case TestCheck::NoJump:
        return QStringLiteral("no_jump");
    case TestCheck::AllPulses:
        return QStringLiteral("all_pulses");
    case TestCheck::Rate:
        return QStringLiteral("rate");
    case TestCheck::Ramp:
        return QStringLiteral("ramp");
    case TestCheck::Time:
        return QStringLiteral("time");
    case TestCheck::StaysStopped:
        return QStringLiteral("stays_stopped");
    case TestCheck::KeepsStill:
        return QStringLiteral("keeps_still");
    }
    return QStringLiteral("check_%1").arg(static_cast<int>(check));
}

QString checkUnit(TestCheck check) {
    switch (check) {
    case TestCheck::Starts:
    case TestCheck::Time:
    case TestCheck::StaysStopped: // after its end, when it was seen running again
        return QStringLiteral("s");
    case TestCheck::CountsDown: // the largest rise of the count
    case TestCheck::NoJump:     // the pulses a fall went past what the channel could put out
    case TestCheck::AllPulses:  // the pulses left at the end
    case TestCheck::Ramp:       // the pulses out at the end of the acceleration time
        return QStringLiteral("pulses");
    case TestCheck::Rate:
        return QStringLiteral("Hz");
    case TestCheck::KeepsStill: // the channel (1..8) that ran while it moved
        return QStringLiteral("channel");
    case TestCheck::Parameters:
        break;
    }
    return {};
}

QString testOutcomeWord(station::TestOutcome outcome) {
    using station::TestOutcome;
    switch (outcome) {
    case TestOutcome::Pass:
        return kPass;
    case TestOutcome::Fail:
        return kFail;
    case TestOutcome::NotTested:
        return kNotTested;
    case TestOutcome::NoAnswer:
        return kNoAnswer;
    case TestOutcome::PortError:
        return kPortError;
    case TestOutcome::LineLost:
        return kLineLost;
    case TestOutcome::Aborted:
        break;
    }
    return kAborted;
}

int testExitCode(station::TestOutcome outcome) {
    using station::TestOutcome;
    switch (outcome) {
    case TestOutcome::Pass:
        return 0;
    case TestOutcome::Fail:
        return 1;
    case TestOutcome::NotTested:
        return 5;
    case TestOutcome::NoAnswer:
        return 6;
    case TestOutcome::PortError:
        return 3;
    case TestOutcome::LineLost:
        return 7;
    case TestOutcome::Aborted:
        break;
    }
    return 8;
}

int flashExitCode(station::FlashEnd end) {
    using station::FlashEnd;
    switch (end) {
    case FlashEnd::Flashed:
        return 0;
    case FlashEnd::VerifyFailed:
    case FlashEnd::Failed:
        return 1;
    case FlashEnd::PortError:
    case FlashEnd::Vanished:
        break;
    }
    return 3;
}

namespace {

QString result(bool pass) {
    return pass ? kCheckPass : kCheckFail;
}

// The version register's value, as the firmware check compares it (150 for 1.50).
double versionNumber(std::uint16_t version) {
    return version;
}

QDateTime stationTime(qint64 msSinceEpoch) {
    // The station's own offset at that moment, fixed, so that the text keeps it.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msSinceEpoch);
    return local.toOffsetFromUtc(local.offsetFromUtc());
}

QJsonObject parametersJson(const station::TestPlan& plan) {
    const station::ChannelParameters& p = plan.parameters;
    QJsonArray channels;
    for (int c : plan.channels)
        channels.append(c + 1);
    QJsonObject o{{QStringLiteral("pulses"), p.pulses},
                  {QStringLiteral("frequency_hz"), p.frequency},
                  {QStringLiteral("start_frequency_hz"), p.startFrequency},
                  {QStringLiteral("acceleration_ms"), p.acceleration},
                  {QStringLiteral("tolerance_pct"), std::round(plan.tolerance * 1000) / 10},
                  {QStringLiteral("together"), plan.together},
                  {QStringLiteral("channels"), channels}};
    if (plan.expectInputs)
        o[QStringLiteral("expect_inputs")] = *plan.expectInputs;
    if (plan.expectFirmware)
        o[QStringLiteral("expect_firmware")] = versionNumber(*plan.expectFirmware);
    return o;
}

void addChannelChecks(Record& r, const station::ChannelRun& run) {
    const std::vector<station::CheckResult>& checks = run.judgement.checks;
    // The write and read-back of the parameters comes before any judgement: a channel
    // whose values did not stick has no other check.
    if (std::none_of(checks.begin(), checks.end(), [](const station::CheckResult& c) {
            return c.check == TestCheck::Parameters;
        }))
        r.checks.push_back({run.channel, checkKey(TestCheck::Parameters), std::nullopt,
                            std::nullopt, std::nullopt, checkUnit(TestCheck::Parameters),
                            result(run.parametersStuck)});
    // A check the samples could not show, or a run cut from outside (the line lost, a
    // stop), says nothing of the channel: its values are kept, its result is not judged.
    for (const station::CheckResult& c : checks)
        r.checks.push_back({run.channel, checkKey(c.check), c.measured, c.expected, c.limit,
                            checkUnit(c.check),
                            run.judged && c.judged ? result(c.pass) : kCheckNotJudged});
}

} // namespace

Record testRecord(const station::ModuleTest& job, const station::TestPlan& plan) {
    Record r;
    r.kind = Kind::Test;
    r.started = stationTime(job.startedMs);
    r.ended = r.started.addMSecs(std::llround(job.seconds * 1000));
    r.port = job.label;
    // The test reads the module only through polls whose identity register holds the
    // K3VM-5TD's code: a module that gave its version gave that code too.
    if (job.version) {
        r.identity = module::kIdentityCode;
        const module::FirmwareVersion v = module::firmwareVersion(*job.version);
        r.firmware = QStringLiteral("%1.%2").arg(v.major).arg(v.minor);
    }
    r.outcome = testOutcomeWord(job.outcome());
    r.exitCode = testExitCode(job.outcome());
    r.parameters = parametersJson(plan);
    if (job.version) {
        r.checks.push_back({kModuleLevel, QStringLiteral("firmware"), versionNumber(*job.version),
                            plan.expectFirmware ? std::optional(versionNumber(*plan.expectFirmware))
                                                : std::nullopt,
                            plan.expectFirmware ? std::optional(0.0) : std::nullopt,
                            QStringLiteral("version"),
                            plan.expectFirmware ? result(job.firmwarePass) : kCheckNotJudged});
    }
    if (job.inputs) {
        r.checks.push_back(
            {kModuleLevel, QStringLiteral("inputs"), double(*job.inputs),
             plan.expectInputs ? std::optional(double(*plan.expectInputs)) : std::nullopt,
             plan.expectInputs ? std::optional(0.0) : std::nullopt, QStringLiteral("mask"),
             plan.expectInputs ? result(job.inputsPass) : kCheckNotJudged});
    }
    for (const station::ChannelRun& run : job.runs)
        addChannelChecks(r, run);
    // Whether every register the test changed was written back and reads so: asked of
    // every module that answered, since only then could anything have been changed; not
    // judged when the module could not be read after the restore.
    if (job.version)
        r.checks.push_back({kModuleLevel, QStringLiteral("restored"), std::nullopt, std::nullopt,
                            std::nullopt, QString(),
                            !job.restored        ? kCheckFail
                            : job.restoreChecked ? kCheckPass
                                                 : kCheckNotJudged});
    return r;
}

Record flashRecord(const station::FlashJob& job, const QString& imageName, qint64 imageSize,
                   const QByteArray& imageSha256, std::optional<bool> verified,
                   const QDateTime& started, const QDateTime& ended) {
    Record r;
    r.kind = Kind::Flash;
    r.started = started.toOffsetFromUtc(started.offsetFromUtc());
    r.ended = ended.toOffsetFromUtc(ended.offsetFromUtc());
    r.port = job.label;
    r.outcome = station::flashEnd(job) == station::FlashEnd::Flashed ? kFlashed : kFlashFailed;
    r.exitCode = flashExitCode(station::flashEnd(job));
    r.imageName = imageName;
    r.imageSize = imageSize;
    r.imageSha256 = imageSha256.toLower();
    r.verified = verified;
    return r;
}

} // namespace k3vm5td::records
