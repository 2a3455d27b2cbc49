// The confirmed register write and its echo rules, on the recording fake line.

#include "modbusfixture.h"

#include <QtTest>

using namespace k3vm5td;
using namespace k3vm5td::test;

Q_DECLARE_METATYPE(k3vm5td::test::Bytes)

namespace {

const Bytes kWrite1To6 = hex("0106000600 01A80B");

} // namespace

class TestModbusWrite : public QObject {
    Q_OBJECT

private slots:
    // A module that echoes what it is sent confirms at the first attempt; a 32-bit value
    // goes low word to n, then high word to n + 1.
    void requestsOnTheLine_data() {
        QTest::addColumn<QList<int>>("writes"); // register, value, register, value, ...
        QTest::addColumn<Bytes>("sent");
        QTest::newRow("1 to register 6") << QList<int>{6, 1} << kWrite1To6;
        QTest::newRow("0 to register 6") << QList<int>{6, 0} << hex("0106000600 0069CB");
        QTest::newRow("1000000000 to 10/11")
            << QList<int>{10, 1000000000 & 0xFFFF, 11, 1000000000 >> 16}
            << hex("0106000ACA00FF68") + hex("0106000B3B9A6B53");
    }
    void requestsOnTheLine() {
        QFETCH(QList<int>, writes);
        QFETCH(Bytes, sent);
        ModbusFixture m;
        m.line->onWrite = [&m](const Bytes& w) { m.line->feed(w); };
        for (qsizetype i = 0; i < writes.size(); i += 2)
            QVERIFY(m.rtu->WriteRegister(writes[i], static_cast<std::uint16_t>(writes[i + 1])));
        QCOMPARE(m.line->allWritten(), sent);
        QCOMPARE(m.line->writes.size(), size_t(writes.size() / 2)); // one write per frame
        QCOMPARE(m.sleepsOf(100), 0);
        // The write never touches the read reply state.
        QCOMPARE(int(m.rtu->ExpectedDataBytes), 0);
        QVERIFY(!m.rtu->ReplyValid);
    }

    // What the module answers to each attempt at writing 1 to register 6, and the outcome.
    // Only the complete echo, all eight bytes equal to the request, confirms, wherever it
    // stands among what arrived; whatever is not that is waited out to the end of the 25
    // polls.
    void echoRules_data() {
        QTest::addColumn<Bytes>("answer");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("echoSleeps"); // 2 ms sleeps in all
        QTest::newRow("exact echo") << kWrite1To6 << true << 1 << 1;
        QTest::newRow("stray bytes in front") << hex("00FF") + kWrite1To6 << true << 1 << 1;
        QTest::newRow("other address") << hex("0206000600 01A80B") << false << 6 << 6 * 25;
        QTest::newRow("other low byte of value")
            << hex("0106000600 07A80B") << false << 6 << 6 * 25;
        QTest::newRow("other high byte of value")
            << hex("0106000601 01A80B") << false << 6 << 6 * 25;
        QTest::newRow("other register") << hex("0106000700 01A80B") << false << 6 << 6 * 25;
        QTest::newRow("other function") << hex("0103000600 01A80B") << false << 6 << 6 * 25;
        QTest::newRow("crc low byte wrong") << hex("0106000600 01A90B") << false << 6 << 6 * 25;
        QTest::newRow("echo and 00 behind") << kWrite1To6 + hex("00") << true << 1 << 1;
        QTest::newRow("echo and FF behind") << kWrite1To6 + hex("FF") << true << 1 << 1;
        QTest::newRow("echo and AA 55 behind") << kWrite1To6 + hex("AA55") << true << 1 << 1;
        QTest::newRow("garbage on both sides")
            << hex("AA") + kWrite1To6 + hex("AA55") << true << 1 << 1;
        QTest::newRow("seven bytes") << hex("0106000600 01A8") << false << 6 << 6 * 25;
        QTest::newRow("exception reply") << hex("018602C3A1") << false << 6 << 6 * 25;
        QTest::newRow("silence") << Bytes{} << false << 6 << 6 * 25;
    }
    void echoRules() {
        QFETCH(Bytes, answer);
        QFETCH(bool, ok);
        QFETCH(int, attempts);
        QFETCH(int, echoSleeps);
        ModbusFixture m;
        m.line->onWrite = [&](const Bytes&) { m.line->feed(answer); };
        QCOMPARE(m.rtu->WriteRegister(6, 1), ok);
        QCOMPARE(int(m.line->writes.size()), attempts);
        for (const auto& w : m.line->writes)
            QCOMPARE(w, kWrite1To6);
        QCOMPARE(m.sleepsOf(2), echoSleeps);
        // 100 ms after every failed attempt, the sixth included.
        QCOMPARE(m.sleepsOf(100), ok ? attempts - 1 : 6);
        QCOMPARE(int(m.sleeps.size()), m.sleepsOf(2) + m.sleepsOf(100));
    }

