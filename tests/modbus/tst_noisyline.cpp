// The tool's poll and write on arrival against the simulated module on a noisy line, over
// a pseudo-terminal. What is checked is how each exchange ended (the poll's own events,
// the write attempt's end), never how fast: a slow machine only makes times longer.

#include "modbus/arrivalpoll.h"
#include "modbus/modulemap.h"
#include "serial/VKR_ComDrv.h"
#include "support/simprocess.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace k3vm5td;
using namespace std::chrono_literals;

namespace {

// The driver as the tool opens it: on the simulator's device, reacting on arrival.
struct SimLine {
    SimProcess sim;
    std::unique_ptr<TVKRCommDriver> drv;
    std::unique_ptr<ModbusRtu> rtu;

    bool open(const QStringList& faults) {
        if (!sim.start(faults))
            return false;
        drv = std::make_unique<TVKRCommDriver>(nullptr);
        const std::string device = sim.device().toStdString();
        drv->setPortResolver([device](int) { return device; });
        drv->setReactOnArrival(true);
        module::applyLineSettings(*drv);
        if (!drv->OpenPort())
            return false;
        rtu = std::make_unique<ModbusRtu>(*drv);
        return true;
    }
};

// Polls until `samples` replies are accepted (or a bounded time passed), recording every
// event and how long each accepted reply took.
struct PollRecord {
    // Filled until the last sample came; short of samples when the bound ran out.
    std::vector<PollTick> events;
    std::vector<qint64> replyMs;
    int count(PollTick what) const { return int(std::count(events.begin(), events.end(), what)); }
};

PollRecord poll(ModbusRtu& rtu, int samples, ReplyWait* wait = nullptr) {
    PollState state;
    ArrivalPoll p(rtu, state, 1, wait);
    PollRecord r;
    QObject::connect(&p, &ArrivalPoll::polled, [&](PollTick what) {
        r.events.push_back(what);
        if (what == PollTick::Accepted) {
            r.replyMs.push_back(p.lastReplyMs());
            if (int(r.replyMs.size()) >= samples)
                p.stop();
        }
    });
    p.start();
    QElapsedTimer bound;
    bound.start();
    while (p.running() && bound.elapsed() < 60000)
        QTest::qWait(10);
    return r;
}

} // namespace

class TestNoisyLine : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY2(QFile::exists(SimProcess::binary()), "k3vm5td-sim not built (K3VM5TD_BIN_DIR)");
    }

    // A reply whose CRC fails is known bad once its last byte is in: the request goes out
    // again at once, and no wait is given up on this line that never falls silent.
    void corruptReplyEndsTheWait() {
        SimLine line;
        QVERIFY(line.open({"--corrupt-every", "3"}));
        const PollRecord r = poll(*line.rtu, 8);
        QCOMPARE(r.count(PollTick::GaveUp), 0);
        QVERIFY(r.count(PollTick::Corrupt) >= 3);
        QCOMPARE(r.count(PollTick::Late), 0);
        // Every request but the last answered one way or the other.
        QCOMPARE(r.count(PollTick::Sent), r.count(PollTick::Accepted) + r.count(PollTick::Corrupt));
    }

    // The module became slower than its replies taught (here: the wait learned from a reply
    // of 60% of its time). The request is given up; the reply to it then arrives soon after
    // the resend, sooner than the module ever answered, and is refused as late. The wait
    // grows to cover the module, and from then on every reply accepted took at least the
    // module's turnaround: none was the answer to the request before.
    void lateReplyIsRefused() {
        const int turnaround = 300;
        SimLine line;
        QVERIFY(line.open({"--turnaround-ms", QString::number(turnaround)}));
        ReplyWait wait = pollReplyWait(1);
        for (int i = 0; i < kRecentReplies; ++i)
            wait.answered(std::chrono::milliseconds(turnaround * 6 / 10));
        QVERIFY(wait.wait() < std::chrono::milliseconds(turnaround));
        const PollRecord r = poll(*line.rtu, 4, &wait);
        QVERIFY(r.count(PollTick::GaveUp) >= 1);
        for (qint64 ms : r.replyMs)
            QVERIFY2(ms >= turnaround, qPrintable(QString::number(ms)));
        QVERIFY(r.count(PollTick::Late) >= 1);
        QVERIFY(wait.wait() > std::chrono::milliseconds(turnaround));
    }

    // A complete echo that is not the request ends the write attempt at once (the next
    // attempt is confirmed); silence would have ended it only after the learned wait.
    void wrongEchoEndsTheAttempt() {
        SimLine line;
        QVERIFY(line.open({"--corrupt-every", "2"}));
        line.rtu->LearnedEchoWait = [] { return std::chrono::milliseconds(1000); };
        QVERIFY(line.rtu->WriteRegisterOnce(20, 7, kWriteSingleRegister)); // request 1
        QCOMPARE(line.rtu->writeRegisterOnce(20, 8, kWriteSingleRegister).end,
                 WriteEnd::WrongEcho); // request 2
        QCOMPARE(line.rtu->writeRegisterOnce(20, 8, kWriteSingleRegister).end, WriteEnd::Confirmed);
    }
};

QTEST_GUILESS_MAIN(TestNoisyLine)
#include "tst_noisyline.moc"
