#pragma once

// The file of one module's report: SERIAL_YYYYMMDD-HHMMSS_OUTCOME.html (the port's name
// when the module has no serial), in the station's local time of the start. The serial is
// untrusted text: the name keeps letters, digits, '-' and '_' of it, so that it is one
// file name on Windows and Linux alike (no separator, no reserved device name, no
// trailing dot, no leading dot). A report never overwrites another: the file is created
// exclusively, with "-2", "-3", ... before ".html" when the name is taken.

#include "records/record.h"

#include <QFile>
#include <QString>

#include <memory>

namespace k3vm5td::records {

inline constexpr int kReportNamePartMax = 64; // characters of the serial or port in a name

// attempt 1 is the plain name; attempt n > 1 carries "-n".
QString reportFileName(const Record& record, int attempt = 1);

// A new file for the record's report in dir, open for writing; nothing with why set (the
// system's error) when none can be created.
struct CreatedReport {
    std::unique_ptr<QFile> file;
    QFileDevice::FileError error = QFileDevice::NoError;
    QString detail; // the system's words
};
CreatedReport createReportFile(const QString& dir, const Record& record);

} // namespace k3vm5td::records
