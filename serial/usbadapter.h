#pragma once

// The USB adapter behind a serial device, and the name under which it stays the same
// device, as sysfs and udev's /dev/serial links tell them (Linux).

#include <optional>
#include <string>

namespace k3vm5td {

// A USB serial adapter as sysfs describes it: what tells one adapter from another.
struct UsbAdapter {
    std::string vendor;  // idVendor, four hex digits
    std::string product; // idProduct
    std::string serial;  // empty when the adapter reports none
    std::string usbPath; // its interface on the bus, e.g. "1-1.2:1.0": the physical port
    bool operator==(const UsbAdapter&) const = default;
};

// The USB adapter behind a device (a path or a link to it), or nothing for a device that
// is not one (an on-board port, a pseudo-terminal), that is gone, and on Windows. sysDir is
// where sysfs is mounted; tests give a tree of their own.
std::optional<UsbAdapter> usbAdapterOf(const std::string& device,
                                       const std::string& sysDir = "/sys");

// The name under which a device stays the same device while an update retries: the
// kernel hands /dev/ttyUSBn to whichever adapter comes next once one drops out, and
// /dev/serial/by-id names are unique only for adapters with a serial number (CH340s and
// many PL2303 and CP210x clones share one name, which udev points at whichever came
// last). So a USB adapter is held by its by-id link only when that name carries a serial
// number that no other adapter present shares, and otherwise by the physical USB port it
// sits in, its /dev/serial/by-path link. A device with neither link, and every device on
// Windows, comes back as it is. devDir and sysDir are for tests.
std::string stableDevicePath(const std::string& device, const std::string& devDir = "/dev",
                             const std::string& sysDir = "/sys");

} // namespace k3vm5td
