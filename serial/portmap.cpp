#include "serial/portmap.h"

#include "serial/configdir.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>

#ifndef _WIN32
#include <QSerialPortInfo>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#endif
#include <filesystem>

namespace k3vm5td {

namespace {

// A map file is a handful of lines; anything past this is not read.
constexpr std::size_t kMapFileLimit = 64 * 1024;

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// "COM1".."COM8" in any letter case → 0..7; anything else → -1.
int portKeyIndex(std::string_view key) {
    if (key.size() != 4)
        return -1;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(key[static_cast<size_t>(i)])) != "COM"[i])
            return -1;
    if (key[3] < '1' || key[3] > '0' + kPortCount)
        return -1;
    return key[3] - '1';
}

bool hasControlCharacter(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Names compared with their runs of digits taken as numbers: ttyUSB2 before ttyUSB10.
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            // Compare the numbers without converting them: leading zeros off, then length.
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0')
                ++si;
            while (sj + 1 < ej && b[sj] == '0')
                ++sj;
            if (ei - si != ej - sj)
                return ei - si < ej - sj;
            const int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c != 0)
                return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The detected ports in the order they take the free numbers.
std::vector<FoundPort> ordered(std::vector<FoundPort> found) {
    const auto key = [](const FoundPort& p) {
        return p.usb && !p.byId.empty() ? baseName(p.byId) : baseName(p.device);
    };
    std::stable_sort(found.begin(), found.end(), [&](const FoundPort& a, const FoundPort& b) {
        if (a.usb != b.usb)
            return a.usb;
        // Adapters with a by-id name before those without one.
        const bool ia = a.usb && !a.byId.empty(), ib = b.usb && !b.byId.empty();
        if (ia != ib)
            return ia;
        return naturalLess(key(a), key(b));
    });
    return found;
}

} // namespace

std::array<std::string, kPortCount> parsePortMap(std::string_view text, const std::string& path,
                                                 std::vector<std::string>& warnings) {
    std::array<std::string, kPortCount> devices;
    std::array<int, kPortCount> definedOn{};
    if (text.size() > kMapFileLimit) {
        warnings.push_back(path + ": only the first " + std::to_string(kMapFileLimit) +
                           " bytes are read");
        text = text.substr(0, kMapFileLimit);
    }
    int lineNo = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++lineNo;
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        const std::string where = path + ":" + std::to_string(lineNo) + ": ";
        const auto eq = line.find('=');
        const int index =
            eq == std::string_view::npos ? -1 : portKeyIndex(trim(line.substr(0, eq)));
        const std::string_view device =
            eq == std::string_view::npos ? std::string_view() : trim(line.substr(eq + 1));
        if (index < 0 || device.empty() || hasControlCharacter(device)) {
            warnings.push_back(where + "ignored, expected COM1..COM8=DEVICE");
            continue;
        }
        const auto at = static_cast<size_t>(index);
        if (definedOn[at] != 0) {
            warnings.push_back(where + "ignored, COM" + std::to_string(index + 1) +
                               " is already given on line " + std::to_string(definedOn[at]));
            continue;
        }
        // One device is one port: a second COMn for it is a slip (a copied line whose
        // device was not changed), and two numbers for one module would let two openers
        // race for it.
        const auto same = std::find(devices.begin(), devices.end(), device);
        if (same != devices.end()) {
            const auto other = static_cast<size_t>(same - devices.begin());
            warnings.push_back(where + "ignored, " + std::string(device) + " is already COM" +
                               std::to_string(other + 1) + " (line " +
                               std::to_string(definedOn[other]) + ")");
            continue;
        }
        definedOn[at] = lineNo;
        devices[at] = std::string(device);
    }
    return devices;
}

std::array<PortMapping, kPortCount> mapPorts(const PortMapInputs& in,
                                             std::vector<std::string>& warnings) {
    std::array<PortMapping, kPortCount> ports;
    std::array<std::string, kPortCount> fromFile;
    if (in.mapFileText)
        fromFile = parsePortMap(*in.mapFileText, in.mapFilePath, warnings);

    std::set<std::string> named;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (!in.environment[i].empty()) {
            ports[i].device = in.environment[i];
            ports[i].source = kSourceEnvironment;
        } else if (!fromFile[i].empty()) {
            ports[i].device = fromFile[i];
            ports[i].source = kSourceMapFile;
        } else {
            continue;
        }
        named.insert(ports[i].device);
    }

    // A named device that the system lists too gets its description and serial number.
    for (auto& p : ports)
        for (const auto& f : in.found)
            if (!p.device.empty() && (p.device == f.device || p.device == f.byId)) {
                p.description = f.description;
                p.serial = f.serial;
                break;
            }

    size_t next = 0;
    for (const auto& f : ordered(in.found)) {
        if (f.device.empty() || named.count(f.device) || (!f.byId.empty() && named.count(f.byId)))
            continue;
        while (next < ports.size() && !ports[next].device.empty())
            ++next;
        if (next == ports.size())
            break;
        ports[next] = {f.device, std::string(kSourceDetected), f.description, f.serial};
        named.insert(f.device);
    }
    for (auto& p : ports)
        if (p.device.empty())
            p.source = kSourceNone;
    return ports;
}

