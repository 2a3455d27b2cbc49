#pragma once

// The poll cycle driven by the line rather than by Timer1, for the command-line tool.
//
// The reply is looked at as its bytes arrive; the next request goes out as soon as a reply
// is accepted, or one interval after the previous request when that is later. A reply
// known to be bad (complete by its length but failing its CRC, or an exception) ends the
// wait at once. Silence is given up after the wait that this module's replies taught
// (ReplyWait). After giving up, or after a bad reply, the line has to be quiet for 3.5
// characters before the request goes out again, and what came meanwhile is dropped. A
// reply that completes sooner after a resend than this module has ever answered belongs
// to the request before: it is refused as late and lengthens the wait. WaitTicks is kept
// in the window's unit, the ticks of the interval the reply would have taken.

#include "modbus/pollcycle.h"
#include "modbus/replywait.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace k3vm5td {

// The wait before the first reply of a poll at this interval: as long as the window's 21
// ticks, and at least 1 s. The same for the tool's read, its writes and the module test.
ReplyWait pollReplyWait(int intervalMs);

class ArrivalPoll : public QObject {
    Q_OBJECT
public:
    // wait: what this module's replies taught so far, shared with whoever talks to it next
    // (the writes after an identity read); without it the poll learns on its own.
    ArrivalPoll(ModbusRtu& rtu, PollState& state, int intervalMs, ReplyWait* wait = nullptr,
                QObject* parent = nullptr);

    void start(); // sends the first request
    void stop();  // no request goes out after this; a reply in flight is still taken
    bool running() const { return m_running; }
    // Requests sent again for want of a good reply: lost (silence) plus corrupt.
    int resends() const { return m_lost + m_corrupt; }
    int lost() const { return m_lost; }
    int corrupt() const { return m_corrupt; }
    int late() const { return m_late; }
    const ReplyWait& replyWait() const { return *m_wait; }
    // How long the last accepted reply took, request sent to reply complete.
    qint64 lastReplyMs() const { return m_lastReplyMs; }

signals:
    // Sent, GaveUp, WrongIdentity, Accepted, Refused, Corrupt or Late; never Waiting. After
    // a refusal or a corrupt reply the request goes out again once the line is quiet.
    void polled(k3vm5td::PollTick what);

private:
    void send();
    void onInput();
    void onGiveUp();
    void onQuiet();
    void resendWhenQuiet();

    ModbusRtu& m_rtu;
    PollState& m_state;
    PollCycle m_cycle;
    ReplyWait m_ownWait;
    ReplyWait* m_wait;
    int m_interval;  // between requests, as the user set it
    int m_tick;      // the window's tick at this interval, with its 10 ms floor
    QTimer m_giveUp; // runs while a request is out and no reply has been accepted for it
    QTimer m_quiet;  // runs until the line has been quiet for 3.5 characters
    QTimer m_next;
    QElapsedTimer m_sentAt;
    QElapsedTimer m_lastInput;     // since input last arrived
    QElapsedTimer m_givenUpSentAt; // when the request given up last went out
    bool m_gaveUp = false;         // the request out (or about to go) follows a give-up
    bool m_running = false;
    int m_lost = 0;
    int m_corrupt = 0;
    int m_late = 0;
    qint64 m_lastReplyMs = 0;
};

} // namespace k3vm5td
