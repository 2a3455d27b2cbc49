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
    case TestCheck::AllPulses:
        return QStringLiteral("all_pulses");
    case TestCheck::Rate:
        return QStringLiteral("rate");
    case TestCheck::Time:
        return QStringLiteral("time");
    case TestCheck::OthersStill:
        return QStringLiteral("others_still");
    }
    return QStringLiteral("check_%1").arg(static_cast<int>(check));
}

QString checkUnit(TestCheck check) {
    switch (check) {
    case TestCheck::Starts:
    case TestCheck::Time:
        return QStringLiteral("s");
    case TestCheck::CountsDown: // the largest rise of the count
    case TestCheck::AllPulses:  // the pulses left at the end
        return QStringLiteral("pulses");
    case TestCheck::Rate:
        return QStringLiteral("Hz");
    case TestCheck::OthersStill: // the first other channel (1..8) that moved, 0 for none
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
    for (const station::CheckResult& c : checks)
        r.checks.push_back({run.channel, checkKey(c.check), c.measured, c.expected, c.limit,
                            checkUnit(c.check), result(c.pass)});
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
    r.parameters = parametersJson(plan);
    if (job.version) {
        r.checks.push_back({kModuleLevel, QStringLiteral("firmware"), versionNumber(*job.version),
                            plan.expectFirmware ? std::optional(versionNumber(*plan.expectFirmware))
                                                : std::nullopt,
                            plan.expectFirmware ? std::optional(0.0) : std::nullopt, QStringLiteral("version"),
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
    // Whether every register the test changed was written back: asked of every module
    // that answered, since only then could anything have been changed.
    if (job.version)
        r.checks.push_back({kModuleLevel, QStringLiteral("restored"), std::nullopt, std::nullopt,
                            std::nullopt, QString(), result(job.restored)});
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
    r.imageName = imageName;
    r.imageSize = imageSize;
    r.imageSha256 = imageSha256.toLower();
    r.verified = verified;
    return r;
}

} // namespace k3vm5td::records
