// The driver's rules, on the recording fake line.

#include "serial/VKR_ComDrv.h"
#include "serial/dcb.h"
#include "serial/fakeline.h"

#include <QtTest>

using namespace k3vm5td;

// The init slot gives every test function a new driver over a new FakeLine, so recorded calls,
// buffers and the clock never carry over between tests.
class TestDriver : public QObject {
    Q_OBJECT

    FakeLine* fake = nullptr;
    // The driver owns the FakeLine; fake is a raw view of that same object and stays valid only as
    // long as drv.
    std::unique_ptr<TVKRCommDriver> drv;
    // The fake millisecond clock that the driver reads for its write timeout. By default it stands
    // still; tests that need time to pass install a tick source that advances it on each read.
    std::uint32_t now = 0;

    void make() {
        auto line = std::make_unique<FakeLine>();
        fake = line.get();
        drv = std::make_unique<TVKRCommDriver>(nullptr, std::move(line));
        // Port index i resolves to /dev/fake<i>, so pnCOM3 opens /dev/fake2 (the index counts from
        // 0).
        drv->setPortResolver([](int i) { return "/dev/fake" + std::to_string(i); });
        now = 0;
        drv->setTickSource([this] { return now; });
    }

private slots:
    void init() { make(); }

    void defaults() {
        QCOMPARE(drv->ComPort(), pnCOM1);
        QCOMPARE(drv->ComPortSpeed(), br9600);
        QCOMPARE(drv->ComPortDataBits(), db8BITS);
        QCOMPARE(drv->ComPortStopBits(), sb1BITS);
        QCOMPARE(drv->ComPortParity(), ptNONE);
        QCOMPARE(drv->ComPortInBufSize(), 1024);
        QCOMPARE(drv->ComPortOutBufSize(), 512);
        QCOMPARE(drv->ComPortPollingDelay(), 5);
        QCOMPARE(drv->OutputTimeout(), 4000);
        // On a closed port, free output space reads as 65535 and a send writes nothing, returning
        // 0.
        QCOMPARE(drv->FreeOutputSpace(), 65535);
        QCOMPARE(drv->SendBytes(reinterpret_cast<const std::uint8_t*>("x"), 1), 0);
        QVERIFY(!drv->IsPortOpen());
    }

    void dcb_data() {
        QTest::addColumn<bool>("dtr");
        QTest::addColumn<bool>("cts");
        QTest::addColumn<bool>("xon");
        QTest::addColumn<uint>("flags");
        // Each option adds its own bits to the base 0x0001: DTR adds 0x0010, RTS/CTS 0x2004 and
        // XON/XOFF 0x0300. The "all" row is their OR, 0x0001|0x0010|0x2004|0x0300 = 0x2315.
        QTest::newRow("plain") << false << false << false << 0x0001u;
        QTest::newRow("dtr") << true << false << false << 0x0011u;
        QTest::newRow("rtscts") << false << true << false << 0x2005u;
        QTest::newRow("xonxoff") << false << false << true << 0x0301u;
        QTest::newRow("all") << true << true << true << 0x2315u;
    }
    void dcb() {
        QFETCH(bool, dtr);
        QFETCH(bool, cts);
        QFETCH(bool, xon);
        QFETCH(uint, flags);
        LineSettings s;
        s.dtrOn = dtr;
        s.ctsFlow = cts;
        s.xonXoff = xon;
        s.baudRate = 57600;
        s.parity = 2;
        const DcbImage d = buildDcb(s);
        QCOMPARE(d.flags, flags);
        QCOMPARE(d.DCBlength, 28u);
        QCOMPARE(d.BaudRate, 57600u);
        QCOMPARE(d.XonLim, 256);
        QCOMPARE(d.XoffLim, 1);
        QCOMPARE(d.Parity, 2);
        QCOMPARE(int(d.XonChar), 0x11);
        QCOMPARE(int(d.XoffChar), 0x13);
    }

