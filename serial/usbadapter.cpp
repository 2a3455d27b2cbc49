// The USB identity of a serial device, and the name that keeps it, from sysfs and the
// links udev makes under /dev/serial. Windows has neither: there a device has no adapter
// and keeps its own name.

#include "serial/usbadapter.h"

#include "serial/portmaptext.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace k3vm5td {

#ifndef _WIN32
namespace {

namespace fs = std::filesystem;
using portmaptext::baseName;
using portmaptext::trim;

// One sysfs attribute: a short line. Nothing when it cannot be read.
std::optional<std::string> sysAttribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(256, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    return std::string(trim(text.substr(0, text.find('\n'))));
}

// The link in dir whose target is the device, or empty.
std::string linkTo(const fs::path& dir, const fs::path& canonicalDevice) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (fs::canonical(it->path(), ec2) == canonicalDevice && !ec2)
            return it->path().string();
    }
    return {};
}

// How udev writes a serial number into a by-id name: characters outside its list
// become '_'.
std::string udevSafe(std::string_view text) {
    std::string out;
    for (const char c : text)
        out += std::isalnum(static_cast<unsigned char>(c)) ||
                       std::string_view("#+-.:=@_").find(c) != std::string_view::npos
                   ? c
                   : '_';
    return out;
}

// The USB device part of an interface path: "1-1.2" of "1-1.2:1.0".
std::string usbDeviceOf(const std::string& usbPath) {
    return usbPath.substr(0, usbPath.find(':'));
}

// The adapter behind a tty, by its name (ttyUSB0). sysfs links each tty to the device it
// hangs off: for a USB adapter a directory inside the USB interface (ttyUSBn) or the
// interface itself (ttyACMn). The interface is the directory with bInterfaceNumber, the
// USB device its parent.
std::optional<UsbAdapter> adapterOfTty(const std::string& name, const fs::path& sysDir) {
    std::error_code ec;
    fs::path at = fs::canonical(sysDir / "class" / "tty" / name / "device", ec);
    if (name.empty() || ec)
        return std::nullopt;
    constexpr int kMaxDepth = 4;
    for (int depth = 0; depth < kMaxDepth && at.has_relative_path();
         ++depth, at = at.parent_path()) {
        if (!fs::exists(at / "bInterfaceNumber", ec))
            continue;
        const auto vendor = sysAttribute(at.parent_path() / "idVendor");
        const auto product = sysAttribute(at.parent_path() / "idProduct");
        if (!vendor || !product)
            return std::nullopt;
        UsbAdapter a;
        a.vendor = *vendor;
        a.product = *product;
        a.serial = sysAttribute(at.parent_path() / "serial").value_or(std::string());
        a.usbPath = at.filename().string();
        return a;
    }
    return std::nullopt;
}

} // namespace
#endif

std::optional<UsbAdapter> usbAdapterOf([[maybe_unused]] const std::string& device,
                                       [[maybe_unused]] const std::string& sysDir) {
#ifdef _WIN32
    return std::nullopt;
#else
    std::error_code ec;
    const fs::path tty = fs::canonical(device, ec);
    if (device.empty() || ec)
        return std::nullopt;
    return adapterOfTty(tty.filename().string(), sysDir);
#endif
}

std::string stableDevicePath(const std::string& device, [[maybe_unused]] const std::string& devDir,
                             [[maybe_unused]] const std::string& sysDir) {
#ifdef _WIN32
    return device;
#else
    std::error_code ec;
    const fs::path canonical = fs::canonical(device, ec);
    if (device.empty() || ec)
        return device;
    const fs::path serialDir = fs::path(devDir) / "serial";
    const std::optional<UsbAdapter> adapter = usbAdapterOf(canonical.string(), sysDir);
    if (adapter && !adapter->serial.empty()) {
        const std::string byId = linkTo(serialDir / "by-id", canonical);
        bool shared = false;
        for (fs::directory_iterator it(fs::path(sysDir) / "class" / "tty", ec), end;
             !ec && it != end && !shared; it.increment(ec)) {
            const auto other = adapterOfTty(it->path().filename().string(), sysDir);
            shared = other && other->serial == adapter->serial &&
                     usbDeviceOf(other->usbPath) != usbDeviceOf(adapter->usbPath);
        }
        if (!byId.empty() && !shared &&
            baseName(byId).find(udevSafe(adapter->serial)) != std::string::npos)
            return byId;
    }
    const std::string byPath = linkTo(serialDir / "by-path", canonical);
    return byPath.empty() ? device : byPath;
#endif
}

} // namespace k3vm5td