    // The echo arrives in pieces: the wait goes on until all eight bytes are in.
    void echoInPieces() {
        ModbusFixture m;
        m.line->readChunk = 2;
        m.line->onWrite = [&m](const Bytes& w) { m.line->feed(w); };
        QVERIFY(m.rtu->WriteRegisterOnce(6, 1, 6));
        QCOMPARE(m.sleepsOf(2), 4);
        QCOMPARE(m.received(), kWrite1To6);
    }

    // Input that is already there when the write starts, in the system's queue (the tail of
    // a poll reply) or in ReceiveBuffer, is discarded before the request goes out, so the
    // module's echo confirms the first attempt.
    void pendingInputIsDiscardedFirst() {
        ModbusFixture m;
        m.arrive(hex("0103C8000100020003"));
        m.line->feed(hex("00040005"));
        m.line->onWrite = [&m](const Bytes& w) { m.line->feed(w); };
        QVERIFY(m.rtu->WriteRegister(6, 1));
        QCOMPARE(int(m.line->writes.size()), 1);
        QCOMPARE(m.sleeps, (std::vector<long long>{2}));
        QCOMPARE(m.received(), kWrite1To6);
        // The input purge comes before the request.
        QCOMPARE(m.line->calls.back().what, std::string("write"));
        const auto& before = m.line->calls[m.line->calls.size() - 2];
        QCOMPARE(before.what, std::string("purge"));
        QVERIFY(before.input);
    }

    // On a line that echoes every request (learnt from the poll), the first copy of the
    // request is the line's own: only a second copy after it, from the module, confirms.
    void echoingLine_data() {
        QTest::addColumn<bool>("lineEchoes");
        QTest::addColumn<Bytes>("answer"); // what arrives after each request
        QTest::addColumn<bool>("ok");
        QTest::newRow("line's copy only (module gone)") << true << kWrite1To6 << false;
        QTest::newRow("line's copy and the echo") << true << kWrite1To6 + kWrite1To6 << true;
        QTest::newRow("copy, stray byte, echo")
            << true << kWrite1To6 + hex("FF") + kWrite1To6 << true;
        QTest::newRow("copy and a changed echo")
            << true << kWrite1To6 + hex("0106000600 07A80B") << false;
        QTest::newRow("quiet line, one echo") << false << kWrite1To6 << true;
        // The line may garble its copy; the module's exact echo behind it still counts, and
        // a garbled copy alone confirms nothing.
        QTest::newRow("garbled copy and the echo")
            << true << hex("0106005A0001A80B") + kWrite1To6 << true;
        QTest::newRow("garbled copy only") << true << hex("0106005A0001A80B") << false;
        QTest::newRow("echo and 00 behind") << true << kWrite1To6 + kWrite1To6 + hex("00") << true;
    }
    void echoingLine() {
        QFETCH(bool, lineEchoes);
        QFETCH(Bytes, answer);
        QFETCH(bool, ok);
        ModbusFixture m;
        m.rtu->LineEchoes = lineEchoes;
        m.line->onWrite = [&](const Bytes&) { m.line->feed(answer); };
        QCOMPARE(m.rtu->WriteRegister(6, 1), ok);
        QCOMPARE(int(m.line->writes.size()), ok ? 1 : 6);
    }

