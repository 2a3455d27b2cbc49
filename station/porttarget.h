#pragma once

// Where a job talks to a module: a device path, or COMn through the program's port map;
// and the driver it talks through, opened once in one place for every job.

#include "serial/VKR_ComDrv.h"
#include "serial/tracingline.h"

#include <QString>

#include <memory>
#include <string>

namespace k3vm5td::station {

struct PortTarget {
    QString device; // set for a device path
    int com = 1;    // COM1..COM8 otherwise

    // The port's name: the device, or "COM3", or "COM3 (/dev/ttyUSB0)" once opened.
    QString label(const std::string& opened) const;
};

// A driver on this platform's line, traced into trace when it is set, that takes input the
// moment it arrives. A device target's device is what every COMn of it opens; a COMn
// target is chosen on the driver. Its frames in the trace carry the target's name.
std::unique_ptr<TVKRCommDriver> makeDriver(const PortTarget& target,
                                           const std::shared_ptr<TraceSink>& trace);

// A driver opened on the target at the module's line settings.
struct ModuleLine {
    std::unique_ptr<TVKRCommDriver> driver;
    bool open = false;
    LineError error = LineError::None; // why it did not open
    std::string device;                // what it was opened as
};
ModuleLine openModulePort(const PortTarget& target, const std::shared_ptr<TraceSink>& trace);

} // namespace k3vm5td::station
