#pragma once

// k3vm5td-cli: the program's Modbus poll, confirmed writes, firmware update and port mapping
// for scripts. It drives the same classes as the windows (driver, Modbus master, poll cycle,
// firmware update); its commands turn their values into words and exit codes.

#include <QStringList>

namespace k3vm5td::cli {

// Runs one command line (without the program name); returns the exit code.
int runCli(const QStringList& args);

} // namespace k3vm5td::cli
