// The Win32 serial backend against a simulated module on COM1, cross-compiled with
// mingw-w64 and run under Wine by scripts/test-windows (or on Windows by hand).
//
//   tst_win32line.exe --port COM1 [--wine-link PATH] [--silent-port COM2] [--missing-port COM99]
//
// --port        the port the simulated module answers on
// --wine-link   under Wine: the path COM1 must be mapped to in HKLM\Software\Wine\Ports;
//               the test refuses to open a port that maps anywhere else (a real line).
//               The value alone proves little (Wine applies it when its mount manager
//               starts), so scripts/test-windows also checks where the prefix's
//               dosdevices\com1 really leads before it starts this program.
// --silent-port a port whose peer never reads, for the output time-out
// --missing-port a port name that exists nowhere

#include "harness.h"
#include "serial/win32line.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace k3vm5td;
using namespace k3vm5td::wintest;

namespace {

// Read holding registers 0..99 of slave 1, and the size of the module's reply to it.
constexpr std::array<std::uint8_t, 8> kReadRequest = {0x01, 0x03, 0x00, 0x00,
                                                      0x00, 0x64, 0x44, 0x21};
// 3 header bytes (address, function, byte count 200) + 100 registers * 2 bytes + 2 CRC bytes =
// 205.
constexpr int kReplySize = 205;
constexpr int kIdentityRegister = 98;
constexpr int kIdentityCode = 18080;
constexpr int kWriteTimeoutMs = 4000;
// Used as a deadline with GetTickCount64 in readFor and in the queue-count loops.
constexpr DWORD kReplyWaitMs = 3000; // a bound on waiting, never a measure of speed

struct Options {
    std::string port = "COM1";
    std::string wineLink;
    std::string silentPort;
    std::string missingPort = "COM99";
};

// The "\\.\" prefix opens the name as a device, which is needed for COM ports numbered above 9.
std::string deviceOf(const std::string& port) {
    return "\\\\.\\" + port;
}

// The Modbus RTU CRC-16: start at 0xFFFF and, for each byte, shift right 8 times, folding in
// 0xA001 whenever the dropped bit was 1.
std::uint16_t crc16(const std::uint8_t* p, int n) {
    std::uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

LineSettings modbusSettings() {
    LineSettings s;
    s.baudRate = 57600;
    s.byteSize = 8;
    // Parity 2 and stopBits 0 are what the DCB check below expects to find as EVENPARITY and
    // ONESTOPBIT.
    s.parity = 2; // even
    s.stopBits = 0;
    return s;
}

// Reads until want bytes are there or the bound has passed.
std::vector<std::uint8_t> readFor(Win32Line& line, int want) {
    std::vector<std::uint8_t> got;
    std::uint8_t buf[1024];
    // Short reads are normal; the loop collects until want bytes are there, the line reports an
    // error (n < 0), or the deadline passes, and may return fewer bytes than asked.
    const ULONGLONG end = ::GetTickCount64() + kReplyWaitMs;
    while (static_cast<int>(got.size()) < want && ::GetTickCount64() < end) {
        const int n = line.read(buf, sizeof buf);
        if (n < 0)
            break;
        got.insert(got.end(), buf, buf + n);
        // With nothing there, sleep 2 ms instead of spinning on reads that return at once.
        if (n == 0)
            ::Sleep(2);
    }
    return got;
}

std::string checkReply(const std::vector<std::uint8_t>& r) {
    // The size is checked first so every index below is in range.
    if (r.size() != kReplySize)
        return "reply of " + std::to_string(r.size()) + " bytes, not 205";
    if (r[0] != 0x01 || r[1] != 0x03 || r[2] != 200)
        return "reply header is not 01 03 C8";
    const std::uint16_t crc = crc16(r.data(), kReplySize - 2);
    // The CRC goes low byte first, at bytes 203 and 204.
    if (r[kReplySize - 2] != (crc & 0xFF) || r[kReplySize - 1] != (crc >> 8))
        return "reply CRC is wrong";
    // Register 98 sits at bytes 3 + 2*98 = 199 and 200, big-endian, high byte first.
    const int id = (r[3 + 2 * kIdentityRegister] << 8) | r[4 + 2 * kIdentityRegister];
    if (id != kIdentityCode)
        return "register 98 holds " + std::to_string(id);
    return {};
}

Result requestReply(Win32Line& line) {
    // Both queues are purged first so leftovers from an earlier case cannot be taken for this
    // reply.
    line.purge(true, true);
    const int w = line.write(kReadRequest.data(), 8, kWriteTimeoutMs);
    if (w != 8)
        return fail("write returned " + std::to_string(w));
    const std::string bad = checkReply(readFor(line, kReplySize));
    return bad.empty() ? pass() : fail(bad);
}

// Under Wine a COM port is whatever HKLM\Software\Wine\Ports (or dosdevices) says; make
// sure that is the simulator's link before a single byte goes out.
bool wineMappingIs(const std::string& port, const std::string& expected, std::string& actual) {
    char value[1024] = {};
    // One byte is held back from the size, so the text stays null-terminated; RRF_RT_REG_SZ makes
    // a value of any other type fail like a missing one.
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    const LSTATUS rc = ::RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Wine\\Ports", port.c_str(),
                                      RRF_RT_REG_SZ, &type, value, &size);
    if (rc != ERROR_SUCCESS) {
        actual = "(no value, " + errorText(static_cast<DWORD>(rc)) + ")";
        return false;
    }
    actual = value;
    return actual == expected;
}

// QueryDosDeviceA returns nonzero only when the name has a device mapping.
bool portDefined(const std::string& port) {
    char target[1024];
    return ::QueryDosDeviceA(port.c_str(), target, sizeof target) != 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    // Options come in pairs; a trailing argument without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            o.port = v;
        else if (k == "--wine-link")
            o.wineLink = v;
        else if (k == "--silent-port")
            o.silentPort = v;
        else if (k == "--missing-port")
            o.missingPort = v;
        else {
            std::printf("tst_win32line: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    const bool wine = underWine();
    std::printf("tst_win32line: running under %s\n", wine ? "Wine" : "Windows");
    // Under Wine no byte goes out unless --wine-link is given and the port maps to it; an empty
    // link refuses too.
    if (wine) {
        std::string actual;
        if (o.wineLink.empty() || !wineMappingIs(o.port, o.wineLink, actual)) {
            std::printf("tst_win32line: refusing to open %s: it maps to %s, not to the "
                        "simulator's link %s\n",
                        o.port.c_str(), actual.c_str(), o.wineLink.c_str());
            return 1;
        }
        // The silent port must map to the link's path with ".silent" added.
        if (!o.silentPort.empty() && !wineMappingIs(o.silentPort, o.wineLink + ".silent", actual)) {
            std::printf("tst_win32line: refusing to open %s: it maps to %s\n", o.silentPort.c_str(),
                        actual.c_str());
            return 1;
        }
    }

    // One line object is shared by the cases from "open" to "close and reopen", which rely on
    // running in this order.
    Win32Line line;
    std::vector<Case> cases = {
        {"a port that does not exist fails cleanly",
         [&]() -> Result {
             if (portDefined(o.missingPort))
                 return fail(o.missingPort + " exists here; pick another --missing-port");
             Win32Line missing;
             const LineError e = missing.open(deviceOf(o.missingPort));
             if (e != LineError::Missing)
                 return fail("open gave error " + std::to_string(static_cast<int>(e)));
             std::uint8_t b = 0;
             // Every call on a line that never opened must answer -1 or do nothing; the setDtr and
             // purge calls after it only have to return.
             if (missing.isOpen() || missing.read(&b, 1) != -1 || missing.write(&b, 1, 10) != -1 ||
                 missing.inputQueued() != -1)
                 return fail("a closed line answered as if open");
             missing.setDtr(true);
             missing.purge(true, true);
             return pass();
         }},
        {"open the simulated module's port",
         [&]() -> Result {
             const LineError e = line.open(deviceOf(o.port));
             if (e != LineError::None)
                 return fail("open gave error " + std::to_string(static_cast<int>(e)));
             return line.isOpen() ? pass() : fail("not open after a good open");
         }},
        {"57600 8E1 without flow control reaches the port",
         [&]() -> Result {
             if (!line.isOpen())
                 return fail("port not open");
             line.configure(modbusSettings());
             DCB d{};
             d.DCBlength = sizeof d;
             // The port's own state is read back through the native handle rather than trusting
             // configure.
             if (!::GetCommState(static_cast<HANDLE>(line.nativeHandle()), &d))
                 return fail("GetCommState: " + errorText(::GetLastError()));
             if (d.BaudRate != 57600 || d.ByteSize != 8 || d.StopBits != ONESTOPBIT)
                 return fail("port kept " + std::to_string(d.BaudRate) + " baud, " +
                             std::to_string(d.ByteSize) + " bits, stop bits " +
                             std::to_string(d.StopBits));
             // Any of CTS output flow, XON/XOFF either way or RTS handshake counts as flow control
             // on.
             if (d.fOutxCtsFlow || d.fOutX || d.fInX || d.fRtsControl == RTS_CONTROL_HANDSHAKE)
                 return fail("flow control is on");
             if (d.Parity == EVENPARITY)
                 return pass();
             if (wine && d.Parity == NOPARITY)
                 return pass("Wine on a pseudo-terminal drops the parity (documented outcome)");
             return fail("parity " + std::to_string(d.Parity) + ", not even");
         }},
        {"reads return what has arrived, writes carry the output time-out",
         [&]() -> Result {
             line.purge(true, true);
             std::uint8_t buf[64];
             // With the input purged, a read must come back at once with 0, which the 1/0/1/0 read
             // time-outs checked below provide.
             const int n = line.read(buf, sizeof buf);
             if (n != 0)
                 return fail("a read with nothing there returned " + std::to_string(n));
             COMMTIMEOUTS t{};
             if (!::GetCommTimeouts(static_cast<HANDLE>(line.nativeHandle()), &t))
                 return fail("GetCommTimeouts: " + errorText(::GetLastError()));
             // WriteTotalTimeoutMultiplier 0 keeps a write's time-out independent of its length.
             if (t.ReadIntervalTimeout != 1 || t.ReadTotalTimeoutMultiplier != 0 ||
                 t.ReadTotalTimeoutConstant != 1 || t.WriteTotalTimeoutMultiplier != 0)
                 return fail("time-outs are not 1/0/1/0");
             return pass();
         }},
        {"the read request gets the 205-byte reply whole",
         [&]() -> Result { return requestReply(line); }},
        {"the bytes-waiting count shows the reply before it is read",
         [&]() -> Result {
             line.purge(true, true);
             if (line.write(kReadRequest.data(), 8, kWriteTimeoutMs) != 8)
                 return fail("write failed");
             const ULONGLONG end = ::GetTickCount64() + kReplyWaitMs;
             int queued = 0;
             // The loop also stops on a negative count, so a failing line ends the wait instead of
             // spinning to the deadline.
             while ((queued = line.inputQueued()) < kReplySize && queued >= 0 &&
                    ::GetTickCount64() < end)
                 ::Sleep(2);
             if (queued != kReplySize)
                 return fail("input count " + std::to_string(queued) + ", not 205");
             if (line.outputQueued() < 0)
                 return fail("output count unknown");
             const std::string bad = checkReply(readFor(line, kReplySize));
             if (!bad.empty())
                 return fail(bad);
             // After reading the 205 bytes the input queue must be empty.
             return line.inputQueued() == 0 ? pass() : fail("bytes left after reading");
         }},
        {"purging the input drops a waiting reply",
         [&]() -> Result {
             if (line.write(kReadRequest.data(), 8, kWriteTimeoutMs) != 8)
                 return fail("write failed");
             const ULONGLONG end = ::GetTickCount64() + kReplyWaitMs;
             // Waits for the whole reply to arrive, so the purge below has something to drop.
             while (line.inputQueued() < kReplySize && ::GetTickCount64() < end)
                 ::Sleep(2);
             line.purge(true, false);
             std::uint8_t buf[256];
             const int n = line.read(buf, sizeof buf);
             return line.inputQueued() == 0 && n == 0
                        ? pass()
                        : fail("still " + std::to_string(n) + " bytes after the purge");
         }},
        {"DTR and RTS",
         [&]() -> Result {
             HANDLE h = static_cast<HANDLE>(line.nativeHandle());
             // The raw call's result tells whether the driver takes DTR at all; the setters on the
             // line are then exercised and the line must still answer a request.
             const BOOL ok = ::EscapeCommFunction(h, SETDTR);
             const DWORD err = ok ? 0 : ::GetLastError();
             line.setDtr(false);
             line.setRts(true);
             line.setRts(false);
             if (!line.isOpen() || line.lost())
                 return fail("the line did not survive DTR/RTS changes");
             const Result after = requestReply(line);
             if (after.outcome != Outcome::Pass)
                 return after;
             if (ok)
                 return pass();
             // Under Wine, ERROR_NOT_SUPPORTED is accepted only if the request after the DTR/RTS
             // changes still got its reply.
             if (wine && err == ERROR_NOT_SUPPORTED)
                 return pass("Wine on a pseudo-terminal has no DTR/RTS: ERROR_NOT_SUPPORTED "
                             "(documented outcome)");
             return fail("EscapeCommFunction(SETDTR): " + errorText(err));
         }},
        {"a second exclusive open is refused",
         [&]() -> Result {
             // The shared line is still open, so a second open of the same port must be refused
             // with Busy.
             Win32Line second;
             const LineError e = second.open(deviceOf(o.port));
             if (e == LineError::Busy)
                 return pass();
             if (wine && e == LineError::None)
                 return skip("Wine lets a second exclusive open of a serial port succeed");
             return fail("second open gave error " + std::to_string(static_cast<int>(e)));
         }},
        {"close and reopen",
         [&]() -> Result {
             line.close();
             // Close must also clear the native handle.
             if (line.isOpen() || line.nativeHandle() != nullptr)
                 return fail("still open after close");
             line.close(); // a second close does nothing
             const LineError e = line.open(deviceOf(o.port));
             if (e != LineError::None)
                 return fail("reopen gave error " + std::to_string(static_cast<int>(e)));
             // Reopening gives a new handle, so the settings are applied again before the request.
             line.configure(modbusSettings());
             return requestReply(line);
         }},
        {"a write into a full output queue ends at its time-out",
         [&]() -> Result {
             if (o.silentPort.empty())
                 return skip("no --silent-port given");
             Win32Line silent;
             const LineError e = silent.open(deviceOf(o.silentPort));
             if (e != LineError::None)
                 return fail("open gave error " + std::to_string(static_cast<int>(e)));
             silent.configure(modbusSettings());
             // Even a line that drained at 57600 baud, 11 bits a byte with parity, would move only
             // about 5236 bytes a second, so 1 MiB cannot all go within the 300 ms given; the peer
             // here never reads anyway.
             std::vector<std::uint8_t> block(1 << 20, 0x55);
             const int w = silent.write(block.data(), static_cast<int>(block.size()), 300);
             // A pass needs a partial count: neither an error nor the whole block.
             if (w < 0 || w >= static_cast<int>(block.size()))
                 return fail("write returned " + std::to_string(w));
             return pass(std::to_string(w) + " bytes went before the time-out");
         }},
    };
    // The exit status is runCases's: 0 only when no case failed.
    return runCases("tst_win32line", cases);
}
