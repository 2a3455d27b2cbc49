#pragma once

// One production record: what a station did to one module in one run of `test` or `flash`,
// who did it and where, and what each check measured. A value that the engines fill and
// the store writes whole; no words for a reader are made here (the edges word outcomes).

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace k3vm5td::records {

enum class Kind {
    Test,
    Flash,
};

// The stored key of a kind ("test", "flash"), and the kind of a stored key.
QString kindKey(Kind kind);
std::optional<Kind> kindFromKey(const QString& key);

// The outcome words the tool records. The column is free text, so that an outcome added
// later needs no new schema; these are the words the queries know (first-pass yield
// counts kPass).
inline const QString kPass = QStringLiteral("PASS");
inline const QString kFail = QStringLiteral("FAIL");
inline const QString kNotTested = QStringLiteral("NOT TESTED");
inline const QString kNoAnswer = QStringLiteral("NO ANSWER");
inline const QString kLineLost = QStringLiteral("LINE LOST");
inline const QString kAborted = QStringLiteral("ABORTED");
inline const QString kPortError = QStringLiteral("PORT ERROR"); // a test whose port failed
inline const QString kFlashed = QStringLiteral("FLASHED");
inline const QString kFlashFailed = QStringLiteral("FAILED");

// The result of one check, as stored.
inline const QString kCheckPass = QStringLiteral("pass");
inline const QString kCheckFail = QStringLiteral("fail");
inline const QString kCheckNotJudged = QStringLiteral("not judged");

inline constexpr int kModuleLevel = -1; // CheckRow::channel of a check of the whole module

// One check of one channel (or of the module): the measured value beside its limit.
struct CheckRow {
    int channel = kModuleLevel; // 0..7 for Y00..Y07
    QString check;              // a stable key: "rate", "time", "all_pulses", "firmware", ...
    std::optional<double> measured;
    std::optional<double> expected;
    std::optional<double> limit; // the tolerance around expected, in the same unit
    QString unit;                // "Hz", "s", "pulses", ... or empty
    QString result = kCheckNotJudged;

    bool operator==(const CheckRow&) const = default;
};

struct Record {
    QUuid id = QUuid::createUuid();
    Kind kind = Kind::Test;
    QDateTime started; // with the station's offset from UTC (QDateTime::currentDateTime())
    QDateTime ended;
    QString toolVersion;
    QString station;
    QString operatorName;
    QString serial; // empty: the module had no serial given; the port then names it
    QString port;
    std::optional<quint16> identity; // register 98, when the module answered
    QString firmware;                // "1.50", as the module reported it
    QString outcome;                 // kPass, kFail, ... kFlashed, kFlashFailed
    int exitCode = 0;

    // A test: its parameters (pulses, frequencies, tolerance, channels) and every check.
    QJsonObject parameters;
    std::vector<CheckRow> checks;

    // A flash: the image, and whether it was read back.
    QString imageName;
    qint64 imageSize = 0;
    QByteArray imageSha256; // lower-case hex, 64 characters
    std::optional<bool> verified;

    // The whole JSON object that the command printed for this module.
    QJsonObject detail;

    bool hasSerial() const { return !serial.isEmpty(); }
    // The name the module goes by in lists and file names: its serial, else its port.
    QString moduleName() const { return hasSerial() ? serial : port; }
    bool operator==(const Record&) const = default;
};

// A record's start and end as the store keeps them: ISO 8601 with milliseconds and the
// offset ("2026-03-04T09:15:02.123+01:00"), so that both the station's local time and
// the instant survive.
QString isoTime(const QDateTime& t);
QDateTime fromIsoTime(const QString& text);

} // namespace k3vm5td::records
