#include "modbus/arrivalpoll.h"

#include "modbus/replyscan.h"
#include "serial/VKR_ComDrv.h"

#include <algorithm>

namespace k3vm5td {

namespace {

// The module's line speed, for the bytes' own time and the quiet between frames.
constexpr std::uint32_t kLineBaud = kBaudRates[module::kLineSpeed];

int toMs(std::chrono::milliseconds ms) {
    return static_cast<int>(std::max<std::int64_t>(ms.count(), 1));
}

} // namespace

ReplyWait pollReplyWait(int intervalMs) {
    const int request = static_cast<int>(Frame8{}.size());
    const int reply = 2 * module::kRegisters + kReadReplyOverhead;
    return ReplyWait(
        lineTimeMs(request + reply, kLineBaud),
        std::chrono::milliseconds((kPollGiveUpTicks + 1) * pollTickInterval(intervalMs)));
}

ArrivalPoll::ArrivalPoll(ModbusRtu& rtu, PollState& state, int intervalMs, ReplyWait* wait,
                         QObject* parent)
    : QObject(parent), m_rtu(rtu), m_state(state), m_cycle(rtu, state),
      m_ownWait(pollReplyWait(intervalMs)), m_wait(wait ? wait : &m_ownWait),
      m_interval(std::max(intervalMs, 0)), m_tick(pollTickInterval(intervalMs)) {
    for (QTimer* t : {&m_giveUp, &m_quiet, &m_next}) {
        t->setSingleShot(true);
        t->setTimerType(Qt::PreciseTimer);
    }
    m_quiet.setInterval(toMs(frameGapMs(kLineBaud)));
    connect(&m_giveUp, &QTimer::timeout, this, &ArrivalPoll::onGiveUp);
    connect(&m_quiet, &QTimer::timeout, this, &ArrivalPoll::onQuiet);
    connect(&m_next, &QTimer::timeout, this, &ArrivalPoll::send);
    connect(&m_rtu.port(), &TVKRCommDriver::InputArrived, this, &ArrivalPoll::onInput);
}

void ArrivalPoll::start() {
    m_running = true;
    m_state.SendRequestPending = true;
    send();
}

void ArrivalPoll::stop() {
    m_running = false;
    m_next.stop();
    m_quiet.stop();
}

void ArrivalPoll::send() {
    if (!m_running)
        return;
    m_cycle.sendRequest();
    m_sentAt.start();
    m_giveUp.start(toMs(m_wait->wait()));
    emit polled(PollTick::Sent);
}

void ArrivalPoll::onInput() {
    m_lastInput.start();
    if (m_quiet.isActive()) {
        m_quiet.start(); // not quiet yet: the quiet counts from the last byte
        return;
    }
    if (!m_giveUp.isActive())
        return; // no request waits for its reply
    const qint64 waited = m_sentAt.elapsed();
    const auto took = std::chrono::milliseconds(waited);
    if (m_gaveUp && m_rtu.scanReply().answered() && m_wait->tooSoon(took)) {
        // Sooner than this module ever answered: the reply to the request given up. Its
        // time says how long the wait should have been; the request out waits on, as long
        // as the longer wait allows.
        ++m_late;
        m_wait->late(std::chrono::milliseconds(m_givenUpSentAt.elapsed()));
        m_rtu.port().discardInput();
        m_gaveUp = false; // one late reply per give-up
        m_giveUp.start(toMs(m_wait->wait() - took));
        emit polled(PollTick::Late);
        return;
    }
    const PollTick what = m_cycle.takeReply();
    switch (what) {
    case PollTick::Waiting:
        return;
    case PollTick::Refused:
    case PollTick::Corrupt:
        // Known bad: no good reply follows for this request.
        m_giveUp.stop();
        m_state.SendRequestPending = true;
        if (what == PollTick::Corrupt)
            ++m_corrupt;
        m_gaveUp = false;
        emit polled(what);
        resendWhenQuiet();
        return;
    default:
        break;
    }
    m_state.WaitTicks = static_cast<std::int32_t>(
        std::clamp<qint64>((waited + m_tick - 1) / m_tick, 1, kPollGiveUpTicks));
    if (what != PollTick::Accepted) {
        emit polled(what); // a foreign reply: the request waits on, as in the window
        return;
    }
    m_giveUp.stop();
    m_gaveUp = false;
    m_lastReplyMs = waited;
    m_wait->answered(took);
    emit polled(what);
    const qint64 left = m_interval - m_sentAt.elapsed();
    if (left <= 0)
        send();
    else if (m_running)
        m_next.start(static_cast<int>(left));
}

void ArrivalPoll::onGiveUp() {
    m_cycle.giveUp();
    ++m_lost;
    m_gaveUp = true;
    m_givenUpSentAt = m_sentAt;
    emit polled(PollTick::GaveUp);
    resendWhenQuiet();
}

void ArrivalPoll::resendWhenQuiet() {
    if (!m_running)
        return;
    // Quiet since the request went out, or for a frame gap already: no need to wait more.
    const qint64 gap = m_quiet.interval();
    if (!m_lastInput.isValid() || m_lastInput.elapsed() >= gap ||
        m_lastInput.elapsed() > m_sentAt.elapsed())
        onQuiet();
    else
        m_quiet.start();
}

void ArrivalPoll::onQuiet() {
    // What came after giving up, before this quiet, answered the request given up: too
    // late, and a sign that the wait is too short for this module.
    if (m_gaveUp && m_rtu.scanReply().answered()) {
        ++m_late;
        m_wait->late(std::chrono::milliseconds(m_givenUpSentAt.elapsed()));
        emit polled(PollTick::Late);
    }
    m_rtu.port().discardInput();
    if (!m_running)
        return;
    const qint64 left = m_interval - m_sentAt.elapsed();
    if (left <= 0)
        send();
    else
        m_next.start(static_cast<int>(left));
}

} // namespace k3vm5td