    void openAppliesSettingsInOrder() {
        drv->setComPort(pnCOM3);
        drv->setComPortSpeed(br57600);
        drv->setComPortDataBits(db8BITS);
        drv->setComPortParity(ptEVEN);
        drv->setComPortStopBits(sb1BITS);
        // Setters on a closed port only store their values. OpenPort applies them in the order
        // open, one configure, then a purge of both directions, and starts the poll timer.
        QCOMPARE(fake->count("configure"), 0); // closed: nothing applied yet
        QVERIFY(drv->OpenPort());
        QCOMPARE(fake->calls[0].what, std::string("open"));
        QCOMPARE(fake->calls[0].device, std::string("/dev/fake2"));
        QCOMPARE(fake->calls[1].what, std::string("configure"));
        const LineSettings& s = fake->calls[1].settings;
        QCOMPARE(s.baudRate, 57600u);
        QCOMPARE(s.byteSize, 8);
        QCOMPARE(s.parity, 2);
        // sb1BITS goes to the line as stop-bits value 0, and ptEVEN as parity 2.
        QCOMPARE(s.stopBits, 0);
        QVERIFY(!s.dtrOn && !s.ctsFlow && !s.xonXoff);
        QCOMPARE(fake->calls[2].what, std::string("purge"));
        QVERIFY(fake->calls[2].input && fake->calls[2].output);
        QVERIFY(drv->pollTimerActive());

        // A second open changes nothing; a port number assigned while open is dropped.
        QVERIFY(drv->OpenPort());
        QCOMPARE(fake->count("open"), 1);
        drv->setComPort(pnCOM5);
        QCOMPARE(drv->ComPort(), pnCOM3);

        // A line property on an open port applies at once and resets DTR/RTS.
        drv->SetDtrLine(true);
        drv->SetRtsLine(true);
        QVERIFY(fake->dtr && fake->rts);
        // Reconfiguring an open port ends with a purge and leaves DTR and RTS low, so callers must
        // raise them again after any line-property change.
        drv->setComPortSpeed(br115200);
        QCOMPARE(fake->calls.back().what, std::string("purge"));
        QVERIFY(!fake->dtr && !fake->rts);

        drv->ClosePort();
        QVERIFY(!drv->IsPortOpen());
        QVERIFY(!drv->pollTimerActive());
        // A second close does not reach the line. The single "dtr" call counted below is the one
        // made while the port was open.
        drv->ClosePort();
        QCOMPARE(fake->count("close"), 1);
        drv->SetDtrLine(true);
        QCOMPARE(fake->count("dtr"), 1); // closed: nothing
    }

    void openFailures_data() {
        QTest::addColumn<int>("error");
        QTest::newRow("busy") << int(LineError::Busy);
        QTest::newRow("missing") << int(LineError::Missing);
    }
    // A failed open leaves the port closed with no poll timer and records the line's error. A
    // later ClosePort therefore has nothing to close.
    void openFailures() {
        QFETCH(int, error);
        fake->openResult = LineError(error);
        QVERIFY(!drv->OpenPort());
        QVERIFY(!drv->IsPortOpen());
        QVERIFY(!drv->pollTimerActive());
        QCOMPARE(drv->lastOpenError(), LineError(error));
        drv->ClosePort();
        QCOMPARE(fake->count("close"), 0);
    }

    void unmappedPortFailsCleanly() {
        // An empty resolved device name fails as Missing without ever calling open on the line.
        drv->setPortResolver([](int) { return std::string(); });
        QVERIFY(!drv->OpenPort());
        QCOMPARE(fake->count("open"), 0);
        QCOMPARE(drv->lastOpenError(), LineError::Missing);
    }

    void propertiesTakenOnlyInTheirState() {
        // The out-buffer size is taken only while the port is open, and the in-buffer size only
        // while it is closed and no larger than ReceiveBuffer's 1024.
        drv->setComPortOutBufSize(100); // closed: dropped
        QCOMPARE(drv->ComPortOutBufSize(), 512);
        drv->setComPortInBufSize(2000); // larger than ReceiveBuffer: refused
        QCOMPARE(drv->ComPortInBufSize(), 1024);
        QVERIFY(drv->OpenPort());
        drv->setComPortInBufSize(256); // open: dropped
        QCOMPARE(drv->ComPortInBufSize(), 1024);
        drv->setComPortOutBufSize(100);
        QCOMPARE(drv->ComPortOutBufSize(), 100);
        fake->outputQueuedValue = 30;
        // Free space is the out-buffer size minus the queued bytes, modulo 65536. For example, 100
        // − 30 = 70, while 100 − 130 = −30 wraps to 65506.
        QCOMPARE(drv->FreeOutputSpace(), 70);
        fake->outputQueuedValue = 130; // taken modulo 65536
        QCOMPARE(drv->FreeOutputSpace(), 65536 - 30);
    }

