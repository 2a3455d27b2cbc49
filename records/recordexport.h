#pragma once

// Records as data for other programs: JSON objects and CSV that a spreadsheet opens as it
// stands (UTF-8 with a byte order mark, a header row, ISO 8601 times, CRLF line ends).

#include "records/recordstore.h"

#include <QByteArray>
#include <QJsonObject>

#include <vector>

namespace k3vm5td::records {

// One record with its checks; "serial" is null for a module without a serial.
QJsonObject recordJson(const Record& record);
QJsonObject daySummaryJson(const DaySummary& day);

// The whole CSV file, BOM first.
QByteArray recordsCsv(const std::vector<Record>& records);
QByteArray summaryCsv(const std::vector<DaySummary>& days);

// One CSV field: quoted when it holds a separator (',' or ';', which some locales'
// spreadsheets split on), a quote or a line end. Text that a spreadsheet would take for a
// formula (starting with '=', '+', '-', '@', a tab or CR) gets a leading apostrophe:
// a serial is untrusted, and opening the file must not run it.
QString csvField(const QString& text);

// The failed checks of a record in one field: "Y01:rate Y03:time firmware".
QString failedChecksText(const Record& record);

} // namespace k3vm5td::records
