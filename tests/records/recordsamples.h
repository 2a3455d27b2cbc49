/*
 * Builds fully filled Record values of both kinds, test and flash, for tests of the record store.
 * testRecord and flashRecord take a serial and a start time, then fill every other field with
 * fixed values. Each one derives the end time from the start time and the exit code from the
 * outcome. stationTime makes start times that carry an explicit UTC offset.
 */
#pragma once

// Records as the module test and the flash job fill them, for the store's tests.

#include "records/record.h"

#include <QJsonArray>

namespace recordtest {

using namespace k3vm5td::records;

// A moment in the station's own time zone: the offset must survive the store.
inline QDateTime stationTime(const QString& iso, int offsetSeconds = 3600) {
    // Only the parsed date and time are kept: any zone in the string is replaced by offsetSeconds,
    // so the default 3600 always gives UTC+01:00.
    const QDateTime t = QDateTime::fromString(iso, Qt::ISODate);
    return QDateTime(t.date(), t.time(), Qt::OffsetFromUTC, offsetSeconds);
}

inline Record testRecord(const QString& serial, const QDateTime& started,
                         const QString& outcome = kPass) {
    Record r;
    r.kind = Kind::Test;
    r.started = started;
    // ended is a fixed 17.34 s after started.
    r.ended = started.addMSecs(17'340);
    r.toolVersion = QStringLiteral("1.50");
    r.station = QStringLiteral("line-2");
    r.operatorName = QStringLiteral("李明");
    r.serial = serial;
    r.port = QStringLiteral("/dev/ttyUSB0");
    r.identity = 18080;
    r.firmware = QStringLiteral("1.50");
    r.outcome = outcome;
    // Only kPass gives exit code 0; any other outcome, not just kFail, gives 1.
    r.exitCode = outcome == kPass ? 0 : 1;
    r.parameters = QJsonObject{{QStringLiteral("pulses"), 2000},
                               {QStringLiteral("frequency"), 1000},
                               {QStringLiteral("tolerance_percent"), 2.0},
                               {QStringLiteral("channels"), QJsonArray{1, 2}}};
    // Only kFail turns the rate check on index 1 into a failure (950.2 instead of 999.9, status
    // kCheckFail); other outcomes keep every check passing.
    const bool failRate = outcome == kFail;
    // Checks without numbers (nullopt values, empty unit) sit beside fully numeric ones, so both
    // shapes go through the store.
    r.checks = {
        {kModuleLevel,
         QStringLiteral("firmware"),
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {},
         kCheckPass},
        {0, QStringLiteral("rate"), 1000.6, 1000.0, 20.0, QStringLiteral("Hz"), kCheckPass},
        {0, QStringLiteral("time"), 2.093, 2.09, 0.0718, QStringLiteral("s"), kCheckPass},
        {1, QStringLiteral("rate"), failRate ? 950.2 : 999.9, 1000.0, 20.0, QStringLiteral("Hz"),
         failRate ? kCheckFail : kCheckPass},
        {1,
         QStringLiteral("others_still"),
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {},
         kCheckNotJudged},
    };
    r.detail = QJsonObject{{QStringLiteral("port"), r.port},
                           {QStringLiteral("verdict"), outcome},
                           {QStringLiteral("samples"), 48}};
    return r;
}

inline Record flashRecord(const QString& serial, const QDateTime& started,
                          const QString& outcome = kFlashed) {
    Record r;
    r.kind = Kind::Flash;
    r.started = started;
    r.ended = started.addMSecs(3'212);
    r.toolVersion = QStringLiteral("1.50");
    r.station = QStringLiteral("line-2");
    r.operatorName = QStringLiteral("anna");
    r.serial = serial;
    r.port = QStringLiteral("COM12");
    r.outcome = outcome;
    // Same rule as the test record: only kFlashed gives exit code 0.
    r.exitCode = outcome == kFlashed ? 0 : 1;
    r.imageName = QStringLiteral("CAN:500K");
    r.imageSize = 12564;
    r.imageSha256 =
        QByteArrayLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    r.verified = true;
    r.detail = QJsonObject{{QStringLiteral("result"), QStringLiteral("flashed")},
                           {QStringLiteral("bytes"), 12564}};
    return r;
}

} // namespace recordtest