std::array<PortMapping, kPortCount> mapWindowsPorts(const PortMapInputs& in,
                                                    const std::vector<SystemComPort>& system,
                                                    std::vector<std::string>& warnings) {
    PortMapInputs named = in;
    named.found.clear(); // Windows numbers its ports itself: nothing is given a free number
    auto ports = mapPorts(named, warnings);
    for (size_t i = 0; i < ports.size(); ++i)
        if (ports[i].device.empty())
            ports[i] = {"\\\\.\\COM" + std::to_string(i + 1), std::string(kSourceSystem), {}, {}};
    for (auto& p : ports) {
        const int n = comNumber(p.device);
        for (const auto& s : system)
            if (n > 0 && s.number == n)
                p.description = s.friendlyName;
    }
    return ports;
}

std::vector<int> entriesLeadingTo(const std::array<PortMapping, kPortCount>& ports, int number) {
    std::vector<int> entries;
    for (size_t i = 0; i < ports.size(); ++i)
        if (number > 0 && comNumber(ports[i].device) == number)
            entries.push_back(static_cast<int>(i));
    return entries;
}

std::string portMapFilePath() {
    const std::string dir = configDirectory();
#ifdef _WIN32
    return dir.empty() ? std::string() : dir + "\\ports.conf";
#else
    return dir.empty() ? std::string() : dir + "/ports.conf";
#endif
}

PortMapInputs systemPortMapInputs() {
    PortMapInputs in;
    for (int i = 0; i < kPortCount; ++i) {
        const std::string var = "K3VM5TD_COM" + std::to_string(i + 1);
        if (const char* env = std::getenv(var.c_str()); env && *env)
            in.environment[static_cast<size_t>(i)] = env;
    }

    in.mapFilePath = portMapFilePath();
    if (!in.mapFilePath.empty()) {
        // The path is UTF-8; on Windows it must reach the wide file API as such.
        const std::u8string u8(in.mapFilePath.begin(), in.mapFilePath.end());
        std::ifstream file(std::filesystem::path(u8), std::ios::binary);
        if (file) {
            // One byte more than is parsed, so that an over-long file is reported.
            std::string text(kMapFileLimit + 1, '\0');
            file.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<size_t>(std::max<std::streamsize>(0, file.gcount())));
            in.mapFileText = std::move(text);
        }
    }

#ifndef _WIN32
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
        in.found.push_back(std::move(p));
    }
#endif
    return in;
}

#ifndef _WIN32
std::vector<SystemComPort> systemComPorts() {
    return {};
}
#endif

ResolvedPorts resolvePorts() {
    ResolvedPorts r;
#ifdef _WIN32
    r.ports = mapWindowsPorts(systemPortMapInputs(), systemComPorts(), r.warnings);
#else
    r.ports = mapPorts(systemPortMapInputs(), r.warnings);
#endif
    return r;
}

PortMapping resolvePort(int index) {
    if (index < 0 || index >= kPortCount)
        return {{}, std::string(kSourceNone), {}, {}};
    return resolvePorts().ports[static_cast<size_t>(index)];
}

std::string portDevice(int index) {
    return resolvePort(index).device;
}

#ifndef _WIN32
namespace {

namespace fs = std::filesystem;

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

DeviceAccess deviceAccess([[maybe_unused]] const std::string& device) {
    DeviceAccess a;
#ifndef _WIN32
    if (device.empty() || ::access(device.c_str(), R_OK | W_OK) == 0 || errno != EACCES)
        return a;
    a.denied = true;
    struct stat st {};
    constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
    if (::stat(device.c_str(), &st) != 0 || st.st_gid == 0 ||
        (st.st_mode & kGroupReadWrite) != kGroupReadWrite)
        return a;
    // A group entry is a few hundred bytes; one with thousands of members may need more.
    std::vector<char> buffer(16 * 1024);
    group entry{};
    group* found = nullptr;
    while (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < 1024 * 1024)
        buffer.resize(buffer.size() * 4);
    a.group = found && found->gr_name && *found->gr_name ? std::string(found->gr_name)
                                                         : std::to_string(st.st_gid);
#endif
    return a;
}

} // namespace k3vm5td
