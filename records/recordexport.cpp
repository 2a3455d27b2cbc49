/*
 * Turns production records and day summaries into exported JSON objects and CSV bytes. recordJson
 * and daySummaryJson map each field to a key and write null where a value is absent. recordsCsv
 * and summaryCsv write one header row, then one row per record or day; every field goes through
 * csvField, rows end in CR LF, and the UTF-8 byte order mark comes first. failedChecksText folds a
 * record's failed checks into the single failed_checks column.
 */
#include "records/recordexport.h"

#include <QJsonArray>
#include <QStringList>

namespace k3vm5td::records {

namespace {

// Put in front of both CSV outputs so that readers looking for it take the bytes as UTF-8.
const QByteArray kUtf8Bom = QByteArrayLiteral("\xEF\xBB\xBF");
// Every row ends with this, the last one included.
const QString kCrLf = QStringLiteral("\r\n");

QJsonValue orNull(const std::optional<double>& v) {
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QJsonValue textOrNull(const QString& s) {
    return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s);
}

// Channel 0 gives "Y00" and 7 gives "Y07"; a module-level check gives an empty key, which callers
// turn into null or a bare check name.
QString channelKey(int channel) {
    return channel == kModuleLevel ? QString()
                                   : QStringLiteral("Y%1").arg(channel, 2, 10, QLatin1Char('0'));
}

QString row(const QStringList& fields) {
    QStringList quoted;
    for (const QString& f : fields)
        quoted << csvField(f);
    return quoted.join(QLatin1Char(',')) + kCrLf;
}

} // namespace

// A leading =, +, -, @, tab or CR gets an apostrophe, so a spreadsheet shows the field as text;
// this happens before quoting, so "=a,b" ends up as "'=a,b" inside quotes. A field with a comma,
// semicolon, quote or line break is quoted with its quotes doubled, e.g. say "hi" becomes "say
// ""hi""".
QString csvField(const QString& text) {
    QString t = text;
    if (!t.isEmpty()) {
        const QChar first = t.front();
        if (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-') ||
            first == QLatin1Char('@') || first == QLatin1Char('\t') || first == QLatin1Char('\r'))
            t.prepend(QLatin1Char('\''));
    }
    if (t.contains(QLatin1Char(',')) || t.contains(QLatin1Char(';')) ||
        t.contains(QLatin1Char('"')) || t.contains(QLatin1Char('\n')) ||
        t.contains(QLatin1Char('\r'))) {
        t.replace(QStringLiteral("\""), QStringLiteral("\"\""));
        t = QLatin1Char('"') + t + QLatin1Char('"');
    }
    return t;
}

// Only rows whose result is "fail" count; "not judged" rows are left out. Module checks appear
// bare ("firmware") and channel checks as "Y03:rate"; removeDuplicates keeps the first of equal
// entries, so the order of the checks survives.
QString failedChecksText(const Record& r) {
    QStringList failed;
    for (const CheckRow& c : r.checks)
        if (c.result == kCheckFail) {
            const QString ch = channelKey(c.channel);
            failed << (ch.isEmpty() ? c.check : ch + QLatin1Char(':') + c.check);
        }
    failed.removeDuplicates();
    return failed.join(QLatin1Char(' '));
}

QJsonObject recordJson(const Record& r) {
    QJsonObject o;
    o[QStringLiteral("id")] = r.id.toString(QUuid::WithoutBraces);
    o[QStringLiteral("kind")] = kindKey(r.kind);
    // An invalid time gives isoTime an empty string, which becomes null here.
    o[QStringLiteral("started")] = textOrNull(isoTime(r.started));
    o[QStringLiteral("ended")] = textOrNull(isoTime(r.ended));
    o[QStringLiteral("tool_version")] = r.toolVersion;
    o[QStringLiteral("station")] = r.station;
    o[QStringLiteral("operator")] = r.operatorName;
    // An empty serial becomes null, while station, operator and port stay strings even when empty.
    o[QStringLiteral("serial")] = textOrNull(r.serial);
    o[QStringLiteral("port")] = r.port;
    o[QStringLiteral("identity")] =
        r.identity ? QJsonValue(int(*r.identity)) : QJsonValue(QJsonValue::Null);
    o[QStringLiteral("firmware")] = textOrNull(r.firmware);
    o[QStringLiteral("outcome")] = r.outcome;
    o[QStringLiteral("exit_code")] = r.exitCode;
    // Test records carry parameters and checks; any other kind is written with the image fields
    // instead.
    if (r.kind == Kind::Test) {
        o[QStringLiteral("parameters")] = r.parameters;
        QJsonArray checks;
        for (const CheckRow& c : r.checks) {
            QJsonObject check;
            // Stored 1-based (channel 0 is 1, named Y00), with null for the module level.
            check[QStringLiteral("channel")] = c.channel == kModuleLevel
                                                   ? QJsonValue(QJsonValue::Null)
                                                   : QJsonValue(c.channel + 1);
            check[QStringLiteral("name")] = textOrNull(channelKey(c.channel));
            check[QStringLiteral("check")] = c.check;
            check[QStringLiteral("measured")] = orNull(c.measured);
            check[QStringLiteral("expected")] = orNull(c.expected);
            check[QStringLiteral("limit")] = orNull(c.limit);
            check[QStringLiteral("unit")] = c.unit;
            check[QStringLiteral("result")] = c.result;
            checks.append(check);
        }
        o[QStringLiteral("checks")] = checks;
    } else {
        QJsonObject image;
        image[QStringLiteral("name")] = r.imageName;
        image[QStringLiteral("size")] = r.imageSize;
        image[QStringLiteral("sha256")] = QString::fromLatin1(r.imageSha256);
        o[QStringLiteral("image")] = image;
        o[QStringLiteral("verified")] =
            r.verified ? QJsonValue(*r.verified) : QJsonValue(QJsonValue::Null);
    }
    return o;
}

QJsonObject daySummaryJson(const DaySummary& d) {
    QJsonObject o;
    o[QStringLiteral("day")] = d.day.toString(Qt::ISODate);
    o[QStringLiteral("runs")] = d.runs;
    o[QStringLiteral("tested")] = d.tested;
    o[QStringLiteral("passed")] = d.passed;
    o[QStringLiteral("first_pass")] = d.firstPass;
    // Null on a day with nothing tested, where no yield is written.
    o[QStringLiteral("first_pass_yield")] =
        d.tested > 0 ? QJsonValue(d.firstPassYield()) : QJsonValue(QJsonValue::Null);
    o[QStringLiteral("flashed")] = d.flashed;
    o[QStringLiteral("flash_failed")] = d.flashFailed;
    QJsonObject failures;
    for (const auto& [check, n] : d.failuresByCheck)
        failures[check] = n;
    o[QStringLiteral("failures_by_check")] = failures;
    QJsonObject outcomes;
    for (const auto& [outcome, n] : d.runsByOutcome)
        outcomes[outcome] = n;
    o[QStringLiteral("outcomes")] = outcomes;
    return o;
}

QByteArray recordsCsv(const std::vector<Record>& records) {
    QString text =
        row({QStringLiteral("id"), QStringLiteral("kind"), QStringLiteral("started"),
             QStringLiteral("ended"), QStringLiteral("station"), QStringLiteral("operator"),
             QStringLiteral("serial"), QStringLiteral("port"), QStringLiteral("identity"),
             QStringLiteral("firmware"), QStringLiteral("outcome"), QStringLiteral("exit_code"),
             QStringLiteral("failed_checks"), QStringLiteral("image"), QStringLiteral("image_size"),
             QStringLiteral("image_sha256"), QStringLiteral("verified"),
             QStringLiteral("tool_version")});
    for (const Record& r : records) {
        const bool flash = r.kind == Kind::Flash;
        // The image columns stay empty for tests; verified is "yes", "no" or empty for either
        // kind.
        text += row(
            {r.id.toString(QUuid::WithoutBraces), kindKey(r.kind), isoTime(r.started),
             isoTime(r.ended), r.station, r.operatorName, r.serial, r.port,
             r.identity ? QString::number(*r.identity) : QString(), r.firmware, r.outcome,
             QString::number(r.exitCode), failedChecksText(r), flash ? r.imageName : QString(),
             flash ? QString::number(r.imageSize) : QString(),
             flash ? QString::fromLatin1(r.imageSha256) : QString(),
             r.verified ? (*r.verified ? QStringLiteral("yes") : QStringLiteral("no")) : QString(),
             r.toolVersion});
    }
    return kUtf8Bom + text.toUtf8();
}

QByteArray summaryCsv(const std::vector<DaySummary>& days) {
    QString text = row({QStringLiteral("day"), QStringLiteral("runs"), QStringLiteral("tested"),
                        QStringLiteral("passed"), QStringLiteral("first_pass"),
                        QStringLiteral("first_pass_yield"), QStringLiteral("flashed"),
                        QStringLiteral("flash_failed"), QStringLiteral("failures_by_check")});
    for (const DaySummary& d : days) {
        QStringList failures;
        for (const auto& [check, n] : d.failuresByCheck)
            failures << QStringLiteral("%1=%2").arg(check).arg(n);
        text +=
            row({d.day.toString(Qt::ISODate), QString::number(d.runs), QString::number(d.tested),
                 QString::number(d.passed), QString::number(d.firstPass),
                 d.tested > 0 ? QString::number(d.firstPassYield(), 'f', 4) : QString(),
                 QString::number(d.flashed), QString::number(d.flashFailed),
                 failures.join(QLatin1Char(' '))});
    }
    return kUtf8Bom + text.toUtf8();
}

} // namespace k3vm5td::records
