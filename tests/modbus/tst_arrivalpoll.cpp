// The poll cycle driven by arrival, as the command-line tool runs it, on the fake line.
// Times are only checked from below: a slow machine makes them longer, never shorter.

#include "modbus/arrivalpoll.h"
#include "modbusfixture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using namespace k3vm5td;
using namespace k3vm5td::test;

namespace {

const Bytes kReadRequest = hex("010300000064 4421");

// A driver that reacts on arrival, over the fake line, with an answering module.
struct ArrivalRig {
    FakeLine* line = nullptr;
    std::unique_ptr<TVKRCommDriver> drv;
    std::unique_ptr<ModbusRtu> rtu;
    PollState state;
    std::vector<qint64> requestsAt; // ms since the rig was made
    Bytes answer = pollReply();     // what the module answers; empty: silence
    QElapsedTimer clock;

    ArrivalRig() {
        clock.start();
        auto fake = std::make_unique<FakeLine>();
        line = fake.get();
        drv = std::make_unique<TVKRCommDriver>(nullptr, std::move(fake));
        drv->setPortResolver([](int) { return std::string("/dev/fake"); });
        drv->setReactOnArrival(true);
        drv->OpenPort();
        rtu = std::make_unique<ModbusRtu>(*drv);
        line->onWrite = [this](const Bytes& w) {
            if (w == kReadRequest)
                requestsAt.push_back(clock.elapsed());
            line->feed(answer);
        };
    }
};

} // namespace

class TestArrivalPoll : public QObject {
    Q_OBJECT
private slots:
    // Each accepted reply sends the next request at once: with a prompt module there is
    // never a wait for a tick, and nobody gives up.
    void nextRequestOnAcceptance() {
        ArrivalRig rig;
        QVERIFY(rig.drv->reactsOnArrival());
        QVERIFY(rig.drv->pollTimerActive()); // the fake has no descriptor: 1 ms polls
        ArrivalPoll poll(*rig.rtu, rig.state, 1);
        QSignalSpy polled(&poll, &ArrivalPoll::polled);
        poll.start();
        QTRY_VERIFY(rig.state.SampleCount >= 5);
        poll.stop();
        const auto requests = rig.requestsAt.size();
        QTest::qWait(30);
        QCOMPARE(rig.requestsAt.size(), requests); // nothing goes out after stop()
        // Every request but the one in flight at stop() was answered and accepted.
        QVERIFY(rig.state.SampleCount >= int(requests) - 1);
        QCOMPARE(poll.resends(), 0);
        // Counted in the window's ticks, however long the machine took to deliver it.
        QVERIFY(rig.state.WaitTicks >= 1 && rig.state.WaitTicks <= kPollGiveUpTicks);
        QCOMPARE(rig.state.RegisterImage[module::kIdentity], module::kIdentityCode);
        for (const auto& args : polled)
            QVERIFY(args.at(0).value<PollTick>() != PollTick::GaveUp);
    }

    // A longer interval spaces the requests from one to the next, however soon the reply.
    void intervalFromPreviousRequest() {
        ArrivalRig rig;
        ArrivalPoll poll(*rig.rtu, rig.state, 120);
        poll.start();
        QTRY_VERIFY_WITH_TIMEOUT(rig.requestsAt.size() >= 3, 5000);
        poll.stop();
        QVERIFY(rig.requestsAt[1] - rig.requestsAt[0] >= 119);
        QVERIFY(rig.requestsAt[2] - rig.requestsAt[1] >= 119);
    }

    // A silent module: before any reply the request is given up after the window's 21
    // ticks (10 ms each, the floor), and never sooner than 1 s, so that a slow module's first
    // reply is waited for; then it is sent again.
    void silenceGivesUpByTime() {
        ArrivalRig rig;
        rig.answer.clear();
        ArrivalPoll poll(*rig.rtu, rig.state, 1);
        QSignalSpy polled(&poll, &ArrivalPoll::polled);
        poll.start();
        QTRY_VERIFY_WITH_TIMEOUT(rig.requestsAt.size() >= 2, 5000);
        poll.stop();
        QVERIFY(rig.requestsAt[1] - rig.requestsAt[0] >= kMinFirstReplyWait.count() - 1);
        QCOMPARE(poll.resends(), 1);
        QCOMPARE(polled.at(1).at(0).value<PollTick>(), PollTick::GaveUp);
        QCOMPARE(rig.state.SampleCount, 0);
    }

    // Another device on address 1: reported, never accepted, and the request waits on.
    void foreignIdentityIsNotAccepted() {
        ArrivalRig rig;
        rig.answer = pollReply(12345);
        ArrivalPoll poll(*rig.rtu, rig.state, 1);
        QSignalSpy polled(&poll, &ArrivalPoll::polled);
        poll.start();
        QTRY_VERIFY(polled.size() >= 2);
        poll.stop();
        QCOMPARE(polled.at(1).at(0).value<PollTick>(), PollTick::WrongIdentity);
        QCOMPARE(rig.state.SampleCount, 0);
        QCOMPARE(rig.state.RegisterImage[module::kIdentity], std::uint16_t(0));
        QCOMPARE(int(rig.requestsAt.size()), 1);
    }

    // An exception reply is an answer: reported as a refusal with its code, and the request
    // goes out again a tick later instead of waiting out the give-up. The window's tick
    // keeps waiting, as it always has.
    void refusalIsReported() {
        ArrivalRig rig;
        rig.answer = withCrc(hex("018302"));
        {
            ArrivalPoll poll(*rig.rtu, rig.state, 1);
            QSignalSpy polled(&poll, &ArrivalPoll::polled);
            int code = -1;
            connect(&poll, &ArrivalPoll::polled, this, [&](PollTick what) {
                if (what == PollTick::Refused && code < 0)
                    code = rig.rtu->readRefusal().value_or(0);
            });
            poll.start();
            QTRY_VERIFY(rig.requestsAt.size() >= 2);
            poll.stop();
            QCOMPARE(polled.at(1).at(0).value<PollTick>(), PollTick::Refused);
            QCOMPARE(code, 2);
            QCOMPARE(poll.resends(), 0);
            QCOMPARE(rig.state.SampleCount, 0);
        }

        PollCycle cycle(*rig.rtu, rig.state);
        rig.state.SendRequestPending = true;
        QCOMPARE(cycle.tick(), PollTick::Sent);
        QTRY_VERIFY(rig.rtu->readRefusal().has_value());
        QCOMPARE(cycle.tick(), PollTick::Waiting);
    }

    // The confirmed write waits for the echo by arrival too, within the same 50 ms, and
    // never sleeps the window's 2 ms steps.
    void writeConfirmedOnArrival() {
        ArrivalRig rig;
        rig.line->onWrite = [&rig](const Bytes& w) { rig.line->feed(w); };
        std::vector<long long> sleeps;
        rig.rtu->setSleep([&](std::chrono::milliseconds ms) { sleeps.push_back(ms.count()); });
        QVERIFY(rig.rtu->WriteRegister(4, 1234));
        QVERIFY(sleeps.empty());
        QCOMPARE(rig.line->writes.back(), withCrc(hex("0106000404D2")));

        rig.line->onWrite = nullptr; // silence: six attempts, 100 ms apart, then failure
        QVERIFY(!rig.rtu->WriteRegister(4, 1234));
        QCOMPARE(sleeps, std::vector<long long>(6, 100));
    }
};

QTEST_GUILESS_MAIN(TestArrivalPoll)
#include "tst_arrivalpoll.moc"
