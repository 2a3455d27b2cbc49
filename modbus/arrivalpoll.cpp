#include "modbus/arrivalpoll.h"

#include "serial/VKR_ComDrv.h"

#include <algorithm>

namespace k3vm5td {

ArrivalPoll::ArrivalPoll(ModbusRtu& rtu, PollState& state, int intervalMs, QObject* parent)
    : QObject(parent), m_rtu(rtu), m_state(state), m_cycle(rtu, state),
      m_interval(std::max(intervalMs, 0)), m_tick(pollTickInterval(intervalMs)) {
    m_giveUp.setSingleShot(true);
    m_giveUp.setTimerType(Qt::PreciseTimer);
    m_giveUp.setInterval((kPollGiveUpTicks + 1) * m_tick);
    m_next.setSingleShot(true);
    m_next.setTimerType(Qt::PreciseTimer);
    connect(&m_giveUp, &QTimer::timeout, this, &ArrivalPoll::onGiveUp);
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
}

void ArrivalPoll::send() {
    if (!m_running)
        return;
    m_cycle.sendRequest();
    m_sentAt.start();
    m_giveUp.start();
    emit polled(PollTick::Sent);
}

void ArrivalPoll::onInput() {
    if (!m_giveUp.isActive())
        return; // no request waits for its reply
    const PollTick what = m_cycle.takeReply();
    if (what == PollTick::Waiting)
        return;
    if (what == PollTick::Refused) {
        // The module answered, with a refusal: no reply will follow for this request.
        m_giveUp.stop();
        m_state.SendRequestPending = true;
        emit polled(what);
        if (m_running)
            m_next.start(
                static_cast<int>(std::max<qint64>(m_tick, m_interval - m_sentAt.elapsed())));
        return;
    }
    const qint64 waited = m_sentAt.elapsed();
    m_state.WaitTicks = static_cast<std::int32_t>(
        std::clamp<qint64>((waited + m_tick - 1) / m_tick, 1, kPollGiveUpTicks));
    if (what != PollTick::Accepted) {
        emit polled(what); // a foreign reply: the request waits on, as in the window
        return;
    }
    m_giveUp.stop();
    emit polled(what);
    const qint64 left = m_interval - m_sentAt.elapsed();
    if (left <= 0)
        send();
    else if (m_running)
        m_next.start(static_cast<int>(left));
}

void ArrivalPoll::onGiveUp() {
    m_cycle.giveUp();
    emit polled(PollTick::GaveUp);
    if (m_running)
        m_next.start(m_tick);
}

} // namespace k3vm5td
