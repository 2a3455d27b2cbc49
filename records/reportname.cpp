#include "records/reportname.h"

#include <QDir>

namespace k3vm5td::records {

namespace {

// Tries past this many taken names give up: something else is wrong with the folder.
constexpr int kMaxAttempts = 1000;

// Only what every file system takes: letters and digits of any script, '-' and '_'.
QString safePart(const QString& text) {
    QString out;
    for (const QChar c : text) {
        if (out.size() >= kReportNamePartMax)
            break;
        if (c.isLetterOrNumber() && !c.isSurrogate())
            out += c;
        else if (c == QLatin1Char('-') || c == QLatin1Char('_'))
            out += c;
        else
            out += QLatin1Char('_');
    }
    // Windows' device names stay devices whatever follows a dot; no dot is left here, but
    // a bare "CON" as the whole part is kept away all the same.
    static const QStringList reserved = [] {
        QStringList names{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                          QStringLiteral("NUL")};
        for (int i = 0; i <= 9; ++i)
            names << QStringLiteral("COM%1").arg(i) << QStringLiteral("LPT%1").arg(i);
        return names;
    }();
    if (reserved.contains(out.toUpper()))
        out += QLatin1Char('_');
    return out;
}

// The port's own name: "ttyUSB0" for /dev/ttyUSB0, "COM12" for \\.\COM12.
QString portName(const QString& port) {
    QString p = port;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QString reportFileName(const Record& r, int attempt) {
    QString module = safePart(r.hasSerial() ? r.serial : portName(r.port));
    if (module.isEmpty())
        module = QStringLiteral("module");
    const QDateTime local = r.started.isValid() ? r.started : QDateTime::currentDateTime();
    const QString when = local.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString outcome = r.outcome.trimmed();
    outcome.replace(QLatin1Char(' '), QLatin1Char('-')); // "NOT TESTED" as NOT-TESTED
    outcome = safePart(outcome);
    if (outcome.isEmpty())
        outcome = QStringLiteral("UNKNOWN");
    const QString suffix = attempt > 1 ? QStringLiteral("-%1").arg(attempt) : QString();
    return QStringLiteral("%1_%2_%3%4.html").arg(module, when, outcome, suffix);
}

CreatedReport createReportFile(const QString& dir, const Record& record) {
    CreatedReport created;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        auto file = std::make_unique<QFile>(QDir(dir).filePath(reportFileName(record, attempt)));
        // NewOnly: the system creates it or fails; no file of another run is touched.
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            created.file = std::move(file);
            created.error = QFileDevice::NoError;
            return created;
        }
        created.error = file->error();
        created.detail = file->errorString();
        if (!file->exists())
            break; // not a name that was taken: the folder refuses
    }
    return created;
}

} // namespace k3vm5td::records
