// k3vm5td-sim: the simulated module on a pseudo-terminal. This file is the line side:
// the pty, the clock, pacing the answers out, the files; the module itself is SimModule.

#include "sim/module.h"
#include "sim/options.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

using namespace k3vm5td::sim;

namespace {

constexpr Nanos kWriteRetry = 1ms;
constexpr std::size_t kMaxQueuedBytes = 1 << 20;

struct Clock {
    timespec origin{};
    Clock() { ::clock_gettime(CLOCK_MONOTONIC, &origin); }
    Nanos now() const {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return Nanos{(std::int64_t{t.tv_sec} - origin.tv_sec) * 1'000'000'000 +
                     (t.tv_nsec - origin.tv_nsec)};
    }
    timespec absolute(Nanos since) const {
        const std::int64_t ns = origin.tv_nsec + since.count();
        timespec t{};
        t.tv_sec = origin.tv_sec + static_cast<time_t>(ns / 1'000'000'000);
        t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        if (t.tv_nsec < 0) {
            t.tv_nsec += 1'000'000'000;
            t.tv_sec -= 1;
        }
        return t;
    }
};

std::uint32_t baudOf(speed_t s) {
    switch (s) {
    case B1200:
        return 1200;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    case B460800:
        return 460800;
    case B921600:
        return 921600;
    default:
        return 0; // unknown or B0: the default speed
    }
}

// Answers waiting to go out, byte by byte at their due times.
class Writer {
public:
    void add(Answer a) {
        if (a.bytes.empty())
            return;
        if (m_queued + a.bytes.size() > kMaxQueuedBytes)
            return; // a client that never reads: drop rather than grow
        m_queued += a.bytes.size();
        m_answers.push_back(std::move(a));
    }
    void clear() {
        m_answers.clear();
        m_next = 0;
        m_queued = 0;
        m_retryAt.reset();
    }
    bool empty() const { return m_answers.empty(); }

    // Writes every byte that is due at now. Returns false when the line refuses them.
    bool flush(int fd, Nanos now) {
        m_retryAt.reset();
        while (!m_answers.empty()) {
            Answer& a = m_answers.front();
            std::size_t due = m_next;
            while (due < a.bytes.size() &&
                   a.start + a.charTime * static_cast<std::int64_t>(due + 1) <= now)
                ++due;
            if (due > m_next) {
                const ssize_t n = ::write(fd, a.bytes.data() + m_next, due - m_next);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR) {
                        m_retryAt = now + kWriteRetry;
                        return true;
                    }
                    return false;
                }
                m_next += static_cast<std::size_t>(n);
                m_queued -= static_cast<std::size_t>(n);
                if (m_next < due) {
                    m_retryAt = now + kWriteRetry;
                    return true;
                }
            }
            if (m_next < a.bytes.size())
                return true; // the rest is not due yet
            m_answers.pop_front();
            m_next = 0;
        }
        return true;
    }

    std::optional<Nanos> nextDue() const {
        if (m_retryAt)
            return m_retryAt;
        if (m_answers.empty())
            return std::nullopt;
        const Answer& a = m_answers.front();
        return a.start + a.charTime * static_cast<std::int64_t>(m_next + 1);
    }

private:
    std::deque<Answer> m_answers;
    std::size_t m_next = 0; // next byte of the front answer
    std::size_t m_queued = 0;
    std::optional<Nanos> m_retryAt;
};

class FrameLog {
public:
    bool open(const std::string& path) {
        m_file = std::fopen(path.c_str(), "w");
        return m_file != nullptr;
    }
    ~FrameLog() {
        if (m_file)
            std::fclose(m_file);
    }
    void write(const std::vector<FrameRecord>& records) {
        if (!m_file)
            return;
        for (const FrameRecord& r : records) {
            std::string hex;
            static const char digits[] = "0123456789ABCDEF";
            for (std::size_t i = 0; i < r.bytes.size(); ++i) {
                if (i)
                    hex += ' ';
                hex += digits[r.bytes[i] >> 4];
                hex += digits[r.bytes[i] & 15];
            }
            std::fprintf(m_file, "{\"t_us\":%lld,\"dir\":\"%s\",\"mode\":\"%s\",\"hex\":\"%s\"",
                         static_cast<long long>(r.time.count() / 1000), r.sent ? "tx" : "rx",
                         modeName(r.mode), hex.c_str());
            if (!r.note.empty())
                std::fprintf(m_file, ",\"note\":\"%s\"", r.note.c_str()); // our own words
            std::fputs("}\n", m_file);
        }
        if (!records.empty())
            std::fflush(m_file);
    }

private:
    std::FILE* m_file = nullptr;
};

// PATH -> device, replacing a stale symlink atomically; anything else at PATH is left alone.
bool makeLink(const std::string& path, const std::string& target, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = path + " exists and is not a symlink";
        return false;
    }
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Removes PATH only while it still points at our device: a newer simulator may own it now.
void removeLink(const std::string& path, const std::string& target) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == target)
        ::unlink(path.c_str());
}

