#pragma once

#include <QString>
#include <QStringList>

namespace k3vm5td {

// What the command line asks of the program. The toolkit's own options (-platform NAME,
// -style NAME, -reverse, ...) are let through for it; anything else that is no option of
// ours is a usage error, found before the toolkit starts, so that a mistyped option never
// starts the program as if it had not been given.
struct ProgramOptions {
    QString tracePath;    // --trace FILE or --trace=FILE; empty without
    bool help = false;    // --help or -h
    bool version = false; // --version
    QString error;        // a usage error, in words for standard error; empty when none
};

// arguments without the program's name.
ProgramOptions parseProgramOptions(const QStringList& arguments);

// Whether arg is one of the toolkit's own options (QGuiApplication, QApplication, X11), with
// one dash or two, and whether its value follows in the next argument or after '='. Every
// windowed program of ours lets these through to the toolkit.
enum class Toolkit { No, Flag, WithValue, WithJoinedValue };
Toolkit toolkitOption(const QString& arg);

} // namespace k3vm5td
