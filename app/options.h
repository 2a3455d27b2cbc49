#pragma once

#include <QString>
#include <QStringList>

namespace k3vm5td {

// What the command line asks of the program beyond --version and the toolkit's own options,
// which are left alone.
struct ProgramOptions {
    QString tracePath; // --trace FILE or --trace=FILE; empty without
    QString error;     // a usage error, in words for standard error; empty when none
};

// arguments without the program's name.
ProgramOptions parseProgramOptions(const QStringList& arguments);

} // namespace k3vm5td
