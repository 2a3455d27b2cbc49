// Frames, CRC and the decode of read replies.

#include "modbus/replyscan.h"
#include "modbusfixture.h"

#include <QtTest>

using namespace k3vm5td;
using namespace k3vm5td::test;

Q_DECLARE_METATYPE(k3vm5td::test::Bytes)

class TestModbusFrames : public QObject {
    Q_OBJECT

private slots:
    void crc_data() {
        QTest::addColumn<Bytes>("data");
        QTest::addColumn<int>("crc");
        QTest::newRow("read 0..99") << hex("010300000064") << 0x2144;
        QTest::newRow("write 1 to 6") << hex("010600060001") << 0x0BA8;
        QTest::newRow("write 0 to 6") << hex("010600060000") << 0xCB69;
        QTest::newRow("exception to a write") << hex("018602") << 0xA1C3;
        QTest::newRow("check value")
            << Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'} << 0x4B37;
        // A frame followed by its own CRC gives 0.
        QTest::newRow("frame with its crc") << hex("01030000006444 21") << 0x0000;
    }
    void crc() {
        QFETCH(Bytes, data);
        QFETCH(int, crc);
        QCOMPARE(int(ModbusCrc16(data.data(), static_cast<std::uint16_t>(data.size()))), crc);
    }

    void requests_data() {
        QTest::addColumn<int>("function");
        QTest::addColumn<int>("field1");
        QTest::addColumn<int>("field2");
        QTest::addColumn<Bytes>("frame");
        QTest::newRow("read 0..99") << 3 << 0 << 100 << hex("0103000000644421");
        QTest::newRow("write 1 to 6") << 6 << 6 << 1 << hex("01060006 0001A80B");
        QTest::newRow("write 0 to 6") << 6 << 6 << 0 << hex("0106000600 0069CB");
        QTest::newRow("1000000000, low word") << 6 << 10 << 0xCA00 << hex("0106000ACA00FF68");
        QTest::newRow("1000000000, high word") << 6 << 11 << 0x3B9A << hex("0106000B3B9A6B53");
        QTest::newRow("largest fields") << 6 << 65535 << 65535 << withCrc(hex("0106FFFFFFFF"));
    }
    void requests() {
        QFETCH(int, function);
        QFETCH(int, field1);
        QFETCH(int, field2);
        QFETCH(Bytes, frame);
        const Frame8 f = buildRequest(static_cast<std::uint8_t>(function), field1, field2);
        QCOMPARE(Bytes(f.begin(), f.end()), frame);
    }

    // The read request goes out in one write, and only then is the input discarded:
    // bytes still waiting in the port count as the start of the reply.
    void sendReadRequest() {
        ModbusFixture m;
        m.arrive(hex("AABBCC"));
        m.line->feed(hex("DD"));
        m.rtu->SendReadRequest(0, 100, 3);
        QCOMPARE(m.line->writes.size(), size_t(1));
        QCOMPARE(m.line->writes[0], hex("0103000000644421"));
        QCOMPARE(int(m.drv->ReceiveCount), 0);
        QCOMPARE(int(m.rtu->ExpectedDataBytes), 200);
        m.drv->PollInput();
        QCOMPARE(m.received(), hex("DD"));
    }