// Drops what the last client left unread in the slave's input queue, so that the next one
// does not read an old answer first. The master cannot flush that queue itself.
void flushSlave(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::tcflush(fd, TCIOFLUSH);
        ::close(fd);
    }
}

bool writeState(const std::string& path, SimModule& sim, Nanos now) {
    std::ofstream out(path, std::ios::trunc);
    const auto& regs = sim.registers().snapshot(now);
    out << "{\"mode\":\"" << modeName(sim.mode())
        << "\",\"program\":" << (sim.programRuns() ? "true" : "false")
        << ",\"requests\":" << sim.requests() << ",\"registers\":[";
    for (std::size_t i = 0; i < regs.size(); ++i)
        out << (i ? "," : "") << regs[i];
    out << "]}\n";
    return bool(out);
}

bool loadFlash(const std::string& path, SimModule& sim, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() > kFlashSize) {
        error = path + " is larger than the 64 KiB flash";
        return false;
    }
    auto& flash = sim.bootloader().flash();
    std::transform(data.begin(), data.end(), flash.begin(),
                   [](char c) { return static_cast<std::uint8_t>(c); });
    return true;
}

bool dumpFlash(const std::string& path, const SimModule& sim) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto& flash = sim.bootloader().flash();
    out.write(reinterpret_cast<const char*>(flash.data()),
              static_cast<std::streamsize>(flash.size()));
    return bool(out);
}

// What the running simulator holds: the module and its log, the line and the descriptors the
// serve loop waits on. A descriptor of -1 is not open (the master after an unplug).
struct Session {
    explicit Session(const ModuleConfig& config) : sim(config) {}

    SimModule sim;
    FrameLog log;
    Writer writer;
    bool clientSeen = false; // data came from the present client
    int master = -1;
    std::string device; // the slave's name: what clients open and --link points at
    int sigfd = -1;
    int timer = -1;
    int ep = -1;
};

// The module's start state from the options: registers, inputs, flash contents, and the
// frame log. Returns 0, or the exit status after saying why.
int prepareModule(const Options& opt, Session& s) {
    if (opt.demo)
        s.sim.registers().presetDemo();
    for (const auto& [reg, value] : opt.presets)
        s.sim.registers().preset(reg, value);
    if (opt.inputs)
        s.sim.registers().preset(kRegInputs, *opt.inputs);
    std::string error;
    if (!opt.flashInit.empty() && !loadFlash(opt.flashInit, s.sim, error)) {
        std::cerr << "k3vm5td-sim: " << error << "\n";
        return 2;
    }
    if (!opt.logFile.empty() && !s.log.open(opt.logFile)) {
        std::cerr << "k3vm5td-sim: cannot write " << opt.logFile << "\n";
        return 2;
    }
    return 0;
}

// Opens the pseudo-terminal and points --link at its slave. Returns 0, or the exit status
// after saying why (nothing is left open then).
int openLine(const Options& opt, Session& s) {
    // The slave starts raw at the module's speed, so that a client that sets nothing
    // still gets a clean line.
    termios tio{};
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B57600);
    ::cfsetospeed(&tio, B57600);
    int slave = -1;
    char name[256] = {};
    if (::openpty(&s.master, &slave, name, &tio, nullptr) != 0) {
        std::cerr << "k3vm5td-sim: openpty: " << std::strerror(errno) << "\n";
        return 1;
    }
    ::close(slave); // a master with no slave open reads EIO: that is how a client's leaving shows
    ::fcntl(s.master, F_SETFL, ::fcntl(s.master, F_GETFL) | O_NONBLOCK);
    ::fcntl(s.master, F_SETFD, FD_CLOEXEC);
    s.device = name;

    std::string error;
    if (!opt.link.empty() && !makeLink(opt.link, s.device, error)) {
        std::cerr << "k3vm5td-sim: " << error << "\n";
        ::close(s.master);
        s.master = -1;
        return 2;
    }
    return 0;
}

// SIGINT and SIGTERM, the wake-up timer and the master, all behind one epoll descriptor.
void watchEvents(Session& s) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    s.sigfd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    s.timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    s.ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    // Edge-triggered: between clients the master is "readable" (EIO) all the time.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.fd = s.master;
    ::epoll_ctl(s.ep, EPOLL_CTL_ADD, s.master, &ev);
    ev.events = EPOLLIN;
    ev.data.fd = s.sigfd;
    ::epoll_ctl(s.ep, EPOLL_CTL_ADD, s.sigfd, &ev);
    ev.data.fd = s.timer;
    ::epoll_ctl(s.ep, EPOLL_CTL_ADD, s.timer, &ev);
}

