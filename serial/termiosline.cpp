#include "serial/termiosline.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace k3vm5td {

// Sets a speed that termios has no Bxxx constant for (14400, 56000); termios2.cpp.
bool setCustomSpeed(int fd, std::uint32_t baud);

namespace {

speed_t standardSpeed(std::uint32_t baud) {
    switch (baud) {
    case 110:
        return B110;
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B0;
    }
}

bool goneErrno(int e) {
    return e == EIO || e == ENXIO || e == ENODEV || e == EBADF;
}

} // namespace

TermiosLine::~TermiosLine() {
    close();
}

LineError TermiosLine::open(const std::string& device) {
    if (m_fd >= 0)
        return LineError::None;
    if (device.empty())
        return LineError::Missing;
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOTDIR:
            return LineError::Missing;
        case EBUSY:
            return LineError::Busy;
        case EACCES:
        case EPERM:
            return LineError::Denied;
        case EISDIR:
            return LineError::NotSerial;
        default:
            return LineError::Other;
        }
    }
    // Only terminals are serial lines: a stray path to a plain file must not open.
    termios probe{};
    if (::tcgetattr(fd, &probe) != 0) {
        ::close(fd);
        return LineError::NotSerial;
    }
    // A COM port is exclusive. TIOCEXCL keeps other users out but not root; the advisory
    // lock on the open file description also refuses a second open in this process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return LineError::Busy;
    }
    ::ioctl(fd, TIOCEXCL);
    m_fd = fd;
    m_lost = false;
    askLowLatency();
    return LineError::None;
}

// USB serial adapters hold received bytes back for a while to fill their packets (FTDI
// chips up to 16 ms by default), which costs every exchange that much. Their Linux drivers
// pass what they receive at once when asked for low latency. Drivers without the setting,
// and ptys, refuse the request; that is fine. The adapter's own flags come back on close,
// so that other programs find it as it was.
void TermiosLine::askLowLatency() {
#ifdef __linux__
    serial_struct s{};
    if (::ioctl(m_fd, TIOCGSERIAL, &s) != 0 || (s.flags & ASYNC_LOW_LATENCY) != 0)
        return;
    const int before = s.flags;
    s.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(m_fd, TIOCSSERIAL, &s) == 0)
        m_flagsBeforeLowLatency = before;
#endif
}

void TermiosLine::restoreLatency() {
#ifdef __linux__
    serial_struct s{};
    if (m_flagsBeforeLowLatency >= 0 && ::ioctl(m_fd, TIOCGSERIAL, &s) == 0) {
        s.flags = m_flagsBeforeLowLatency;
        ::ioctl(m_fd, TIOCSSERIAL, &s);
    }
#endif
    m_flagsBeforeLowLatency = -1;
}

void TermiosLine::close() {
    if (m_fd < 0)
        return;
    restoreLatency();
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd); // also releases the lock
    m_fd = -1;
    m_lost = false;
}

void TermiosLine::configure(const LineSettings& s) {
    if (m_fd < 0)
        return;
    termios t{};
    if (::tcgetattr(m_fd, &t) != 0)
        return;
    ::cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    switch (s.byteSize) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    default:
        t.c_cflag |= CS8;
        break;
    }
    switch (s.parity) {
    case 1:
        t.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        t.c_cflag |= PARENB;
        break;
    case 3:
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 4:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    // Parity is generated but received errors are not checked, as on the Windows port.
    t.c_iflag &= ~(INPCK | PARMRK | IGNPAR | IXON | IXOFF | IXANY);
    if (s.stopBits != 0) // termios has no 1.5 stop bits; two is the nearest
        t.c_cflag |= CSTOPB;
    if (s.ctsFlow)
        t.c_cflag |= CRTSCTS;
    if (s.xonXoff) {
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
    }
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t speed = standardSpeed(s.baudRate);
    if (speed != B0) {
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
    }
    // One call for everything: a pty drops PARENB and then may answer EINVAL, which is
    // the documented outcome there and not worth a word.
    ::tcsetattr(m_fd, TCSANOW, &t);
    if (speed == B0)
        setCustomSpeed(m_fd, s.baudRate);
    setModemLine(TIOCM_DTR, s.dtrOn);
    if (!s.ctsFlow)
        setModemLine(TIOCM_RTS, false);
}

bool TermiosLine::hungUp() {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    // Called after a read of nothing: readable-but-empty with a hang-up is the end.
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int TermiosLine::read(std::uint8_t* buffer, int max) {
    if (m_fd < 0 || max <= 0)
        return -1;
    const ssize_t n = ::read(m_fd, buffer, static_cast<size_t>(max));
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        if (goneErrno(errno))
            m_lost = true;
        return -1;
    }
    // A non-blocking raw read of nothing returns 0; so does a hung-up line.
    if (hungUp()) {
        m_lost = true;
        return -1;
    }
    return 0;
}

int TermiosLine::waitReadable(int timeoutMs) {
    if (m_fd < 0)
        return 1; // the read that follows reports it
    pollfd p{m_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (r < 0)
        return errno == EINTR ? 0 : 1;
    // A hang-up or an error also wakes the caller, whose read then finds the line lost.
    return r > 0 ? 1 : 0;
}

int TermiosLine::inputQueued() {
    int n = 0;
    if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &n) != 0)
        return -1;
    return n;
}

int TermiosLine::outputQueued() {
    int n = 0;
    if (m_fd < 0 || ::ioctl(m_fd, TIOCOUTQ, &n) != 0)
        return -1;
    return n;
}

int TermiosLine::write(const std::uint8_t* data, int count, int timeoutMs) {
    if (m_fd < 0 || count < 0)
        return -1;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int written = 0;
    while (written < count) {
        const ssize_t n = ::write(m_fd, data + written, static_cast<size_t>(count - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            if (goneErrno(errno))
                m_lost = true;
            return written > 0 ? written : -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{m_fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            m_lost = true;
            return written > 0 ? written : -1;
        }
    }
    return written;
}

void TermiosLine::setModemLine(int bit, bool on) {
    if (m_fd < 0)
        return;
    // ENOTTY on a pty, which has no modem lines; nothing to do about it.
    ::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit);
}

void TermiosLine::setDtr(bool on) {
    setModemLine(TIOCM_DTR, on);
}
void TermiosLine::setRts(bool on) {
    setModemLine(TIOCM_RTS, on);
}

void TermiosLine::purge(bool input, bool output) {
    if (m_fd < 0)
        return;
    if (input && output)
        ::tcflush(m_fd, TCIOFLUSH);
    else if (input)
        ::tcflush(m_fd, TCIFLUSH);
    else if (output)
        ::tcflush(m_fd, TCOFLUSH);
}

std::unique_ptr<SerialLine> createPlatformLine() {
    return std::make_unique<TermiosLine>();
}

} // namespace k3vm5td