    void receiveLimit_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("incoming");
        QTest::addColumn<int>("after");
        QTest::addColumn<int>("firstAt"); // where the new bytes start
        // New bytes are appended while the total stays within 1023; otherwise they start over at
        // 0. 1000 + 24 = 1024 restarts, and even a single 1024-byte read from 0 takes the restart
        // path and fills the buffer whole. The handler always receives the count just read.
        QTest::newRow("fits to 1023") << 1000 << 23 << 1023 << 1000;
        QTest::newRow("one past 1023 starts over") << 1000 << 24 << 24 << 0;
        QTest::newRow("a single read of 1024") << 0 << 1024 << 1024 << 0;
        QTest::newRow("nothing read") << 17 << 0 << 17 << -1;
    }
    void receiveLimit() {
        QFETCH(int, before);
        QFETCH(int, incoming);
        QFETCH(int, after);
        QFETCH(int, firstAt);
        QVERIFY(drv->OpenPort());
        int handled = 0;
        drv->OnReceiveData = [&](TVKRCommDriver* s, const std::uint8_t*, std::int32_t n) {
            QCOMPARE(s, drv.get());
            handled = n;
        };
        // ReceiveCount is 16-bit, hence the cast.
        drv->ReceiveCount = static_cast<std::uint16_t>(before);
        std::vector<std::uint8_t> bytes(static_cast<size_t>(incoming), 0xAB);
        fake->feed(bytes);
        drv->PollInput();
        QCOMPARE(int(drv->ReceiveCount), after);
        QCOMPARE(handled, incoming);
        if (firstAt >= 0)
            QCOMPARE(int(drv->ReceiveBuffer[static_cast<size_t>(firstAt)]), 0xAB);
    }

    void failedReadIsNothing() {
        QVERIFY(drv->OpenPort());
        drv->ReceiveCount = 5;
        fake->feed({1, 2, 3});
        // A failed read discards the pending bytes and leaves ReceiveCount and the buffer
        // untouched.
        fake->readFails = true;
        drv->PollInput();
        QCOMPARE(int(drv->ReceiveCount), 5);
    }

    void pollTimerAccumulates() {
        QVERIFY(drv->OpenPort());
        fake->feed({0x01, 0x03});
        // Reads happen only on the poll timer's ticks, so the bytes arrive only while QTRY spins
        // the event loop.
        QTRY_COMPARE(int(drv->ReceiveCount), 2);
        drv->ClosePort();
        fake->feed({0x05});
        QTest::qWait(30);
        QCOMPARE(int(drv->ReceiveCount), 2); // polls stop, the buffer keeps its contents
        QCOMPARE(int(drv->ReceiveBuffer[1]), 0x03);
    }

    void partialWritesContinueWithTheRest() {
        QVERIFY(drv->OpenPort());
        // With 3 bytes taken per write, the 8 bytes go out as 3 + 3 + 2, and the return value is
        // the full 8. A zero or negative length returns 0 without writing.
        fake->writeLimit = 3;
        const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        QCOMPARE(drv->SendBytes(data, 8), 8);
        QCOMPARE(fake->writes.size(), size_t(3));
        QCOMPARE(fake->writes[1], (std::vector<std::uint8_t>{4, 5, 6}));
        QCOMPARE(fake->allWritten(), std::vector<std::uint8_t>(data, data + 8));
        QCOMPARE(drv->SendBytes(data, 0), 0);
        QCOMPARE(drv->SendBytes(data, -4), 0);
    }

    void fullQueueTimesOut() {
        QVERIFY(drv->OpenPort());
        fake->writeLimit = 2;
        const std::uint8_t data[6] = {1, 2, 3, 4, 5, 6};
        // After the first write the queue is full and stays so; the clock runs on.
        fake->onWrite = [&](const std::vector<std::uint8_t>&) { fake->outputQueuedValue = 512; };
        drv->setTickSource([this] { return now += 500; });
        QCOMPARE(drv->SendBytes(data, 6), -2);
    }

    void writeThatTakesNothingEnds() {
        QVERIFY(drv->OpenPort());
        fake->writeLimit = 0; // room reported, but nothing is taken
        // A write that reports room but takes no bytes must not loop; the advancing clock would
        // otherwise end it only at the timeout.
        drv->setTickSource([this] { return now += 1000; });
        const std::uint8_t data[2] = {1, 2};
        QCOMPARE(drv->SendBytes(data, 2), 0);
    }

    void failedWriteEndsAtOnce() {
        QVERIFY(drv->OpenPort());
        fake->writeFails = true;
        const std::uint8_t data[2] = {1, 2};
        QCOMPARE(drv->SendBytes(data, 2), 0); // no 4 s spin on a vanished port
    }

    // Elapsed time is computed modulo 2^32. Starting 256 ms before the wrap and adding 100 ms per
    // read, the send still stops about 4 s later, which the bound on now checks, instead of
    // spinning until the counter catches up again.
    void tickWrapsModulo32Bits() {
        QVERIFY(drv->OpenPort());
        fake->outputQueuedValue = 512;
        now = 0xFFFFFF00u;
        drv->setTickSource([this] { return now += 100; });
        const std::uint8_t data[1] = {1};
        QCOMPARE(drv->SendBytes(data, 1), 0); // ends after ~4 s of fake time across the wrap
        QVERIFY(now < 0x00002000u);
    }

    void pollingDelay() {
        QVERIFY(drv->OpenPort());
        // Changing the polling delay on an open port stores the new value and keeps the timer
        // running.
        drv->setComPortPollingDelay(5);
        QVERIFY(drv->pollTimerActive());
        drv->setComPortPollingDelay(20);
        QCOMPARE(drv->ComPortPollingDelay(), 20);
        QVERIFY(drv->pollTimerActive());
    }
};

// No widgets are needed, but the poll timer needs the event loop that this main provides.
QTEST_GUILESS_MAIN(TestDriver)
#include "tst_driver.moc"
