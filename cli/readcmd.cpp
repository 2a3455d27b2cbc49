/*
 * Implements read: it checks the options, opens one module target and polls it with runPoll,
 * printing each sample as a table, a JSON line or a CSV row. Afterwards it writes a summary to
 * standard error and turns the way the poll ended into the exit code. The sample callback and the
 * stop flag are set on the PollRun before runPoll starts, and the InterruptWatch exists only while
 * the poll runs.
 */
#include "cli/commands.h"

#include "cli/poll.h"
#include "cli/sampletext.h"
#include "modbus/MODBUS_RTU.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <optional>

namespace k3vm5td::cli {

namespace {

// read's summary on standard error: a line for the technician, and with --json the same
// counts as a JSON line for scripts.
void printReadSummary(const PollRun& run, bool json) {
    // Without a rate, the text leaves the rate out and the JSON line gets null.
    const std::optional<double> rate = run.rate();
    QString summary =
        QStringLiteral("summary: %1 accepted, %2, %3 refused")
            .arg(plural(run.accepted, QStringLiteral("sample"), QStringLiteral("samples")),
                 lineCounts(run))
            .arg(run.refusals);
    if (rate)
        summary += QStringLiteral(", %1 samples/s").arg(*rate, 0, 'f', 1);
    // On a line that is not clean, how long this module takes says whether it is the line
    // or a slow module.
    if (run.replyMs && run.lostReplies + run.corruptReplies + run.lateReplies > 0)
        summary += QStringLiteral(", replies take %1 ms").arg(*run.replyMs);
    print(stderr, summary);
    if (json) {
        // The same counts for scripts: silence (resends) and refusals kept apart.
        QJsonObject counts;
        counts[QStringLiteral("accepted")] = run.accepted;
        counts[QStringLiteral("resends")] = run.resends;
        counts[QStringLiteral("lost")] = run.lostReplies;
        counts[QStringLiteral("corrupt")] = run.corruptReplies;
        counts[QStringLiteral("late")] = run.lateReplies;
        // reply_ms and samples_per_s are null rather than absent when unknown, so these keys
        // appear in every summary. last_exception is the only key that appears only after a
        // refusal.
        counts[QStringLiteral("reply_ms")] =
            run.replyMs ? QJsonValue(static_cast<double>(*run.replyMs)) : QJsonValue();
        counts[QStringLiteral("refused")] = run.refusals;
        if (run.refusal)
            counts[QStringLiteral("last_exception")] = *run.refusal;
        // Rounded to one decimal like the text: 12.345 samples/s gives round(123.45) / 10 = 12.3.
        counts[QStringLiteral("samples_per_s")] =
            rate ? QJsonValue(std::round(*rate * 10) / 10) : QJsonValue();
        QJsonObject line;
        line[QStringLiteral("summary")] = counts;
        print(stderr, QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)));
    }
}

} // namespace

int cmdRead(Context& ctx) {
    if (ctx.args.positional.size() > 1)
        return usage(ctx.command, QStringLiteral("read takes no arguments"));
    const bool json = ctx.args.has(QStringLiteral("json"));
    const bool csv = ctx.args.has(QStringLiteral("csv"));
    if (json && csv)
        return usage(ctx.command, QStringLiteral("give either --json or --csv, not both"));
    PollRun run;
    // The values start from the PollRun's defaults and are held as qint64 for takeOption, then
    // narrowed to int below once their ranges have been checked.
    qint64 samples = run.samples, interval = run.interval, resends = run.maxResends;
    if (const int rc = takeOption(ctx, QStringLiteral("samples"), 0, 1000000000, samples,
                                  QStringLiteral("--samples takes a count from 0 to 1000000000"));
        rc != kExitOk)
        return rc;
    if (const int rc = takeOption(ctx, QStringLiteral("interval"), 1, kMaxInterval, interval,
                                  QStringLiteral("--interval takes 1 to %1 ms").arg(kMaxInterval));
        rc != kExitOk)
        return rc;
    if (const int rc = takeOption(ctx, QStringLiteral("max-resends"), 0, 1000000, resends,
                                  QStringLiteral("--max-resends takes a count from 0 to 1000000"));
        rc != kExitOk)
        return rc;
    run.samples = static_cast<int>(samples);
    run.interval = static_cast<int>(interval);
    run.maxResends = static_cast<int>(resends);
    station::ModuleLine line;
    QString label;
    // Only the first target is polled; label names it in the error messages at the end.
    if (const int rc = openModuleTarget(ctx, ctx.targets[0], line, label); rc != kExitOk)
        return rc;
    // The header is written once, after the port has opened, so a failed open prints no header.
    if (csv)
        out(sampleCsvHeader());
    // The callback captures json and csv by reference; both outlive runPoll, which ends within
    // this function.
    run.onSample = [&](const Sample& s) {
        if (json)
            out(sampleJson(s));
        else if (csv)
            out(sampleCsv(s));
        else
            out(sampleTable(s) + QLatin1Char('\n'));
    };
    run.stop = interruptFlag();
    // rtu works on line's driver, so line must stay alive for as long as rtu is used.
    ModbusRtu rtu(*line.driver);
    rtu.SlaveAddress = ctx.address;
    {
        // The braces limit the InterruptWatch to the poll itself; the summary and the exit code
        // below follow however the poll ended.
        const InterruptWatch stopOnCtrlC;
        runPoll(rtu, run);
    }
    printReadSummary(run, json);
    // A vanished port is checked before giving up, so it yields the port's exit code even when the
    // resends also ran out.
    if (run.lost)
        return portVanished(label);
    if (run.gaveUp)
        return failedPoll(run, label);
    return kExitOk;
}

} // namespace k3vm5td::cli
