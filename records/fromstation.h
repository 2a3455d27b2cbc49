#pragma once

// The production record of what the station library did to one module: a module test
// (station/moduletest.h) or a flash job (station/flashjob.h). The command-line tool and
// the station window both make their records here, so that a module's record says the
// same whoever ran it. Who ran it and where (stampRecord at the edge), the exit code and
// the printed detail are the caller's to add.

#include "records/record.h"
#include "station/flashjob.h"
#include "station/moduletest.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace k3vm5td::records {

// The stored key of a check ("rate", "all_pulses", ...): stable across versions, since
// the summary counts failures by it. A check this build does not know gets "check_N".
QString checkKey(station::TestCheck check);
// The unit of a check's measured value, expected value and limit ("Hz", "s", "pulses").
QString checkUnit(station::TestCheck check);

// The outcome word of a module test as records and every edge say it ("PASS", ...).
QString testOutcomeWord(station::TestOutcome outcome);

// The record of one module's test: its start and end in the station's time zone, the
// module's identity and firmware, the outcome word, the plan's parameters, and a check
// row for every check of every channel (the module's own checks, "firmware", "inputs"
// and "restored", at kModuleLevel).
Record testRecord(const station::ModuleTest& job, const station::TestPlan& plan);

// The record of one port's flash: FLASHED or FAILED, the image (its name, size and
// SHA-256 in lower-case hex), and whether it was read back and matched (nothing when no
// read-back was asked for or the port's loss cut it). started and ended in the station's
// time zone.
Record flashRecord(const station::FlashJob& job, const QString& imageName, qint64 imageSize,
                   const QByteArray& imageSha256, std::optional<bool> verified,
                   const QDateTime& started, const QDateTime& ended);

} // namespace k3vm5td::records
