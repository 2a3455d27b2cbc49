#pragma once

// k3vm5td-cli: the program's Modbus poll, confirmed writes and port mapping for scripts.
// It drives the same classes as the windows (driver, Modbus master, poll cycle) and
// has no protocol code of its own.

#include <QStringList>

namespace k3vm5td::cli {

enum ExitCode {
    kExitOk = 0,
    kExitModule = 1, // the module did not answer, answered wrongly, or did not confirm
    kExitUsage = 2,
    kExitPort = 3, // the port could not be opened, or vanished
};

// Runs one command line (without the program name); returns the exit code.
int runCli(const QStringList& args);

} // namespace k3vm5td::cli