    // The reply is a frame of 205 bytes anywhere in what arrived: slave 1, function 3, byte
    // count 200 and a CRC that holds over them. Bytes in front and behind are skipped; a
    // copy of the request among those in front, even a garbled one, shows that the line
    // echoes. Once learnt, that stays: a reply without a copy does not unlearn it.
    void decode_data() {
        QTest::addColumn<Bytes>("received");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("echoes");
        const Bytes good = pollReply();
        const Bytes request = hex("0103000000644421");
        QTest::newRow("good") << good << true << false;
        QTest::newRow("00 in front") << hex("00") + good << true << false;
        QTest::newRow("00 FF in front") << hex("00FF") + good << true << false;
        QTest::newRow("request in front") << request + good << true << true;
        QTest::newRow("request, stray byte") << request + hex("FF") + good << true << true;
        QTest::newRow("request with one byte garbled")
            << hex("0103005A00644421") + good << true << true;
        QTest::newRow("request with two bytes garbled")
            << hex("0103005A0064442F") + good << true << true;
        QTest::newRow("half a request in front") << hex("01030000") + good << true << false;
        QTest::newRow("request of another read in front")
            << hex("010300000001840A") + good << true << false;
        QTest::newRow("other address") << pollReply(18080, 150, 0x11) << false << false;
        QTest::newRow("other function") << pollReply(18080, 150, 1, 0x04) << false << false;
        QTest::newRow("other byte count") << pollReply(18080, 150, 1, 3, 0x10) << false << false;
        QTest::newRow("00 behind") << good + hex("00") << true << false;
        QTest::newRow("01 behind") << good + hex("01") << true << false;
        QTest::newRow("FF behind") << good + hex("FF") << true << false;
        QTest::newRow("AA 55 behind") << good + hex("AA55") << true << false;
        QTest::newRow("echo, garbage before and after")
            << request + hex("00") + good + hex("AA55") << true << true;
        QTest::newRow("a foreign reply after the module's")
            << good + pollReply(18081, 150) << true << false;
        QTest::newRow("a cut-off reply after the module's")
            << good + Bytes(good.begin(), good.begin() + 100) << true << false;
        Bytes badCrc = good;
        badCrc.back() ^= 0x01;
        QTest::newRow("crc high byte wrong") << badCrc << false << false;
        Bytes badData = good;
        badData[100] ^= 0x80;
        QTest::newRow("data byte flipped") << request + badData << false << false;
    }
    void decode() {
        QFETCH(Bytes, received);
        QFETCH(bool, valid);
        QFETCH(bool, echoes);
        for (const bool learntBefore : {false, true}) {
            ModbusFixture m;
            if (learntBefore) {
                // An earlier reply behind the line's copy of its request taught that the
                // line echoes; this one must not unteach it.
                m.rtu->SendReadRequest(0, 100, 3);
                m.arrive(hex("0103000000644421") + pollReply());
                m.rtu->DecodeReadReply();
                QVERIFY(m.rtu->ReplyValid && m.rtu->LineEchoes);
            }
            m.rtu->SendReadRequest(0, 100, 3);
            m.arrive(received);
            m.rtu->DecodeReadReply();
            QCOMPARE(m.rtu->ReplyValid, valid);
            QCOMPARE(m.rtu->LineEchoes, learntBefore || (valid && echoes));
            if (!valid)
                continue;
            for (int i = 0; i < 98; ++i)
                QCOMPARE(m.rtu->ReplyRegisters[size_t(i)], sampleRegister(i));
            QCOMPARE(int(m.rtu->ReplyRegisters[98]), 18080);
            QCOMPARE(int(m.rtu->ReplyRegisters[99]), 150);
        }
    }

    // Of two valid frames the module's is taken, wherever it stands; of two of the
    // module's, the later one.
    void latestModuleReplyWins() {
        ModbusFixture m;
        m.rtu->SendReadRequest(0, 100, 3);
        m.arrive(pollReply(18080, 101) + hex("00") + pollReply(18080, 102) + pollReply(18081, 103));
        m.rtu->DecodeReadReply();
        QVERIFY(m.rtu->ReplyValid);
        QCOMPARE(int(m.rtu->ReplyRegisters[99]), 102);
        // Only a foreign one: it is decoded, and the poll refuses it by its identity.
        m.rtu->SendReadRequest(0, 100, 3);
        m.arrive(pollReply(18081, 104));
        m.rtu->DecodeReadReply();
        QVERIFY(m.rtu->ReplyValid);
        QCOMPARE(int(m.rtu->ReplyRegisters[98]), 18081);
    }

    // An exception reply to the read is recognised behind and before other bytes, but never
    // inside a reply that is still arriving.
    void readRefusal_data() {
        QTest::addColumn<Bytes>("received");
        QTest::addColumn<int>("code"); // -1: none
        QTest::newRow("exception 02") << hex("018302C0F1") << 2;
        QTest::newRow("echo, exception, 00")
            << hex("0103000000644421") + withCrc(hex("018304")) + hex("00") << 4;
        QTest::newRow("exception to a write") << hex("018602C3A1") << -1;
        QTest::newRow("bad crc") << hex("018302C0F2") << -1;
        const Bytes good = pollReply();
        QTest::newRow("inside a reply still arriving")
            << Bytes(good.begin(), good.begin() + 60) + hex("018302C0F1") << -1;
    }
    void readRefusal() {
        QFETCH(Bytes, received);
        QFETCH(int, code);
        ModbusFixture m;
        m.rtu->SendReadRequest(0, 100, 3);
        m.arrive(received);
        const auto got = m.rtu->readRefusal();
        QCOMPARE(got ? int(*got) : -1, code);
    }

