/*
 * Implements the info command. It opens the first target, asks the module once (one request and at
 * most one resend) for its identity and firmware version, and prints them either as text or as a
 * single compact JSON object. openModuleTarget supplies the line and a label, runPoll drives the
 * ModbusRtu exchange, and the result comes back either through onSample or through the run's
 * wrongIdentity and lost fields. With --json, a failed open still prints one object, with opened
 * false and the reason in "error".
 */
#include "cli/commands.h"

#include "cli/poll.h"
#include "modbus/MODBUS_RTU.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace k3vm5td::cli {

int cmdInfo(Context& ctx) {
    // Only one positional entry is accepted; anything more is refused with a usage error.
    if (ctx.args.positional.size() > 1)
        return usage(ctx.command, QStringLiteral("info takes no arguments"));
    station::ModuleLine line;
    QString label, why;
    // Only ctx.targets[0] is opened. On failure the open's own exit code is returned, after the
    // JSON object when --json was given.
    if (const int rc = openModuleTarget(ctx, ctx.targets[0], line, label, &why); rc != kExitOk) {
        if (ctx.args.has(QStringLiteral("json"))) {
            // A script reads one object here too, as from doctor and flash.
            QJsonObject o;
            o[QStringLiteral("port")] = label;
            o[QStringLiteral("opened")] = false;
            o[QStringLiteral("answered")] = false;
            o[QStringLiteral("identity")] = QJsonValue::Null;
            o[QStringLiteral("identity_ok")] = false;
            o[QStringLiteral("error")] = why;
            out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        }
        return rc;
    }
    PollRun run;
    run.samples = 1;
    run.maxResends = 1; // the request and one resend, as the window would make
    std::optional<Sample> got;
    // onSample copies the reply into got. If got is still empty after runPoll, no usable sample
    // came back.
    run.onSample = [&](const Sample& s) { got = s; };
    run.stop = interruptFlag();
    ModbusRtu rtu(*line.driver);
    rtu.SlaveAddress = ctx.address;
    runPoll(rtu, run);
    // On a lost line no object is printed here, and the outcome is left to the code that follows.
    if (ctx.args.has(QStringLiteral("json")) && !run.lost) {
        // One object whatever the module did, so that a script always has one to read:
        // "answered" false for silence, "identity_ok" false for a device of another kind.
        QJsonObject o;
        o[QStringLiteral("port")] = label;
        // A device that replied with a foreign identity also counts as answered. Only silence
        // gives false.
        o[QStringLiteral("answered")] = got.has_value() || run.wrongIdentity.has_value();
        if (got || run.wrongIdentity) {
            // A reply with a wrong identity carries its version in wrongVersion rather than in a
            // Sample, so both fields are picked from the same source.
            const std::uint16_t identity = got ? got->identity : *run.wrongIdentity;
            const std::uint16_t version = got ? got->version : run.wrongVersion;
            o[QStringLiteral("identity")] = identity;
            o[QStringLiteral("identity_ok")] = module::isModule(identity);
            o[QStringLiteral("firmware")] = firmwareText(version);
            o[QStringLiteral("version_register")] = version;
        } else {
            o[QStringLiteral("identity")] = QJsonValue::Null;
            o[QStringLiteral("identity_ok")] = false;
            // The request count is given only for silence, to show how many requests went
            // unanswered.
            o[QStringLiteral("requests")] = run.requests;
        }
        if (got)
            o[QStringLiteral("wait_ticks")] = got->waitTicks;
        out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    }
    // Without a sample, failedPoll chooses the message and the exit code. This holds even when a
    // JSON object was already printed, as in the wrong-identity case.
    if (!got)
        return failedPoll(run, label);
    if (!ctx.args.has(QStringLiteral("json"))) {
        out(QStringLiteral("port: %1").arg(label));
        out(QStringLiteral("identity: %1 (ok)").arg(got->identity));
        out(QStringLiteral("firmware: %1").arg(firmwareText(got->version)));
    }
    return kExitOk;
}

} // namespace k3vm5td::cli