    // An exception reply: the window's write waits it out and tries six times, as on any
    // other failed attempt; a caller that asks to stop on refusals gets the code at once.
    void refusal_data() {
        QTest::addColumn<bool>("stop");
        QTest::addColumn<Bytes>("answer");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("echoSleeps");
        QTest::newRow("window") << false << hex("018602C3A1") << 6 << 6 * 25;
        QTest::newRow("stops at the first") << true << hex("018602C3A1") << 1 << 1;
        QTest::newRow("behind the line's copy, 00 after")
            << true << kWrite1To6 + hex("018602C3A1") + hex("00") << 1 << 1;
    }
    void refusal() {
        QFETCH(bool, stop);
        QFETCH(Bytes, answer);
        QFETCH(int, attempts);
        QFETCH(int, echoSleeps);
        ModbusFixture m;
        m.rtu->LineEchoes = true;
        m.rtu->StopOnRefusal = stop;
        m.line->onWrite = [&](const Bytes&) { m.line->feed(answer); };
        const WriteResult w = m.rtu->writeRegister(6, 1);
        QVERIFY(!w.confirmed());
        QCOMPARE(int(m.line->writes.size()), attempts);
        QCOMPARE(w.attempts, attempts);
        QCOMPARE(m.sleepsOf(2), echoSleeps);
        QCOMPARE(m.sleepsOf(100), stop ? 0 : 6);
        QCOMPARE(w.end, WriteEnd::Refused);
        QCOMPARE(int(w.exceptionCode), 2);
    }

    // A line that vanishes during a write ends it: no more waiting for an echo, no more
    // attempts, no pauses.
    void lostLineEndsTheWrite() {
        ModbusFixture m;
        m.line->onWrite = [&m](const Bytes&) { m.line->lostFlag = true; };
        QVERIFY(!m.rtu->WriteRegister(6, 1));
        QCOMPARE(int(m.line->writes.size()), 1);
        QCOMPARE(m.sleepsOf(2), 0);
        QCOMPARE(m.sleepsOf(100), 0);
    }

    // The poll teaches the write: a reply behind a copy of the read request marks the line
    // as echoing, and from then on the line's copy of a write does not confirm it.
    void pollTeachesEcho() {
        ModbusFixture m;
        m.rtu->SendReadRequest(0, 100, 3);
        m.arrive(hex("0103000000644421") + pollReply());
        m.rtu->DecodeReadReply();
        QVERIFY(m.rtu->ReplyValid);
        QVERIFY(m.rtu->LineEchoes);
        m.line->onWrite = [&m](const Bytes& w) { m.line->feed(w); }; // the line's copy only
        QVERIFY(!m.rtu->WriteRegister(6, 1));
    }

    // An attempt is confirmed only by bytes of its own reply. With the previous write's
    // echo still in ReceiveBuffer, a stray byte or a fragment must not complete an echo
    // with what that old one left.
    void staleEchoDoesNotConfirm_data() {
        QTest::addColumn<Bytes>("stray");
        QTest::newRow("one byte") << hex("01");
        QTest::newRow("four bytes") << hex("01060006");
    }
    void staleEchoDoesNotConfirm() {
        QFETCH(Bytes, stray);
        ModbusFixture m;
        m.line->onWrite = [&m](const Bytes& w) { m.line->feed(w); };
        QVERIFY(m.rtu->WriteRegister(6, 1));
        QCOMPARE(m.received(), kWrite1To6);

        m.line->onWrite = [&](const Bytes&) { m.line->feed(stray); };
        QVERIFY(!m.rtu->WriteRegister(6, 1));
        QCOMPARE(int(m.line->writes.size()), 1 + 6);
    }
};

QTEST_GUILESS_MAIN(TestModbusWrite)
#include "tst_modbuswrite.moc"
