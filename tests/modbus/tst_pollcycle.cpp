// The polling cycle tick by tick, on the recording fake line.

#include "modbus/pollcycle.h"
#include "modbusfixture.h"

#include <QtTest>

using namespace k3vm5td;
using namespace k3vm5td::test;

Q_DECLARE_METATYPE(k3vm5td::PollTick)

namespace {

const Bytes kReadRequest = hex("0103000000644421");

struct Cycle : ModbusFixture {
    PollState state;
    PollCycle cycle{*rtu, state};

    Cycle() { state.SendRequestPending = true; } // as the connect button leaves it

    int requestsSent() const {
        int n = 0;
        for (const auto& w : line->writes) {
            if (w != kReadRequest)
                return -1;
            ++n;
        }
        return n;
    }
};

} // namespace

class TestPollCycle : public QObject {
    Q_OBJECT

private slots:
    // Send on the first tick, accept on a later one: the image is filled, WaitTicks tells
    // how many ticks the reply took, and the next tick sends the next request.
    // Bytes in front of the reply (the line's copy of the request, a stray byte) do not
    // hide it.
    void sendThenAccept_data() {
        QTest::addColumn<int>("emptyTicks"); // ticks that find nothing before the reply
        QTest::addColumn<Bytes>("inFront");
        QTest::newRow("reply before the first tick") << 0 << Bytes{};
        QTest::newRow("after three ticks") << 3 << Bytes{};
        QTest::newRow("on the last tick before giving up") << 19 << Bytes{};
        QTest::newRow("behind the line's copy of the request") << 2 << kReadRequest;
        QTest::newRow("behind stray bytes") << 2 << hex("00FF");
    }
    void sendThenAccept() {
        QFETCH(int, emptyTicks);
        QFETCH(Bytes, inFront);
        Cycle c;
        QCOMPARE(c.cycle.tick(), PollTick::Sent);
        QCOMPARE(c.requestsSent(), 1);
        QVERIFY(!c.state.SendRequestPending);
        QCOMPARE(c.state.WaitTicks, 0);
        for (int i = 0; i < emptyTicks; ++i)
            QCOMPARE(c.cycle.tick(), PollTick::Waiting);
        QCOMPARE(c.state.RegisterImage[0], std::uint16_t(0));

        c.arrive(inFront + pollReply(18080, 150));
        QCOMPARE(c.cycle.tick(), PollTick::Accepted);
        QCOMPARE(c.state.WaitTicks, emptyTicks + 1);
        QCOMPARE(c.state.SampleCount, 1);
        QVERIFY(c.state.LinkVerified);
        QVERIFY(c.state.SendRequestPending);
        for (int i = 0; i < 98; ++i)
            QCOMPARE(c.state.RegisterImage[size_t(i)], sampleRegister(i));
        QCOMPARE(int(c.state.RegisterImage[98]), 18080);
        QCOMPARE(int(c.state.RegisterImage[99]), 150);
        QCOMPARE(int(c.state.RegisterImage[100]), 0); // never part of a poll

        QCOMPARE(c.cycle.tick(), PollTick::Sent);
        QCOMPARE(c.requestsSent(), 2);
        QCOMPARE(c.state.WaitTicks, 0);
    }

    // 204 of 205 bytes: nothing happens; the last byte makes the next tick accept.
    void incompleteReplyWaits() {
        Cycle c;
        c.cycle.tick();
        Bytes reply = pollReply();
        const std::uint8_t last = reply.back();
        reply.pop_back();
        c.arrive(reply);
        QCOMPARE(c.cycle.tick(), PollTick::Waiting);
        QCOMPARE(c.cycle.tick(), PollTick::Waiting);
        QCOMPARE(c.state.RegisterImage[0], std::uint16_t(0));
        QVERIFY(!c.state.LinkVerified);
        c.arrive({last});
        QCOMPARE(c.cycle.tick(), PollTick::Accepted);
        QCOMPARE(c.state.WaitTicks, 3);
    }