    // What the received bytes hold, found without the master's state: a reply complete by
    // its length whose CRC fails is known bad at once, however it is framed; the same
    // reply cut short, or a reply whose start is still arriving, may yet come good.
    void scan_data() {
        QTest::addColumn<Bytes>("received");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("start");
        QTest::addColumn<bool>("copyBefore");
        QTest::addColumn<int>("stray");
        QTest::addColumn<int>("after");
        using K = ReplyScan::Kind;
        const Bytes good = pollReply();
        const Bytes request = hex("0103000000644421");
        Bytes badCrc = good;
        badCrc[badCrc.size() - 2] ^= 0xFF;
        const Bytes half(good.begin(), good.begin() + 100);
        QTest::newRow("nothing") << Bytes{} << int(K::Incomplete) << -1 << false << 0 << 0;
        QTest::newRow("half a reply") << half << int(K::Incomplete) << -1 << false << 0 << 0;
        QTest::newRow("echo, half a reply")
            << request + half << int(K::Incomplete) << -1 << false << 0 << 0;
        QTest::newRow("reply") << good << int(K::Registers) << 0 << false << 0 << 0;
        QTest::newRow("echo, 00, reply, AA 55")
            << request + hex("00") + good + hex("AA55") << int(K::Registers) << 9 << true << 1 << 2;
        QTest::newRow("another identity")
            << pollReply(12345) << int(K::Foreign) << 0 << false << 0 << 0;
        QTest::newRow("crc fails") << badCrc << int(K::Corrupt) << 0 << false << 0 << 0;
        QTest::newRow("echo, crc fails, 00")
            << request + badCrc + hex("00") << int(K::Corrupt) << 8 << true << 0 << 1;
        QTest::newRow("crc fails, one byte short") << Bytes(badCrc.begin(), badCrc.end() - 1)
                                                   << int(K::Incomplete) << -1 << false << 0 << 0;
        QTest::newRow("exception")
            << withCrc(hex("018302")) << int(K::Exception) << 0 << false << 0 << 0;
        QTest::newRow("exception inside a reply")
            << half + withCrc(hex("018302")) << int(K::Incomplete) << -1 << false << 0 << 0;
        QTest::newRow("another address, crc fails")
            << Bytes{0x11} + Bytes(badCrc.begin() + 1, badCrc.end()) << int(K::Incomplete) << -1
            << false << 0 << 0;
    }
    void scan() {
        QFETCH(Bytes, received);
        QFETCH(int, kind);
        QFETCH(int, start);
        QFETCH(bool, copyBefore);
        QFETCH(int, stray);
        QFETCH(int, after);
        const ReplyScan r = scanReadReply(received, buildRequest(3, 0, 100), 200);
        QCOMPARE(int(r.kind), kind);
        QCOMPARE(r.start, start);
        QCOMPARE(r.copyBefore, copyBefore);
        QCOMPARE(r.strayBefore, start < 0 ? 0 : stray);
        QCOMPARE(r.bytesAfter, start < 0 ? 0 : after);
        if (r.kind == ReplyScan::Kind::Exception)
            QCOMPARE(int(r.exceptionCode), 2);
    }

    // A failed check leaves the registers of the last reply that passed; replies too short
    // to hold the registers fail without reading past what was received.
    void failedCheckKeepsRegisters_data() {
        QTest::addColumn<Bytes>("reply");
        Bytes badCrc = pollReply(18080, 7);
        badCrc[150] ^= 0x55;
        QTest::newRow("bad crc") << badCrc;
        QTest::newRow("exception reply") << hex("018302C0F1");
        QTest::newRow("two bytes") << hex("0103");
        QTest::newRow("one byte") << hex("01");
        QTest::newRow("nothing") << Bytes{};
        QTest::newRow("short with valid crc") << withCrc(hex("010302ABCD"));
    }
    void failedCheckKeepsRegisters() {
        QFETCH(Bytes, reply);
        ModbusFixture m;
        m.rtu->SendReadRequest(0, 100, 3);
        m.arrive(pollReply(18080, 150));
        m.rtu->DecodeReadReply();
        QVERIFY(m.rtu->ReplyValid);
        const auto before = m.rtu->ReplyRegisters;

        m.rtu->SendReadRequest(0, 100, 3);
        m.arrive(reply);
        m.rtu->DecodeReadReply();
        QVERIFY(!m.rtu->ReplyValid);
        QVERIFY(m.rtu->ReplyRegisters == before);
    }
};

QTEST_GUILESS_MAIN(TestModbusFrames)
#include "tst_modbusframes.moc"
