#include "serial/win32line.h"

#include "serial/windowsapi.h"

#include "serial/comname.h"
#include "serial/dcb.h"

#include <algorithm>
#include <chrono>

namespace k3vm5td {

namespace {

static_assert(sizeof(DCB) == 28, "the DCB the driver fills is the 28-byte Win32 structure");

// Reads return what has arrived after at most about 1 ms: they end when more than 1 ms
// passes between two bytes or 1 ms in all has passed.
constexpr DWORD kReadIntervalTimeoutMs = 1;
constexpr DWORD kReadTotalTimeoutConstantMs = 1;

// The longest a single write may be given: WriteTotalTimeoutConstant 0 would mean "no
// time-out at all", so a deadline of 0 or less is turned into the shortest one.
constexpr int kMinWriteTimeoutMs = 1;

HANDLE asHandle(void* h) {
    return static_cast<HANDLE>(h);
}

// Errors that mean the device has gone away under an open handle (USB adapter pulled).
bool goneError(DWORD e) {
    return e == ERROR_BAD_COMMAND || e == ERROR_DEVICE_REMOVED || e == ERROR_INVALID_HANDLE ||
           e == ERROR_GEN_FAILURE || e == ERROR_DEV_NOT_EXIST || e == ERROR_ACCESS_DENIED;
}

} // namespace

Win32Line::~Win32Line() {
    close();
}

LineError Win32Line::open(const std::string& device) {
    if (m_handle)
        return LineError::None;
    if (device.empty())
        return LineError::Missing;
    HANDLE h =
        ::CreateFileA(windowsDevicePath(device).c_str(), GENERIC_READ | GENERIC_WRITE,
                      0 /* not shared */, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        switch (::GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_BAD_NETPATH:
            return LineError::Missing;
        // A COM port that another program holds answers "access denied"; so does a
        // folder, which is no port at all.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: {
            const DWORD attributes = ::GetFileAttributesA(device.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                return LineError::NotSerial;
            return LineError::Busy;
        }
        default:
            return LineError::Other;
        }
    }
    // Only communications devices are serial lines: a stray name of a file must not open.
    DCB probe{};
    probe.DCBlength = sizeof(DCB);
    if (!::GetCommState(h, &probe)) {
        ::CloseHandle(h);
        return LineError::NotSerial;
    }
    m_handle = h;
    m_lost = false;
    m_writeTimeoutMs = 0;
    setTimeouts(kMinWriteTimeoutMs);
    return LineError::None;
}

void Win32Line::close() {
    if (!m_handle)
        return;
    ::CloseHandle(asHandle(m_handle));
    m_handle = nullptr;
    m_lost = false;
}

bool Win32Line::setTimeouts(std::uint32_t writeTimeoutMs) {
    if (writeTimeoutMs == m_writeTimeoutMs)
        return true;
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = kReadIntervalTimeoutMs;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = kReadTotalTimeoutConstantMs;
    // The write gets a deadline rather than none: with flow control holding the line a
    // write without one would block the program for good.
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = writeTimeoutMs;
    if (!::SetCommTimeouts(asHandle(m_handle), &t))
        return false;
    m_writeTimeoutMs = writeTimeoutMs;
    return true;
}

void Win32Line::configure(const LineSettings& s) {
    if (!m_handle)
        return;
    const DcbImage img = buildDcb(s);
    DCB d{}; // every member starts at 0; only what the image gives is set
    d.DCBlength = sizeof(DCB);
    d.BaudRate = img.BaudRate;
    d.fBinary = (img.flags & kDcbBinary) ? 1 : 0;
    d.fParity = 0;
    d.fOutxCtsFlow = (img.flags & kDcbOutxCtsFlow) ? 1 : 0;
    d.fOutxDsrFlow = 0;
    d.fDtrControl = (img.flags & kDcbDtrControlEnable) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    d.fDsrSensitivity = 0;
    d.fTXContinueOnXoff = 0;
    d.fOutX = (img.flags & kDcbOutX) ? 1 : 0;
    d.fInX = (img.flags & kDcbInX) ? 1 : 0;
    d.fErrorChar = 0;
    d.fNull = 0;
    d.fRtsControl =
        (img.flags & kDcbRtsControlHandshake) ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
    d.fAbortOnError = 0;
    d.XonLim = img.XonLim;
    d.XoffLim = img.XoffLim;
    d.ByteSize = img.ByteSize;
    d.Parity = img.Parity;
    d.StopBits = img.StopBits;
    d.XonChar = img.XonChar;
    d.XoffChar = img.XoffChar;
    d.ErrorChar = img.ErrorChar;
    d.EofChar = img.EofChar;
    d.EvtChar = img.EvtChar;
    // Results not examined: a port that refuses a speed or format stays open with what
    // the system kept (Wine on a pseudo-terminal drops the parity, for one).
    ::SetCommState(asHandle(m_handle), &d);
    ::SetupComm(asHandle(m_handle), s.inQueue, s.outQueue);
}

void Win32Line::noteFailure(unsigned long error) {
    if (goneError(error))
        m_lost = true;
}

int Win32Line::read(std::uint8_t* buffer, int max) {
    if (!m_handle || buffer == nullptr || max <= 0)
        return -1;
    DWORD n = 0;
    if (!::ReadFile(asHandle(m_handle), buffer, static_cast<DWORD>(max), &n, nullptr)) {
        noteFailure(::GetLastError());
        return -1;
    }
    return static_cast<int>(std::min<DWORD>(n, static_cast<DWORD>(max)));
}

// The port is opened for plain (not overlapped) reads, which wait about 1 ms; a wait for
// input therefore looks at the system's queue every millisecond. The command-line tool
// asks Windows for 1 ms timer resolution, so that Sleep(1) is not a 15.6 ms tick.
int Win32Line::waitReadable(int timeoutMs) {
    // GetTickCount moves in steps of the system tick (15.6 ms), which would stretch every
    // wait of a few milliseconds to one tick; the steady clock counts them as asked.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const int queued = inputQueued();
        if (queued != 0)
            return 1; // bytes waiting, or a failure that the read will report
        if (std::chrono::steady_clock::now() >= deadline)
            return 0;
        ::Sleep(1);
    }
}

