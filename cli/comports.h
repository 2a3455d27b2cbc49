#pragma once

// 'k3vm5td-cli ports' on Windows: the serial ports the system has, and which entry of the
// program's list (COM1..COM8) leads to each.

#include "serial/portmap.h"

#include <QString>

#include <array>
#include <vector>

namespace k3vm5td::cli {

// The listing for standard output: one line per port, or one JSON array.
QString systemPortsListing(const std::array<PortMapping, kPortCount>& entries,
                           const std::vector<SystemComPort>& system, bool json);

// A note for standard error when some port is reached by no entry: how to reach it
// through the port map file. Empty when every port has an entry.
QString unreachedPortsNote(const std::array<PortMapping, kPortCount>& entries,
                           const std::vector<SystemComPort>& system, const QString& mapFilePath);

} // namespace k3vm5td::cli
