// The serial ports present on a POSIX system, as Qt lists them, each with its
// /dev/serial/by-id link. Windows lists its own (comports_win32.cpp).

#include "serial/portmap.h"

#include <QSerialPortInfo>

#include <filesystem>
#include <map>

namespace k3vm5td {

std::vector<FoundPort> detectedPorts() {
    std::vector<FoundPort> found;
    namespace fs = std::filesystem;
    std::map<std::string, std::string> byIdOf; // canonical device → its by-id link
    std::error_code ec;
    for (fs::directory_iterator it("/dev/serial/by-id", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code ec2;
        const fs::path target = fs::canonical(it->path(), ec2);
        if (!ec2)
            byIdOf.emplace(target.string(), it->path().string());
    }
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        FoundPort p;
        p.device = info.systemLocation().toStdString();
        std::error_code ec2;
        const fs::path canonical = fs::canonical(p.device, ec2);
        if (const auto link = byIdOf.find(ec2 ? p.device : canonical.string());
            link != byIdOf.end())
            p.byId = link->second;
        p.description = info.description().toStdString();
        if (p.description.empty())
            p.description = info.manufacturer().toStdString();
        p.serial = info.serialNumber().toStdString();
        const QString name = info.portName();
        p.usb = info.hasVendorIdentifier() || name.startsWith(QLatin1String("ttyUSB")) ||
                name.startsWith(QLatin1String("ttyACM"));
        found.push_back(std::move(p));
    }
    return found;
}

// The system's own numbered COM ports: a POSIX system has none.
std::vector<SystemComPort> systemComPorts() {
    return {};
}

} // namespace k3vm5td