int Win32Line::inputQueued() {
    return queued(true);
}

int Win32Line::outputQueued() {
    return queued(false);
}

int Win32Line::queued(bool input) {
    if (!m_handle)
        return -1;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(asHandle(m_handle), &errors, &stat))
        return -1;
    return static_cast<int>(std::min<DWORD>(input ? stat.cbInQue : stat.cbOutQue, 0x7fffffff));
}

int Win32Line::write(const std::uint8_t* data, int count, int timeoutMs) {
    if (!m_handle || count < 0 || (count > 0 && data == nullptr))
        return -1;
    if (count == 0)
        return 0;
    setTimeouts(static_cast<std::uint32_t>(std::max(timeoutMs, kMinWriteTimeoutMs)));
    int written = 0;
    while (written < count) {
        const DWORD asked = static_cast<DWORD>(count - written);
        DWORD w = 0;
        if (!::WriteFile(asHandle(m_handle), data + written, asked, &w, nullptr)) {
            noteFailure(::GetLastError());
            return written > 0 ? written : -1;
        }
        written += static_cast<int>(std::min(w, asked));
        // With a total write time-out, a write that ends short has met it.
        if (w < asked)
            break;
    }
    return written;
}

// EscapeCommFunction's result is not examined: a line without modem signals (a
// pseudo-terminal under Wine answers ERROR_NOT_SUPPORTED) has nothing to raise.
void Win32Line::setDtr(bool on) {
    if (m_handle)
        ::EscapeCommFunction(asHandle(m_handle), on ? SETDTR : CLRDTR);
}

void Win32Line::setRts(bool on) {
    if (m_handle)
        ::EscapeCommFunction(asHandle(m_handle), on ? SETRTS : CLRRTS);
}

void Win32Line::purge(bool input, bool output) {
    if (!m_handle || (!input && !output))
        return;
    DWORD flags = 0;
    if (input)
        flags |= PURGE_RXABORT | PURGE_RXCLEAR;
    if (output)
        flags |= PURGE_TXABORT | PURGE_TXCLEAR;
    ::PurgeComm(asHandle(m_handle), flags);
}

std::unique_ptr<SerialLine> createPlatformLine() {
    return std::make_unique<Win32Line>();
}

} // namespace k3vm5td
