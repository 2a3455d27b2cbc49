#pragma once

// Reads a range of the controller's flash back through its ROM bootloader's Read Memory
// command and compares it with what was written, one block (256 bytes) at a time.
//
// It runs step by step on its own 3 ms timer, like the bootloader exchange, so several
// ports can be verified on one event loop; or, on a driver that reacts on arrival, step
// by step as the answers arrive (react), with the same one-second limit on each answer
// counted in time. The controller must sit in its bootloader with the port open at
// 115200 8E1, and nothing else may be talking on that port.

#include "firmware/bootprotocol.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace k3vm5td {

class TVKRCommDriver;

// A step that gets no complete answer within this many ticks (about 1 s) fails.
inline constexpr int kReadBackWaitTicks = 334;
// The same limit in time, for a read-back that reacts on arrival.
inline constexpr std::chrono::milliseconds kReadBackAnswerTime =
    kReadBackWaitTicks * boot::kStepInterval;

class FlashReadBack : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Running, Match, Mismatch, Refused, NoAnswer };

    FlashReadBack(TVKRCommDriver& port, std::uint32_t address, QByteArray expected,
                  QObject* parent = nullptr);

    void start(); // on the event loop, one step per timer tick
    void tick();  // one step; public for tests that drive it by hand
    void begin(); // sends the first command without starting the timer
    // Gives up where it stands, without a result: the outcome stays Running.
    void stop() { m_timer.stop(); }
    // One step on what has arrived, without a tick: the wait for an answer is measured in
    // time, and one that is still incomplete after kReadBackAnswerTime ends in NoAnswer.
    void react();
    // How long the answer awaited now may still take.
    std::chrono::milliseconds answerTimeLeft() const;

    Outcome outcome() const { return m_outcome; }
    std::uint32_t bytesVerified() const { return m_done; }
    // The address of the first byte that differs, on Mismatch.
    std::optional<std::uint32_t> firstDifference() const { return m_firstDifference; }
    // The address of the block that failed, on Refused and NoAnswer.
    std::uint32_t failedAt() const { return m_address + m_done; }

signals:
    void progress(std::uint32_t bytesVerified, std::uint32_t total);
    void finished(k3vm5td::FlashReadBack::Outcome outcome);

private:
    enum class Step { Command, Address, Data };
    void send(std::span<const std::uint8_t> frame);
    void sendCommand();
    void finish(Outcome o);
    int blockSize() const;
    bool step(); // false while the answer is incomplete

    TVKRCommDriver& m_port;
    std::uint32_t m_address;
    QByteArray m_expected;
    QTimer m_timer;
    Step m_step = Step::Command;
    int m_waited = 0;
    QElapsedTimer m_sentAt;
    std::uint32_t m_done = 0;
    Outcome m_outcome = Outcome::Running;
    std::optional<std::uint32_t> m_firstDifference;
};

} // namespace k3vm5td