    // Silence, a reply whose CRC fails, or one from a module of another kind: ticks 1..20
    // look at the input, the 21st gives up without looking, the 22nd sends again. Nothing
    // is counted, and none of them reaches the image.
    void giveUpAndResend_data() {
        QTest::addColumn<Bytes>("reply");
        QTest::addColumn<PollTick>("seen");
        QTest::newRow("silence") << Bytes{} << PollTick::Waiting;
        Bytes corrupt = pollReply();
        corrupt[50] ^= 0x04;
        QTest::newRow("crc error") << corrupt << PollTick::Waiting;
        QTest::newRow("byte count wrong") << pollReply(18080, 150, 1, 3, 0x10) << PollTick::Waiting;
        // A device of another kind never reaches the image, though its CRC holds.
        QTest::newRow("identity 18081") << pollReply(18081) << PollTick::WrongIdentity;
    }
    void giveUpAndResend() {
        QFETCH(Bytes, reply);
        QFETCH(PollTick, seen);
        Cycle c;
        // An image that no reply of these carries: none of them may change any entry.
        for (std::size_t i = 0; i < c.state.RegisterImage.size(); ++i)
            c.state.RegisterImage[i] = static_cast<std::uint16_t>(0xA500 + i);
        const auto before = c.state.RegisterImage;
        QCOMPARE(c.cycle.tick(), PollTick::Sent);
        c.arrive(reply);
        for (int t = 1; t <= 20; ++t) {
            // More input does not end the wait early: every tick looks again.
            if (t == 10 && seen == PollTick::Waiting)
                c.arrive(hex("00"));
            QCOMPARE(c.cycle.tick(), seen);
            QCOMPARE(c.state.WaitTicks, t);
        }
        QVERIFY(c.state.RegisterImage == before);
        QCOMPARE(c.requestsSent(), 1);
        QCOMPARE(c.cycle.tick(), PollTick::GaveUp);
        QVERIFY(c.state.SendRequestPending);
        QCOMPARE(c.requestsSent(), 1);
        QCOMPARE(c.cycle.tick(), PollTick::Sent);
        QCOMPARE(c.requestsSent(), 2);
        QCOMPARE(c.cycle.resends(), 1);
        QCOMPARE(c.state.SampleCount, 0);
        QVERIFY(!c.state.LinkVerified);
    }

    // Counters across cycles: SampleCount counts accepted replies only, and LinkVerified
    // survives time-outs and wrong identities until the window clears it.
    void countersAcrossCycles() {
        Cycle c;
        for (int n = 1; n <= 3; ++n) {
            QCOMPARE(c.cycle.tick(), PollTick::Sent);
            c.arrive(pollReply(18080, static_cast<std::uint16_t>(100 + n)));
            QCOMPARE(c.cycle.tick(), PollTick::Accepted);
            QCOMPARE(c.state.SampleCount, n);
            QCOMPARE(int(c.state.RegisterImage[99]), 100 + n);
        }
        QCOMPARE(c.cycle.tick(), PollTick::Sent);
        c.arrive(pollReply(1234));
        for (int t = 0; t < 20; ++t)
            QCOMPARE(c.cycle.tick(), PollTick::WrongIdentity);
        QCOMPARE(c.cycle.tick(), PollTick::GaveUp);
        QCOMPARE(c.cycle.tick(), PollTick::Sent);
        for (int t = 0; t < 21; ++t)
            c.cycle.tick();
        QCOMPARE(c.state.SampleCount, 3);
        QVERIFY(c.state.LinkVerified);
        QCOMPARE(c.cycle.resends(), 2);
    }

    // A write while the cycle waits discards the awaited reply, even one already received:
    // the cycle goes on counting and sends again after its time-out. The write leaves the
    // poll state and the reply state alone.
    void writeWhileWaitingDelaysNextSample() {
        Cycle c;
        c.line->onWrite = [&c](const Bytes& w) {
            if (w[1] == kWriteSingleRegister)
                c.line->feed(w);
        };
        QCOMPARE(c.cycle.tick(), PollTick::Sent);
        c.arrive(pollReply());
        const auto expected = c.rtu->ExpectedDataBytes;
        QVERIFY(c.rtu->WriteRegister(6, 1));
        QCOMPARE(c.rtu->ExpectedDataBytes, expected);
        QVERIFY(!c.state.SendRequestPending);
        QCOMPARE(c.state.WaitTicks, 0);
        for (int t = 0; t < 20; ++t)
            QCOMPARE(c.cycle.tick(), PollTick::Waiting);
        QCOMPARE(c.cycle.tick(), PollTick::GaveUp);
        QCOMPARE(c.cycle.tick(), PollTick::Sent);
        c.arrive(pollReply());
        QCOMPARE(c.cycle.tick(), PollTick::Accepted);
    }
};

QTEST_GUILESS_MAIN(TestPollCycle)
#include "tst_pollcycle.moc"
