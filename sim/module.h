#pragma once

// The simulated module as the line sees it: a Modbus RTU slave in application mode and the
// ROM bootloader after a synchronisation byte, with the timing of a real serial line.
//
// Plain C++ without I/O: bytes go in with the time they arrived, answers come out with the
// time they are due, so the same object serves the pseudo-terminal loop, the tests and a
// fuzzer. Times are since the start of the simulator; they never go backwards (an earlier
// time than one already seen counts as that one).

#include "sim/bootloader.h"
#include "sim/registers.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace k3vm5td::sim {

using namespace std::chrono_literals;

enum class Mode { Application, Bootloader };
const char* modeName(Mode mode);

// Bits per character on the line (8E1: start, 8 data, parity, stop).
inline constexpr int kBitsPerChar = 11;
inline constexpr std::uint32_t kDefaultBaud = 57600;
// Above 19200 baud the frame gap is the fixed 1.75 ms of the Modbus line rules.
inline constexpr Nanos kMinFrameGap = 1750us;
inline constexpr Nanos kSyncSilence = 100ms;
inline constexpr Nanos kBootloaderIdleExit = 2s;
inline constexpr Nanos kDefaultTurnaround = 2ms;
inline constexpr std::size_t kMaxModbusFrame = 256;
inline constexpr std::size_t kMaxPendingAnswers = 1024;

struct ModuleConfig {
    std::uint8_t address = 1;
    bool pacing = true;     // false: answers go out at once, input is taken as it comes
    bool fastFlash = false; // erase and programming take no time
    Nanos turnaround = kDefaultTurnaround;
    // Fault injection.
    int dropEvery = 0;                       // no answer to every N-th request
    int corruptEvery = 0;                    // a wrong CRC in every N-th answer
    std::vector<std::uint8_t> garbageBefore; // in front of every Modbus answer
    std::vector<std::uint8_t> garbageAfter;  // behind every Modbus answer (a transceiver
                                             // releasing the line)
    bool silent = false;
    int silentAfter = 0; // answer the first N Modbus requests, then none (0: no limit)
    // A 2-wire RS-485 adapter without echo suppression: every Modbus request comes back to
    // the client at once, ahead of its answer, even from a silent module.
    bool localEcho = false;
    int garbleEcho = 0; // the copy of the K-th request comes back with one byte changed
    int nackWrite = 0;
    int nackWritesFrom = 0;
    int disconnectAtRead = 0; // the line is pulled when the K-th Read Memory arrives
    // What a technician's diagnosis has to tell apart.
    std::uint32_t lineBaud = 0; // the module's own speed; 0: whatever the client sets
    bool noProgram = false;     // waits in its ROM bootloader: Modbus goes unanswered
    // The program runs (its channels too) but never answers a Modbus request: a line that
    // reaches the module but not back, or a program that lost its line settings. The
    // bootloader, after a sync byte, answers as usual.
    bool modbusSilent = false;
    std::uint8_t exceptionReply = 0; // every request answered with this exception; 0: none
    int busyFirst = 0; // the first N requests answered with exception 06, slave device busy
    // The N-th request finds the module restarted after a power cut: registers at their
    // power-on values, channels stopped. The request is then carried out and answered.
    int restartAtRequest = 0;
    std::array<ChannelFault, kChannelCount> channelFaults{}; // what a module test must find
};

// One answer for the line: its bytes, when the first one starts and how long each takes
// (0 without pacing). Byte i has fully arrived at start + (i + 1) * charTime.
struct Answer {
    Nanos start{0};
    Nanos charTime{0};
    std::vector<std::uint8_t> bytes;
};

// One line of the frame log.
struct FrameRecord {
    Nanos time{0}; // received: when its last byte arrived; sent: when its first byte starts
    bool sent = false;
    Mode mode = Mode::Application;
    std::vector<std::uint8_t> bytes;
    std::string note; // why a frame got no answer, or what was odd about it
};

class SimModule {
public:
    explicit SimModule(ModuleConfig config = {});

    RegisterMap& registers() { return m_registers; }
    Bootloader& bootloader() { return m_boot; }
    const Bootloader& bootloader() const { return m_boot; }
    Mode mode() const { return m_mode; }
    // Whether a program runs (in application mode) or would run after the bootloader.
    bool programRuns() const { return !m_config.noProgram; }

    // The speed the client set; 0 (unknown) counts as the default for pacing.
    void setBaud(std::uint32_t baud);
    Nanos charTime() const { return m_charTime; }
    Nanos frameGap() const;

    void receive(std::span<const std::uint8_t> bytes, Nanos now);
    void advance(Nanos now);
    // When advance() next has something to do, if anything is waiting on time.
    std::optional<Nanos> nextDeadline() const;

    std::vector<Answer> takeAnswers();
    std::vector<FrameRecord> takeFrames();

    // The client closed the port: what it left unanswered is dropped, and the module is
    // reset as the client's DTR/RTS would reset a real one (back to the application).
    void clientGone(Nanos now);

    // Counters for the state file.
    int requests() const { return m_requests; }

private:
    void receiveByte(std::uint8_t byte, Nanos t);
    void settle(Nanos now);
    void endFrame(Nanos lastByte);
    std::optional<std::string> unheard(const std::vector<std::uint8_t>& frame) const;
    std::optional<std::vector<std::uint8_t>> handleRequest(const std::vector<std::uint8_t>& frame,
                                                           Nanos at, std::string& note);
    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& frame, Nanos at);
    void answerModbus(std::vector<std::uint8_t> pdu, Nanos ready);
    void send(std::vector<std::uint8_t> bytes, Nanos ready);
    void queue(std::vector<std::uint8_t> bytes, Nanos ready, Nanos charTime, std::string note);
    void enterBootloader(Nanos at);
    void leaveBootloader();
    void record(Nanos t, bool sent, std::vector<std::uint8_t> bytes, std::string note = {});
    Nanos lastActivity() const { return std::max(m_lastRx, m_txFree); }

    ModuleConfig m_config;
    RegisterMap m_registers;
    Bootloader m_boot;
    Mode m_mode = Mode::Application;
    Nanos m_charTime{0};
    std::uint32_t m_clientBaud = 0; // 0: unknown
    Nanos m_clock{0};
    Nanos m_rxFree{0};             // the receive line is busy until then
    Nanos m_txFree{-kSyncSilence}; // the transmit line is busy until then
    Nanos m_lastRx{-kSyncSilence};
    std::vector<std::uint8_t> m_frame;
    bool m_frameOverflow = false;
    Nanos m_frameLast{0};
    bool m_syncPending = false;
    Nanos m_syncAt{0};
    bool m_flashWritten = false; // a Write Memory succeeded since the client came
    int m_requests = 0;
    int m_echoes = 0;
    std::vector<Answer> m_answers;
    std::vector<FrameRecord> m_frames;
};

} // namespace k3vm5td::sim
