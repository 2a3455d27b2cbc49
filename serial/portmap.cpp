/*
 * Builds the table of the device each COM number opens. Each entry takes the device named in the
 * environment, or else the one named in the map file. The free numbers then go, lowest first, to
 * detected ports that are not yet named: USB adapters with a by-id link come first, then other
 * adapters, then the rest, each group in natural name order. On Windows the unnamed entries
 * instead become the system's own \\.\COMn with its friendly name. resolvePorts rereads every
 * input on each call.
 */
#include "serial/portmap.h"

#include "serial/portmaptext.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>

namespace k3vm5td {

using portmaptext::baseName;

namespace {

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
            // Leading zeros are skipped, but one digit always stays, so "007" and "7" compare
            // equal and the scan moves on.
            while (si + 1 < ei && a[si] == '0')
                ++si;
            while (sj + 1 < ej && b[sj] == '0')
                ++sj;
            // A longer run of significant digits is the larger number, so ttyUSB10 (two digits)
            // sorts after ttyUSB9.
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
    // When one name is a prefix of the other, the one with fewer characters left sorts first;
    // equal remainders give false.
    return a.size() - i < b.size() - j;
}

// The detected ports in the order they take the free numbers.
std::vector<FoundPort> ordered(std::vector<FoundPort> found) {
    const auto key = [](const FoundPort& p) {
        // USB adapters sort by their by-id link name when they have one, and other ports sort by
        // their device name.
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

std::array<PortMapping, kPortCount> mapPorts(const PortMapInputs& in,
                                             std::vector<PortMapWarning>& warnings) {
    std::array<PortMapping, kPortCount> ports;
    std::array<std::string, kPortCount> fromFile;
    if (in.mapFileText)
        fromFile = parsePortMap(*in.mapFileText, in.mapFilePath, warnings);

    std::set<std::string> named;
    for (size_t i = 0; i < ports.size(); ++i) {
        // The environment wins over the map file for the same number. An entry with neither is
        // left empty for the detected ports.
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
        // A detected port is skipped when its device or its by-id link is already named, or when
        // its device has already been given a number.
        if (f.device.empty() || named.count(f.device) || (!f.byId.empty() && named.count(f.byId)))
            continue;
        // next only advances: with COM1 and COM3 named, detected ports take COM2, then COM4 onward
        // until the table is full.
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
                                                    std::vector<PortMapWarning>& warnings) {
    PortMapInputs named = in;
    named.found.clear(); // Windows numbers its ports itself: nothing is given a free number
    auto ports = mapPorts(named, warnings);
    // Example: with nothing named for index 2, that entry becomes \\.\COM3 with the source system.
    for (size_t i = 0; i < ports.size(); ++i)
        if (ports[i].device.empty())
            ports[i] = {"\\\\.\\COM" + std::to_string(i + 1), std::string(kSourceSystem), {}, {}};
    for (auto& p : ports) {
        // Any entry that names a system COM port takes that port's friendly name, whichever source
        // named it; other entries keep their description.
        const int n = comNumber(p.device);
        for (const auto& s : system)
            if (n > 0 && s.number == n)
                p.description = s.friendlyName;
    }
    return ports;
}

// Collects the index of each entry whose device is the given COM number, in index order. A number
// of zero or less gives none.
std::vector<int> entriesLeadingTo(const std::array<PortMapping, kPortCount>& ports, int number) {
    std::vector<int> entries;
    for (size_t i = 0; i < ports.size(); ++i)
        if (number > 0 && comNumber(ports[i].device) == number)
            entries.push_back(static_cast<int>(i));
    return entries;
}

PortMapInputs systemPortMapInputs() {
    PortMapInputs in;
    for (int i = 0; i < kPortCount; ++i) {
        const std::string var = "K3VM5TD_COM" + std::to_string(i + 1);
        if (const char* env = std::getenv(var.c_str()); env && *env)
            in.environment[static_cast<size_t>(i)] = env;
    }
    in.mapFilePath = portMapFilePath();
    in.mapFileText = readPortMapFile(in.mapFilePath);
#ifndef _WIN32
    // Ports are detected here only on POSIX systems; on Windows found stays empty.
    in.found = detectedPorts();
#endif
    return in;
}

ResolvedPorts resolvePorts() {
    ResolvedPorts r;
#ifdef _WIN32
    r.ports = mapWindowsPorts(systemPortMapInputs(), systemComPorts(), r.warnings);
#else
    r.ports = mapPorts(systemPortMapInputs(), r.warnings);
#endif
    return r;
}

// An index outside the table maps to nothing, with the source none, and the system is not read.
PortMapping resolvePort(int index) {
    if (index < 0 || index >= kPortCount)
        return {{}, std::string(kSourceNone), {}, {}};
    return resolvePorts().ports[static_cast<size_t>(index)];
}

std::string portDevice(int index) {
    return resolvePort(index).device;
}

} // namespace k3vm5td
