#pragma once

// The one interface between the serial port driver and the operating system.
// Plain C++ on purpose: the Win32 backend compiles with mingw-w64 without Qt.

#include <cstdint>
#include <memory>
#include <string>

namespace k3vm5td {

// Why an open failed; only the edge (a window, the command-line tool) turns it into words.
enum class LineError {
    None,
    Missing,   // no such device
    Busy,      // held by another opener, in this process or another
    Denied,    // no access right
    Gone,      // the device vanished while open
    Replaced,  // another adapter sits where the device was (a firmware update's retry)
    NotSerial, // it exists but is no serial line: a directory, a plain file, /dev/null
    Other,
};

// Everything the driver hands to the port when it applies its line settings.
struct LineSettings {
    std::uint32_t baudRate = 9600;
    std::uint8_t byteSize = 8; // 5..8
    std::uint8_t parity = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t stopBits = 0; // 0 one, 1 one and a half, 2 two
    bool ctsFlow = false;      // RTS/CTS handshake
    bool xonXoff = false;      // XON/XOFF in both directions
    bool dtrOn = false;        // DTR state while the port is open
    std::uint16_t inQueue = 1024;
    std::uint16_t outQueue = 512;
};

class SerialLine {
public:
    virtual ~SerialLine() = default;

    // Opens the device exclusively: a second open of the same device fails with Busy.
    virtual LineError open(const std::string& device) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Results of the configuration calls are deliberately not reported: a port that
    // refuses a setting stays open with what it kept (a pty takes no parity, for one).
    virtual void configure(const LineSettings& settings) = 0;

    // Reads what has arrived, at most max bytes, without waiting more than about 1 ms.
    // Returns the count (0 when nothing came) or -1 when the read failed.
    virtual int read(std::uint8_t* buffer, int max) = 0;

    // Waits up to timeoutMs for input: 1 once something can be read (or the line has
    // failed, which the next read reports), 0 when the time ran out.
    virtual int waitReadable(int timeoutMs) = 0;
    // A descriptor that an event loop can watch for input; -1 when the backend has none,
    // and then input must be polled for.
    virtual int readHandle() const { return -1; }

    // Bytes received by the system and not yet read; -1 when unknown.
    virtual int inputQueued() = 0;
    // Bytes waiting in the system's output queue; -1 when unknown.
    virtual int outputQueued() = 0;

    // Writes count bytes, blocking until all are written or timeoutMs has passed.
    // Returns the number written (possibly fewer than count) or -1 on failure.
    virtual int write(const std::uint8_t* data, int count, int timeoutMs) = 0;

    virtual void setDtr(bool on) = 0;
    virtual void setRts(bool on) = 0;
    virtual void purge(bool input, bool output) = 0;

    // True once the device has reported that it is gone (cable pulled, pty peer closed).
    virtual bool lost() const = 0;
};

// The backend of this platform: termios on POSIX, the Win32 communications API on Windows.
std::unique_ptr<SerialLine> createPlatformLine();

} // namespace k3vm5td
