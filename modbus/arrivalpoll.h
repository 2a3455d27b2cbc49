#pragma once

// The poll cycle driven by the line rather than by Timer1, for the command-line tool.
//
// The reply is looked at as its bytes arrive; the next request goes out as soon as a reply
// is accepted, or one interval after the previous request when that is later. Giving up
// counts time: a request is abandoned after as long as the window's 20 ticks take at this
// interval, and sent again one tick later, as the window would. WaitTicks is kept in the
// same unit, the ticks the reply would have taken.

#include "modbus/pollcycle.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace k3vm5td {

class ArrivalPoll : public QObject {
    Q_OBJECT
public:
    ArrivalPoll(ModbusRtu& rtu, PollState& state, int intervalMs, QObject* parent = nullptr);

    void start(); // sends the first request
    void stop();  // no request goes out after this; a reply in flight is still taken
    bool running() const { return m_running; }
    int resends() const { return m_cycle.resends(); }

signals:
    // Sent, GaveUp, WrongIdentity, Accepted or Refused; never Waiting. After a refusal the
    // request goes out again one tick (or the rest of the interval) later.
    void polled(k3vm5td::PollTick what);

private:
    void send();
    void onInput();
    void onGiveUp();

    ModbusRtu& m_rtu;
    PollState& m_state;
    PollCycle m_cycle;
    int m_interval;  // between requests, as the user set it
    int m_tick;      // the window's tick at this interval, with its 10 ms floor
    QTimer m_giveUp; // runs while a request is out and no reply has been accepted for it
    QTimer m_next;
    QElapsedTimer m_sentAt;
    bool m_running = false;
};

} // namespace k3vm5td
