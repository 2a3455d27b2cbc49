/*
 * Builds a traced driver for a device path or a COM number, then opens it with openModuleLine and
 * keeps the opened device name or the open error.
 */
#include "station/porttarget.h"

#include "modbus/modulemap.h"

namespace k3vm5td::station {

QString PortTarget::label(const std::string& opened) const {
    if (!device.isEmpty())
        return device;
    return opened.empty()
               ? QStringLiteral("COM%1").arg(com)
               : QStringLiteral("COM%1 (%2)").arg(com).arg(QString::fromStdString(opened));
}

std::unique_ptr<TVKRCommDriver> makeDriver(const PortTarget& target,
                                           const std::shared_ptr<TraceSink>& trace) {
    // The trace is named by label({}), so a COM target's frames read as "COM3", without the opened
    // device.
    auto drv = std::make_unique<TVKRCommDriver>(
        nullptr, traced(createPlatformLine(), trace, target.label({}).toStdString()));
    if (!target.device.isEmpty()) {
        const std::string device = target.device.toStdString();
        // The resolver ignores the COM number it is asked for and returns the device path every
        // time.
        drv->setPortResolver([device](int) { return device; });
    } else {
        // A target.com of 3 is set as TComPortNumber 2.
        drv->setComPort(static_cast<TComPortNumber>(target.com - 1));
    }
    // A script or a production line waits for nobody's screen: each answer is taken the
    // moment it is complete, not on the windows' timers.
    drv->setReactOnArrival(true);
    return drv;
}

ModuleLine openModulePort(const PortTarget& target, const std::shared_ptr<TraceSink>& trace) {
    ModuleLine line;
    line.driver = makeDriver(target, trace);
    line.open = module::openModuleLine(*line.driver);
    line.device = line.driver->lastDevice();
    // The open error is read only on failure; an opened line keeps LineError::None.
    if (!line.open)
        line.error = line.driver->lastOpenError();
    return line;
}

} // namespace k3vm5td::station
