/*
 * Turns the station engine's results for a module test or a flash job into a records::Record.
 * testRecord sets the times, firmware text, outcome word and exit code, and copies the plan's
 * parameters into a JSON object. It then appends check rows: firmware and inputs when the plan
 * expects them, each channel's checks, and a restored row unless the port failed. flashRecord
 * works its start back from its end and the job's duration, and maps the flash end to an outcome
 * and an exit code. The helpers in the anonymous namespace fix the stored words: check keys, units
 * and outcome words.
 */
#include "stationui/stationrecord.h"

#include <QDateTime>
#include <QJsonArray>

namespace k3vm5td::stationui {

using namespace k3vm5td::station;
using records::CheckRow;

namespace {

// The stored keys of the checks: stable, whatever the screens call them.
QString checkKey(TestCheck c) {
    // NoJump is stored as "count_jump", not under its enum name; a value matching no case gets an
    // empty key.
    switch (c) {
    case TestCheck::Parameters:
        return QStringLiteral("parameters");
    case TestCheck::Starts:
        return QStringLiteral("starts");
    case TestCheck::CountsDown:
        return QStringLiteral("counts_down");
    case TestCheck::AllPulses:
        return QStringLiteral("all_pulses");
    case TestCheck::Rate:
        return QStringLiteral("rate");
    case TestCheck::Time:
        return QStringLiteral("time");
    case TestCheck::NoJump:
        return QStringLiteral("count_jump");
    case TestCheck::Ramp:
        return QStringLiteral("ramp");
    case TestCheck::StaysStopped:
        return QStringLiteral("stays_stopped");
    case TestCheck::KeepsStill:
        return QStringLiteral("keeps_still");
    }
    return {};
}

// Parameters and KeepsStill carry no unit and get an empty string, as does any value outside the
// switch; Starts, Time and StaysStopped are in seconds.
QString checkUnit(TestCheck c) {
    switch (c) {
    case TestCheck::Rate:
        return QStringLiteral("Hz");
    case TestCheck::Time:
    case TestCheck::Starts:
        return QStringLiteral("s");
    case TestCheck::CountsDown:
    case TestCheck::AllPulses:
    case TestCheck::NoJump:
    case TestCheck::Ramp:
        return QStringLiteral("pulses");
    case TestCheck::StaysStopped:
        return QStringLiteral("s");
    case TestCheck::Parameters:
    case TestCheck::KeepsStill:
        break;
    }
    return {};
}

// PortError shares the not-tested word with NotTested; a value matching no case falls back to the
// fail word.
QString outcomeWord(TestOutcome o) {
    switch (o) {
    case TestOutcome::Pass:
        return records::kPass;
    case TestOutcome::Fail:
        return records::kFail;
    case TestOutcome::NotTested:
    case TestOutcome::PortError: // nothing was tested: the port never opened
        return records::kNotTested;
    case TestOutcome::NoAnswer:
        return records::kNoAnswer;
    case TestOutcome::LineLost:
        return records::kLineLost;
    case TestOutcome::Aborted:
        return records::kAborted;
    }
    return records::kFail;
}

// The exit code `k3vm5td-cli test` gives the same outcome: 3 for the port, 1 for the module.
int exitCodeOf(const ModuleTest& t) {
    // A port error or a lost line gives 3 even when pass() holds; otherwise a pass gives 0 and
    // anything else gives 1.
    if (t.portError || t.lineLost)
        return 3;
    return t.pass() ? 0 : 1;
}

QString passWord(bool pass) {
    return pass ? records::kCheckPass : records::kCheckFail;
}

// The version is held in hundredths, and the minor part is zero-padded to two digits: 150 gives
// "1.50", 105 gives "1.05", 1205 gives "12.05".
QString firmwareText(std::uint16_t v) {
    return QStringLiteral("%1.%2").arg(v / 100).arg(v % 100, 2, 10, QLatin1Char('0'));
}

} // namespace

records::Record testRecord(const ModuleTest& test, const TestPlan& plan) {
    records::Record r;
    r.kind = records::Kind::Test;
    // A startedMs of zero or less means no start was recorded, so the current time is used. The
    // end adds the run's length: 2.5 s gives 2500 ms.
    r.started = test.startedMs > 0 ? QDateTime::fromMSecsSinceEpoch(test.startedMs)
                                   : QDateTime::currentDateTime();
    r.ended = r.started.addMSecs(static_cast<qint64>(test.seconds * 1000));
    if (test.version)
        r.firmware = firmwareText(*test.version);
    r.outcome = outcomeWord(test.outcome());
    r.exitCode = exitCodeOf(test);

    const ChannelParameters& p = plan.parameters;
    QJsonArray channels;
    for (int c : plan.channels)
        channels.append(c);
    // Tolerance is held as a fraction and stored as a percent: 0.05 becomes 5.
    r.parameters = QJsonObject{{QStringLiteral("pulses"), p.pulses},
                               {QStringLiteral("frequency_hz"), p.frequency},
                               {QStringLiteral("start_frequency_hz"), p.startFrequency},
                               {QStringLiteral("acceleration_ms"), p.acceleration},
                               {QStringLiteral("tolerance_pct"), plan.tolerance * 100},
                               {QStringLiteral("together"), plan.together},
                               {QStringLiteral("channels"), channels}};

    // Measured and expected are both put in the same decimal form (150 becomes 1.5). With no
    // version from the module, the row is marked not judged rather than failed, and measured stays
    // unset.
    if (plan.expectFirmware) {
        CheckRow row;
        row.check = QStringLiteral("firmware");
        if (test.version)
            row.measured = *test.version / 100.0;
        row.expected = *plan.expectFirmware / 100.0;
        row.result = test.version ? passWord(test.firmwarePass) : records::kCheckNotJudged;
        r.checks.push_back(row);
    }
    if (plan.expectInputs) {
        CheckRow row;
        row.check = QStringLiteral("inputs");
        if (test.inputs)
            row.measured = *test.inputs;
        row.expected = *plan.expectInputs;
        row.result = test.inputs ? passWord(test.inputsPass) : records::kCheckNotJudged;
        r.checks.push_back(row);
    }
    // A channel whose parameters did not stick gets a single failed Parameters row with no channel
    // checks; its judged checks are skipped.
    for (const ChannelRun& run : test.runs) {
        if (!run.parametersStuck) {
            CheckRow row;
            row.channel = run.channel;
            row.check = checkKey(TestCheck::Parameters);
            row.result = records::kCheckFail;
            r.checks.push_back(row);
            continue;
        }
        for (const CheckResult& c : run.judgement.checks) {
            CheckRow row;
            row.channel = run.channel;
            row.check = checkKey(c.check);
            row.measured = c.measured;
            row.expected = c.expected;
            row.limit = c.limit;
            row.unit = checkUnit(c.check);
            row.result = passWord(c.pass);
            r.checks.push_back(row);
        }
    }
    // The restored row is added only when the port opened.
    if (!test.portError) {
        CheckRow row;
        row.check = QStringLiteral("restored");
        row.result = passWord(test.restored);
        r.checks.push_back(row);
    }
    r.detail = QJsonObject{{QStringLiteral("port"), test.label},
                           {QStringLiteral("restored"), test.restored},
                           {QStringLiteral("seconds"), test.seconds},
                           {QStringLiteral("lost"), test.lostReplies},
                           {QStringLiteral("corrupt"), test.corruptReplies},
                           {QStringLiteral("late"), test.lateReplies}};
    return r;
}

records::Record flashRecord(const FlashJob& job, const FlashRequest& request,
                            const QString& imageName, const QByteArray& sha256) {
    records::Record r;
    r.kind = records::Kind::Flash;
    r.ended = QDateTime::currentDateTime();
    // The end is now, and the start is moved back by the job's length: 12.3 s puts it 12300 ms
    // earlier.
    r.started = r.ended.addMSecs(-static_cast<qint64>(job.seconds * 1000));
    const FlashEnd end = flashEnd(job);
    r.outcome = end == FlashEnd::Flashed ? records::kFlashed : records::kFlashFailed;
    // Flashed gives 0, PortError or Vanished gives 3, and every other end gives 1, the same port
    // and module split that exitCodeOf uses.
    r.exitCode = end == FlashEnd::Flashed                                    ? 0
                 : (end == FlashEnd::PortError || end == FlashEnd::Vanished) ? 3
                                                                             : 1;
    r.imageName = imageName;
    r.imageSize = request.imageSize;
    r.imageSha256 = sha256;
    // verified is set only when a read-back was requested and the job has its result; otherwise
    // the Record keeps its default.
    if (request.verify && job.verify)
        r.verified = *job.verify == FlashReadBack::Outcome::Match;
    r.detail = QJsonObject{{QStringLiteral("port"), job.label},
                           {QStringLiteral("failed_attempts"), job.failedAttempts},
                           {QStringLiteral("seconds"), job.seconds}};
    return r;
}

} // namespace k3vm5td::stationui
