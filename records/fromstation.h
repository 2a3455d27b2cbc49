#pragma once

// The production record of what the station library did to one module: a module test
// (station/moduletest.h) or a flash job (station/flashjob.h). The command-line tool and
// the station window both make their records here, so that a module's record says the
// same whoever ran it. Who ran it and where (the station, operator, serial, port name and
// tool version) and the detail to keep beside it are the caller's to add.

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

// The exit code a record carries: the command-line tool's for the same end (0 PASS, 1 FAIL,
// 3 PORT ERROR, 5 NOT TESTED, 6 NO ANSWER, 7 LINE LOST, 8 ABORTED; for a flash 0 flashed, 1
// failed or not verified, 3 the port could not be used or vanished), whoever ran it.
int testExitCode(station::TestOutcome outcome);
int flashExitCode(station::FlashEnd end);

// The record of one module's test: its start and end in the station's time zone, the
// module's identity and firmware, the outcome word, the plan's parameters, and a check
// row for every check of every channel (the module's own checks, "firmware", "inputs"
// and "restored", at kModuleLevel). A module's own checks: "firmware" (unit "version": the
// version register, 150 for 1.50), "inputs" (unit "mask", bit 0 is X00), "restored".
Record testRecord(const station::ModuleTest& job, const station::TestPlan& plan);

// The record of one port's flash: FLASHED or FAILED, the image (its name, size and
// SHA-256 in lower-case hex), and whether it was read back and matched (nothing when no
// read-back was asked for or the port's loss cut it). started and ended in the station's
// time zone.
Record flashRecord(const station::FlashJob& job, const QString& imageName, qint64 imageSize,
                   const QByteArray& imageSha256, std::optional<bool> verified,
                   const QDateTime& started, const QDateTime& ended);

} // namespace k3vm5td::records
