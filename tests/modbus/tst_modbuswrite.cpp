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
    void echoRules_data() {
        QTest::addColumn<Bytes>("answer");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("echoSleeps"); // 2 ms sleeps in all
        QTest::newRow("exact echo") << kWrite1To6 << true << 1 << 1;
        QTest::newRow("other address") << hex("0206000600 01A80B") << true << 1 << 1;
        QTest::newRow("other low byte of value") << hex("0106000600 07A80B") << true << 1 << 1;
        QTest::newRow("crc not checked") << hex("0106000600 010000") << true << 1 << 1;
        QTest::newRow("five bytes, full wait") << hex("0106000600") << true << 1 << 25;
        QTest::newRow("other high byte of value") << hex("0106000601 01A80B") << false << 6 << 6;
        QTest::newRow("other register") << hex("0106000700 01A80B") << false << 6 << 6;
        QTest::newRow("other function") << hex("0103000600 01A80B") << false << 6 << 6;
        QTest::newRow("exception reply") << hex("018602C3A1") << false << 6 << 6 * 25;
        QTest::newRow("four bytes") << hex("01060006") << false << 6 << 6 * 25;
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

    // The echo arrives in pieces: the wait goes on until six bytes are in.
    void echoInPieces() {
        ModbusFixture m;
        m.line->readChunk = 2;
        m.line->onWrite = [&m](const Bytes& w) { m.line->feed(w); };
        QVERIFY(m.rtu->WriteRegisterOnce(6, 1, 6));
        QCOMPARE(m.sleepsOf(2), 3);
        QCOMPARE(int(m.drv->ReceiveCount), 6);
    }

    // A late reply to an earlier poll, still waiting in the port when the write goes out,
    // is taken as the start of the echo: its function code 3 fails the first attempt and
    // the second, after 100 ms, succeeds.
    void latePollReplyFailsFirstAttempt() {
        ModbusFixture m;
        m.line->feed(hex("0103C8000100020003"));
        m.line->onWrite = [&m](const Bytes& w) { m.line->feed(w); };
        QVERIFY(m.rtu->WriteRegister(6, 1));
        QCOMPARE(int(m.line->writes.size()), 2);
        QCOMPARE(m.sleeps, (std::vector<long long>{2, 100, 2}));
    }

    // An attempt is confirmed only by bytes of its own reply. With the previous write's
    // echo still in ReceiveBuffer, a stray byte or a fragment must not complete a
    // comparison with that old echo.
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
