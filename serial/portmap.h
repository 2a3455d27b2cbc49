#pragma once

// What COM1..COM8 mean on this machine. The mapping is here (portmap.cpp); the map file
// is read in portmapfile.cpp, the ports present are listed in comports_posix.cpp and
// comports_win32.cpp. This header also brings the USB identity of a device
// (usbadapter.h) and whether this user may open it (deviceaccess.h).
//
// On Windows each COMn is the system's own COMn unless K3VM5TD_COM<n> in the environment or
// the port map file, %APPDATA%\k3vm5td\ports.conf, names another port (COM1=COM12), so
// that an entry of the list reaches an adapter above COM8. Elsewhere each COMn is decided
// afresh on every call, in this order:
//   1. K3VM5TD_COM<n> in the environment (tests, demo, scripts);
//   2. the per-user port map file, portMapFilePath(): lines "COMn=DEVICE"; blank lines and
//      lines starting with '#' or ';' are skipped, malformed lines are ignored with a
//      warning (resolvePorts() returns them for the caller to show); the program never
//      writes this file;
//   3. the serial ports present: USB and ACM adapters first, ordered by their
//      /dev/serial/by-id name, then on-board ports, ordered by device name. They fill, in
//      that order, the COMn that 1 and 2 leave free; a device already named by 1 or 2 is
//      not given a second number.
// A COMn that none of them fills maps to nothing, and opening it fails.

#include "serial/comname.h"
#include "serial/deviceaccess.h"
#include "serial/usbadapter.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k3vm5td {

inline constexpr int kPortCount = 8;

// PortMapping::source: where a mapping came from.
inline constexpr std::string_view kSourceEnvironment = "environment";
inline constexpr std::string_view kSourceMapFile = "map file";
inline constexpr std::string_view kSourceDetected = "detected";
inline constexpr std::string_view kSourceSystem = "system"; // Windows: the system's COMn
inline constexpr std::string_view kSourceNone = "none";     // maps to nothing

struct PortMapping {
    std::string device;      // what to open; empty when the port maps to nothing
    std::string source;      // one of the kSource words above
    std::string description; // what the system says of the device, if anything
    std::string serial;      // its serial number, if the system gives one
};

// A serial port as the system reports it.
struct FoundPort {
    std::string device; // e.g. /dev/ttyUSB0
    std::string byId;   // its /dev/serial/by-id link, empty when it has none
    std::string description;
    std::string serial;
    bool usb = false; // a USB or ACM adapter rather than an on-board port
};

// Everything the mapping depends on, gathered once per call so that it can be replaced
// in tests.
struct PortMapInputs {
    std::array<std::string, kPortCount> environment; // K3VM5TD_COM1..8; empty when unset
    std::string mapFilePath;                         // for messages
    std::optional<std::string> mapFileText;          // nullopt when there is no file
    std::vector<FoundPort> found;                    // in the order the system lists them
};

// A map file is a handful of lines; anything past this many bytes is not read.
inline constexpr std::size_t kMapFileLimit = 64 * 1024;

// What was wrong with the map file: a line that was ignored, or a file too long to read
// whole. The CLI and the window each put it into words of their own.
struct PortMapWarning {
    enum class Kind {
        TooLong,        // only the first kMapFileLimit bytes are read
        Malformed,      // not COM1..COM8=DEVICE
        PortRepeated,   // its COMn was already given, on earlierLine
        DeviceRepeated, // its device already is COM<port + 1>, given on earlierLine
    };
    Kind kind = Kind::Malformed;
    std::string path;    // the map file
    int line = 0;        // the ignored line, from 1; 0 for TooLong
    int port = -1;       // PortRepeated, DeviceRepeated: the earlier line's COMn, 0 for COM1
    int earlierLine = 0; // PortRepeated, DeviceRepeated
    std::string device;  // DeviceRepeated: the device named twice
};

// The devices a port map file names, COM1..COM8 (empty where it names none). Every line
// that is ignored adds a warning.
std::array<std::string, kPortCount> parsePortMap(std::string_view text, const std::string& path,
                                                 std::vector<PortMapWarning>& warnings);

// The mapping of all eight ports from the given inputs.
std::array<PortMapping, kPortCount> mapPorts(const PortMapInputs& in,
                                             std::vector<PortMapWarning>& warnings);

// Where the port map file lives: configDirectory()/ports.conf, that is
// $XDG_CONFIG_HOME/k3vm5td/ports.conf or ~/.config/k3vm5td/ports.conf, beside the settings
// file, and %APPDATA%\k3vm5td\ports.conf on Windows; empty when no such directory is known.
std::string portMapFilePath();

// The start of the map file at path, as much as parsePortMap() reads and one byte more so
// that an over-long file is reported; nothing when there is no such file or it cannot be
// read.
std::optional<std::string> readPortMapFile(const std::string& path);

#ifndef _WIN32
// The serial ports present, in the order the system lists them. Windows numbers its own
// ports instead: systemComPorts().
std::vector<FoundPort> detectedPorts();
#endif

// A serial port that Windows has (listed under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM).
struct SystemComPort {
    int number = 0;           // 12 for COM12
    std::string name;         // "COM12", as Windows lists it
    std::string friendlyName; // the Device Manager's name, e.g. "USB-SERIAL CH340 (COM12)";
                              // empty when Windows has none
};

// The ports Windows has now, by number, with their friendly names; empty elsewhere.
std::vector<SystemComPort> systemComPorts();

// The Windows mapping of all eight ports from the given inputs: a COMn that the environment
// or the map file names leads where they say, every other COMn to the system's own COMn.
// A port that leads to one of the system's ports gets its friendly name as description.
std::array<PortMapping, kPortCount> mapWindowsPorts(const PortMapInputs& in,
                                                    const std::vector<SystemComPort>& system,
                                                    std::vector<PortMapWarning>& warnings);

// The entries of the list (0 for COM1 .. 7 for COM8) that lead to the system's COM<number>.
std::vector<int> entriesLeadingTo(const std::array<PortMapping, kPortCount>& ports, int number);

// The inputs of this machine: the environment, the map file, the enumerated ports (the
// last only on Linux).
PortMapInputs systemPortMapInputs();

// All eight ports as this machine maps them now, and what was wrong with the map file.
struct ResolvedPorts {
    std::array<PortMapping, kPortCount> ports;
    std::vector<PortMapWarning> warnings; // one per ignored line of the map file
};
ResolvedPorts resolvePorts();

// The mapping of port index 0 (COM1) to 7 (COM8), taken afresh on every call; the map
// file's warnings are left to resolvePorts(). An index outside 0..7 maps to nothing.
PortMapping resolvePort(int index);

// Just the device of resolvePort(), the driver's default resolver.
std::string portDevice(int index);

} // namespace k3vm5td
