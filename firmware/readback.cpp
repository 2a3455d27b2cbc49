/*
 * Reads flash back block by block through the bootloader's Read Memory command and compares each
 * block with the expected bytes. Each block is three exchanges: the command, the address
 * (m_address + m_done) and the byte count, whose answer is ACK followed by the block's bytes.
 * step() advances the exchange on whatever the port has received. tick() counts timer ticks
 * against kReadBackWaitTicks, while react() measures elapsed time against kReadBackAnswerTime.
 * finish() stops the timer, records the outcome and emits finished.
 */
#include "firmware/readback.h"

#include "serial/VKR_ComDrv.h"

#include <algorithm>

namespace k3vm5td {

FlashReadBack::FlashReadBack(TVKRCommDriver& port, std::uint32_t address, QByteArray expected,
                             QObject* parent)
    : QObject(parent), m_port(port), m_address(address), m_expected(std::move(expected)) {
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(boot::kStepInterval);
    connect(&m_timer, &QTimer::timeout, this, &FlashReadBack::tick);
}

void FlashReadBack::start() {
    begin();
    // The timer starts only if begin() has not already finished, which happens on empty expected
    // data or a frame that did not go out whole.
    if (m_outcome == Outcome::Running)
        m_timer.start();
}

void FlashReadBack::begin() {
    m_done = 0;
    m_outcome = Outcome::Running;
    m_firstDifference.reset();
    if (m_expected.isEmpty()) {
        finish(Outcome::Match);
        return;
    }
    sendCommand();
}

int FlashReadBack::blockSize() const {
    // The last block may be short: with 600 bytes expected and m_done at 512, this gives min(256,
    // 88) = 88.
    return std::min<int>(boot::kBlockSize, static_cast<int>(m_expected.size() - m_done));
}

void FlashReadBack::send(std::span<const std::uint8_t> frame) {
    const auto size = static_cast<std::int32_t>(frame.size());
    const bool sent = m_port.SendBytes(frame.data(), size) == size;
    // Each frame discards earlier input and restarts both wait counters, so step() reads
    // received() as this frame's answer alone.
    m_port.discardInput();
    m_waited = 0;
    m_sentAt.start();
    // No answer can come to a frame that did not go out whole.
    if (!sent)
        finish(Outcome::NoAnswer);
}

void FlashReadBack::sendCommand() {
    m_step = Step::Command;
    send(boot::commandFrame(boot::kReadMemory));
}

void FlashReadBack::tick() {
    // The tick count grows only while step() finds the answer incomplete.
    if (m_outcome == Outcome::Running && !step() && ++m_waited > kReadBackWaitTicks)
        finish(Outcome::NoAnswer);
}

void FlashReadBack::react() {
    if (m_outcome == Outcome::Running && !step() && answerTimeLeft().count() <= 0)
        finish(Outcome::NoAnswer);
}

std::chrono::milliseconds FlashReadBack::answerTimeLeft() const {
    // Before any frame has gone out, the whole limit is still left.
    if (!m_sentAt.isValid())
        return kReadBackAnswerTime;
    return std::max(std::chrono::milliseconds(0),
                    kReadBackAnswerTime - std::chrono::milliseconds(m_sentAt.elapsed()));
}

bool FlashReadBack::step() {
    const auto r = m_port.received();
    const int have = static_cast<int>(r.size());
    // The first byte of every answer is the ACK; a NACK ends the read-back at once.
    const boot::Answer answer = have >= 1 ? boot::answerOf(r[0]) : boot::Answer::Garbled;
    if (answer == boot::Answer::Refused) {
        finish(Outcome::Refused);
        return true;
    }
    const int n = blockSize();
    // Command and address answers are a single ACK byte; the data answer is ACK plus n bytes, so
    // 257 for a full block.
    const int needed = m_step == Step::Data ? 1 + n : 1;
    if (have < needed)
        return false;
    // A garbled first byte counts as a refusal once enough bytes are there.
    if (answer != boot::Answer::Accepted) {
        finish(Outcome::Refused);
        return true;
    }
    switch (m_step) {
    case Step::Command:
        m_step = Step::Address;
        send(boot::addressFrame(m_address + m_done));
        return true;
    case Step::Address:
        m_step = Step::Data;
        send(boot::countFrame(n));
        return true;
    case Step::Data:
        for (int i = 0; i < n; ++i) {
            if (r[static_cast<size_t>(1 + i)] !=
                static_cast<std::uint8_t>(m_expected[static_cast<qsizetype>(m_done) + i])) {
                // This is an absolute address: 0x08000000 + 256 + 3 gives 0x08000103.
                m_firstDifference = m_address + m_done + static_cast<std::uint32_t>(i);
                finish(Outcome::Mismatch);
                return true;
            }
        }
        m_done += static_cast<std::uint32_t>(n);
        emit progress(m_done, static_cast<std::uint32_t>(m_expected.size()));
        if (m_done >= static_cast<std::uint32_t>(m_expected.size()))
            finish(Outcome::Match);
        else
            sendCommand();
        return true;
    }
    return true;
}

void FlashReadBack::finish(Outcome o) {
    m_timer.stop();
    m_outcome = o;
    emit finished(o);
}

} // namespace k3vm5td