// Takes everything the client has written so far, at the speed it set on its side.
void readClient(Session& s, const Clock& clock) {
    std::uint8_t buf[4096];
    for (;;) {
        const ssize_t got = ::read(s.master, buf, sizeof buf);
        if (got > 0) {
            termios t{};
            if (::tcgetattr(s.master, &t) == 0)
                s.sim.setBaud(baudOf(::cfgetospeed(&t)));
            s.sim.receive(std::span(buf, static_cast<std::size_t>(got)), clock.now());
            s.clientSeen = true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EIO && (s.clientSeen || !s.writer.empty())) {
            // The client closed the port: forget it and what it was owed.
            s.clientSeen = false;
            s.writer.clear();
            s.sim.clientGone(clock.now());
            flushSlave(s.device);
        }
        break; // EAGAIN, or EIO with nobody there
    }
}

// Serves the client until a signal, the end of --duration, the unplug of --disconnect-after
// or a failed wait.
void serve(const Options& opt, Session& s, const Clock& clock) {
    const auto seconds = [](double secs) { return Nanos{static_cast<std::int64_t>(secs * 1e9)}; };
    const std::optional<Nanos> endAt =
        opt.durationSeconds ? std::optional(seconds(*opt.durationSeconds)) : std::nullopt;
    const std::optional<Nanos> unplugAt = opt.disconnectAfterSeconds
                                              ? std::optional(seconds(*opt.disconnectAfterSeconds))
                                              : std::nullopt;

    bool running = true;
    while (running) {
        Nanos now = clock.now();
        // A pulled cable: the client's next read sees the hang-up. Nothing is left to serve,
        // so the simulator ends (a new one may take over the same --link).
        const auto unplug = [&] {
            ::close(s.master);
            s.master = -1;
            std::vector<FrameRecord> gone = {{now, false, s.sim.mode(), {}, "line disconnected"}};
            s.log.write(s.sim.takeFrames());
            s.log.write(gone);
        };
        if (unplugAt && now >= *unplugAt) {
            unplug();
            break;
        }
        if (endAt && now >= *endAt)
            break;
        s.sim.advance(now);
        // The K-th Read Memory has arrived: the line goes before its answer does.
        if (const int k = opt.module.disconnectAtRead;
            k > 0 && s.sim.bootloader().readCommands() >= k) {
            unplug();
            break;
        }
        for (Answer& a : s.sim.takeAnswers())
            s.writer.add(std::move(a));
        s.log.write(s.sim.takeFrames());
        if (!s.writer.flush(s.master, now))
            s.writer.clear(); // the line is broken; a client's leaving is handled on its EIO

        std::optional<Nanos> wake = s.sim.nextDeadline();
        for (const auto& t : {s.writer.nextDue(), endAt, unplugAt})
            if (t && (!wake || *t < *wake))
                wake = t;
        itimerspec its{};
        if (wake)
            its.it_value = clock.absolute(std::max(*wake, Nanos{1}));
        ::timerfd_settime(s.timer, TFD_TIMER_ABSTIME, &its, nullptr);

        epoll_event events[4];
        const int n = ::epoll_wait(s.ep, events, 4, -1);
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == s.sigfd) {
                running = false;
            } else if (fd == s.timer) {
                std::uint64_t expirations = 0;
                [[maybe_unused]] const ssize_t r =
                    ::read(s.timer, &expirations, sizeof expirations);
            } else if (fd == s.master) {
                readClient(s, clock);
            }
        }
    }
}

// Closes the line, removes --link and writes the state and flash files. Returns the exit
// status: 1 when a file could not be written.
int finish(const Options& opt, Session& s, Nanos end) {
    s.log.write(s.sim.takeFrames());
    if (s.master >= 0)
        ::close(s.master);
    if (!opt.link.empty())
        removeLink(opt.link, s.device);
    int status = 0;
    if (!opt.stateFile.empty() && !writeState(opt.stateFile, s.sim, end)) {
        std::cerr << "k3vm5td-sim: cannot write " << opt.stateFile << "\n";
        status = 1;
    }
    if (!opt.dumpFlash.empty() && !dumpFlash(opt.dumpFlash, s.sim)) {
        std::cerr << "k3vm5td-sim: cannot write " << opt.dumpFlash << "\n";
        status = 1;
    }
    ::close(s.ep);
    ::close(s.timer);
    ::close(s.sigfd);
    return status;
}

int run(const Options& opt) {
    Session s(opt.module);
    if (const int status = prepareModule(opt, s))
        return status;
    if (const int status = openLine(opt, s))
        return status;
    watchEvents(s);

    const Clock clock;
    s.sim.registers().startPresetChannels(clock.now());
    std::cout << s.device << std::endl; // the first line, flushed
    serve(opt, s, clock);
    return finish(opt, s, clock.now());
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    const auto opt = parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!opt) {
        std::cerr << "k3vm5td-sim: " << error << "\n";
        return 2;
    }
    if (opt->help) {
        std::cout << usage();
        return 0;
    }
    if (opt->version) {
        std::cout << versionText();
        return 0;
    }
    return run(*opt);
}
