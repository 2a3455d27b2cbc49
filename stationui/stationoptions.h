#pragma once

// The test station's command line: checked whole before any window opens, so that a
// mistyped option is refused (exit 2) instead of starting a station that tests something
// else. The toolkit's own options (-platform NAME, -style NAME, ...) are let through.

#include <QString>
#include <QStringList>

#include <optional>

namespace k3vm5td::stationui {

struct StationOptions {
    QString profilePath;            // --profile FILE; empty: the last one used, or none
    QStringList ports;              // --port DEV, once per slot, in slot order
    QString reportDir;              // --report-dir DIR
    std::optional<QString> db;      // --db URL, as given (checked when the store is chosen)
    std::optional<QString> station; // --station NAME
    bool yes = false;               // --yes: no confirmation before the first start
    bool help = false;
    bool version = false;
    QString error; // a usage error in words for standard error; empty when none
};

// arguments without the program's name.
StationOptions parseStationOptions(const QStringList& arguments);

// What --help prints.
QString stationHelpText();

} // namespace k3vm5td::stationui
