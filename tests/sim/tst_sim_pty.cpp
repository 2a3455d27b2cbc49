// k3vm5td-sim as a program: started here, spoken to over its pseudo-terminal with the
// project's own serial driver (and raw termios where the driver would hide the case).

#include "modbus/MODBUS_RTU.h"
#include "serial/VKR_ComDrv.h"
#include "sim/crc.h"
#include "support/simprocess.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace k3vm5td;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Upper bound for each QTRY wait on the simulator. A check that is met sooner returns at once.
constexpr int kWaitMs = 5000;

// Appends the Modbus CRC low byte first, as RTU frames carry it. For example, kReadAll's trailing
// 44 21 is this CRC of its first six bytes.
Bytes withCrc(Bytes f) {
    const std::uint16_t crc = sim::modbusCrc(f);
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

Bytes frame(std::initializer_list<std::uint8_t> head) {
    return withCrc(Bytes(head));
}

// Builds a serial driver set to 8 data bits, even parity and one stop bit. The resolver ignores
// the port number and always returns the simulator's link, so OpenPort opens the pseudo-terminal.
std::unique_ptr<TVKRCommDriver> driverFor(const QString& device, TComPortBaudRate speed) {
    auto d = std::make_unique<TVKRCommDriver>();
    const std::string path = device.toStdString();
    // The path is captured by value, so the resolver stays valid after device goes out of scope.
    d->setPortResolver([path](int) { return path; });
    d->setComPortSpeed(speed);
    d->setComPortDataBits(db8BITS);
    d->setComPortParity(ptEVEN);
    d->setComPortStopBits(sb1BITS);
    return d;
}

void send(TVKRCommDriver& d, const Bytes& bytes) {
    // Resetting ReceiveCount before sending makes ReceiveCount and received() cover only the
    // answer to this request. The compare fails if the driver wrote fewer bytes than given.
    d.ReceiveCount = 0;
    QCOMPARE(d.SendBytes(bytes.data(), static_cast<std::int32_t>(bytes.size())),
             static_cast<std::int32_t>(bytes.size()));
}

Bytes received(const TVKRCommDriver& d) {
    // Copies only the ReceiveCount bytes received so far, not the whole buffer.
    return Bytes(d.ReceiveBuffer.begin(), d.ReceiveBuffer.begin() + d.ReceiveCount);
}

// Register r of a read reply for registers 0..n-1 in the driver's buffer.
std::uint16_t replyRegister(const TVKRCommDriver& d, int r) {
    // Bytes 0..2 are address, function and byte count, and each register then takes two bytes,
    // high byte first. For example, register 98 sits at bytes 199 and 200.
    return static_cast<std::uint16_t>(d.ReceiveBuffer[3 + 2 * r] << 8 | d.ReceiveBuffer[4 + 2 * r]);
}

bool replyCrcOk(const TVKRCommDriver& d) {
    const int n = d.ReceiveCount;
    // Five bytes is the shortest reply, an exception (address, function, code, two CRC bytes).
    // Anything shorter is rejected before the offsets n - 2 and n - 1 could go below 0.
    if (n < 5)
        return false;
    // The CRC covers all but the last two bytes, which hold it low byte first.
    const std::uint16_t crc = sim::modbusCrc(std::span(d.ReceiveBuffer.data(), n - 2));
    return d.ReceiveBuffer[n - 2] == (crc & 0xFF) && d.ReceiveBuffer[n - 1] == (crc >> 8);
}

// The slave side with plain termios, for what the driver would hide (it purges on open).
struct RawPort {
    // Stays -1 when the open fails, and the tests check fd before using the port.
    int fd = -1;
    explicit RawPort(const QString& path) {
        // O_NONBLOCK lets read() return at once when nothing is waiting, which read(ms) below
        // relies on. O_NOCTTY keeps the pty from becoming the test's controlling terminal.
        fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return;
        // Raw mode at 57600 turns off echo, line editing and byte translation, so frames pass
        // unchanged.
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B57600);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    ~RawPort() { close(); }
    void close() {
        if (fd >= 0)
            ::close(fd);
        // Resetting fd makes a second close, such as the destructor after an explicit close(), do
        // nothing.
        fd = -1;
    }
    // True only when a single write() call took every byte.
    bool write(const Bytes& b) { return ::write(fd, b.data(), b.size()) == ssize_t(b.size()); }
    // Everything that arrives within ms.
    Bytes read(int ms) {
        // The loop always runs for the full ms, so an empty result means nothing arrived in the
        // whole window. When nothing is waiting, qWait(2) keeps the Qt event loop turning between
        // reads.
        Bytes got;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            std::uint8_t buf[512];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            else
                QTest::qWait(2);
        }
        return got;
    }
};

// Reads holding registers 0..99 (count 0x64) from slave 1. Its answer is 205 bytes: 3 header
// bytes, 200 data bytes and 2 CRC bytes.
const Bytes kReadAll = {0x01, 0x03, 0x00, 0x00, 0x00, 0x64, 0x44, 0x21};

} // namespace

class TestSimPty : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Every test starts this binary, so a missing build fails once here with the hint about
        // K3VM5TD_BIN_DIR.
        QVERIFY2(QFile::exists(SimProcess::binary()), "k3vm5td-sim not built (K3VM5TD_BIN_DIR)");
    }

    // Runs the same poll with real line timing and with --no-pacing, where answers come out at
    // once.
    void pollAndWrite_data() {
        QTest::addColumn<bool>("paced");
        QTest::newRow("paced") << true;
        QTest::newRow("no pacing") << false;
    }
    void pollAndWrite() {
        QFETCH(bool, paced);
        SimProcess sim;
        // Registers 0 and 2 are preset and --inputs sets the inputs register, so the first poll
        // can check all three.
        QStringList args = {"--set", "0=5000", "--set", "2=1000", "--inputs", "0x81"};
        if (!paced)
            args << "--no-pacing";
        QVERIFY(sim.start(args));
        auto drv = driverFor(sim.link(), br57600);
        QVERIFY(drv->OpenPort());

        send(*drv, kReadAll);
        QTRY_VERIFY_WITH_TIMEOUT(drv->ReceiveCount >= 205, kWaitMs);
        // The extra 30 ms lets any stray byte after the answer arrive, so the exact count of 205
        // also shows that nothing follows it.
        QTest::qWait(30);
        QCOMPARE(int(drv->ReceiveCount), 205);
        QVERIFY(replyCrcOk(*drv));
        QCOMPARE(drv->ReceiveBuffer[2], std::uint8_t{200});
        QCOMPARE(replyRegister(*drv, 98), std::uint16_t{18080});
        QCOMPARE(replyRegister(*drv, 99), std::uint16_t{150});
        QCOMPARE(replyRegister(*drv, 0), std::uint16_t{5000});
        QCOMPARE(replyRegister(*drv, 2), std::uint16_t{1000});
        // Register 91 is the inputs register, here 0x81 from --inputs. Register 90 holds the
        // running bits, all 0 before any start.
        QCOMPARE(replyRegister(*drv, 91), std::uint16_t{0x81});
        QCOMPARE(replyRegister(*drv, 90), std::uint16_t{0});

        // Start channel 0: the echo, then the channel runs (5000 pulses at 1 kHz).
        const Bytes start = {0x01, 0x06, 0x00, 0x06, 0x00, 0x01, 0xA8, 0x0B};
        // Writes 1 to register 6, the run command of channel 0 (CRC A8 0B). A write is answered
        // with the request itself.
        send(*drv, start);
        QTRY_VERIFY_WITH_TIMEOUT(drv->ReceiveCount >= 8, kWaitMs);
        QCOMPARE(received(*drv), start);
        send(*drv, kReadAll);
        QTRY_VERIFY_WITH_TIMEOUT(drv->ReceiveCount >= 205, kWaitMs);
        QVERIFY(replyCrcOk(*drv));
        // Bit 0 of register 90 shows channel 0 running, and register 6 keeps its run command.
        // Register 8, the remaining count, can only have dropped from 5000.
        QCOMPARE(replyRegister(*drv, 90), std::uint16_t{1});
        QCOMPARE(replyRegister(*drv, 6), std::uint16_t{1});
        QVERIFY(replyRegister(*drv, 8) <= 5000);

        // A read-only register: exception 02, 5 bytes.
        send(*drv, frame({0x01, 0x06, 0x00, 0x62, 0x00, 0x01}));
        // Register 98 (0x62) is read-only, so the reply is 01 86 02: function 6 with its high bit
        // set, then exception code 02, then the CRC C3 A1.
        QTRY_VERIFY_WITH_TIMEOUT(drv->ReceiveCount >= 5, kWaitMs);
        QCOMPARE(received(*drv), (Bytes{0x01, 0x86, 0x02, 0xC3, 0xA1}));
        drv->ClosePort();
        QCOMPARE(sim.stop(), 0);
        QVERIFY(!QFile::exists(sim.link())); // the link goes with the simulator
    }

    void projectMasterAgainstSimulator_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("paced") << QStringList{};
        // --drop-every 2 leaves every second request unanswered, which the read loop below must
        // survive by asking again.
        QTest::newRow("every 2nd request unanswered") << QStringList{"--drop-every", "2"};
    }
    void projectMasterAgainstSimulator() {
        // The program's own Modbus master: confirmed 32-bit write, then a poll.
        QFETCH(QStringList, args);
        SimProcess sim;
        QVERIFY(sim.start(args));
        auto drv = driverFor(sim.link(), br57600);
        QVERIFY(drv->OpenPort());
        // The project's own Modbus master, running over the same serial driver the program uses.
        ModbusRtu master(*drv);
        QVERIFY(master.WriteRegister(10, 0xCA00)); // 1000000000, low word first
        // 0x3B9A is the high word: 0x3B9A << 16 | 0xCA00 = 1000000000.
        QVERIFY(master.WriteRegister(11, 0x3B9A));
        // At most three read attempts. The loop ends as soon as DecodeReadReply has set
        // ReplyValid.
        for (int attempt = 0; attempt < 3 && !master.ReplyValid; ++attempt) {
            master.SendReadRequest(0, 100, 3);
            QElapsedTimer t; // a dropped request is asked again, as the poll cycle does
            t.start();
            // A full reply is ExpectedDataBytes plus 5 (address, function, count and two CRC
            // bytes), and each attempt waits up to 2 s for it.
            while (drv->ReceiveCount < master.ExpectedDataBytes + 5 && t.elapsed() < 2000)
                QTest::qWait(5);
            // A short reply is not decoded, so the next attempt sends the request again, as after
            // a dropped one.
            if (drv->ReceiveCount >= master.ExpectedDataBytes + 5)
                master.DecodeReadReply();
        }
        QVERIFY(master.ReplyValid);
        // Reading registers 10 and 11 back confirms that both writes reached the map, next to the
        // fixed identity in register 98.
        QCOMPARE(master.ReplyRegisters[98], std::uint16_t{18080});
        QCOMPARE(master.ReplyRegisters[10], std::uint16_t{0xCA00});
        QCOMPARE(master.ReplyRegisters[11], std::uint16_t{0x3B9A});
        drv->ClosePort();
        QCOMPARE(sim.stop(), 0);
    }

    void nextClientGetsNoStaleAnswer_data() {
        QTest::addColumn<bool>("paced");
        // In the paced row the 205-byte answer is still going out at line speed when the client
        // leaves. In the unpaced row it has already been written. In either case none of it may
        // reach the next client.
        QTest::newRow("answer still on the line") << true;
        QTest::newRow("answer already written") << false;
    }
    void nextClientGetsNoStaleAnswer() {
        QFETCH(bool, paced);
        SimProcess sim;
        QVERIFY(sim.start(paced ? QStringList{} : QStringList{"--no-pacing"}));
        // A client asks and goes away without reading the answer.
        RawPort first(sim.link());
        QVERIFY(first.fd >= 0);
        QVERIFY(first.write(kReadAll));
        // The 10 ms let the simulator take in the whole request before the hang-up.
        QTest::qWait(10);
        first.close();
        QTest::qWait(100); // as a person reconnects: the simulator has seen the hang-up

        // The next client (raw: nothing purged on its side) reads only its own answer.
        RawPort second(sim.link());
        QVERIFY(second.fd >= 0);
        // Nothing at all may arrive in 100 ms, because any byte here would be left over from the
        // first client's answer.
        QCOMPARE(second.read(100), Bytes{});
        // Writes 0x1234 to register 14. The only bytes expected back are its echo.
        const Bytes write = frame({0x01, 0x06, 0x00, 0x0E, 0x12, 0x34});
        QVERIFY(second.write(write));
        QCOMPARE(second.read(300), write);
        second.close();
        QCOMPARE(sim.stop(), 0);
    }

    void bootloaderThenApplication() {
        SimProcess sim;
        QVERIFY(sim.start({}));
        // The flash sequence's settings: 115200 8E1, then the synchronisation byte.
        auto boot = driverFor(sim.link(), br115200);
        QVERIFY(boot->OpenPort());
        // The 0x7F sync byte counts only after a silence on the line, and 150 ms is enough, as
        // bootloaderSync in tst_simcore shows. Sent sooner, it would be read as part of a Modbus
        // frame.
        QTest::qWait(150);
        send(*boot, {0x7F});
        QTRY_VERIFY_WITH_TIMEOUT(boot->ReceiveCount >= 1, kWaitMs);
        // 0x79 is the bootloader's ACK for the sync.
        QCOMPARE(received(*boot), Bytes{0x79});
        // Each bootloader command is sent as its code and the code's complement. 00 FF is Get.
        send(*boot, {0x00, 0xFF});
        // 15 bytes in all: an ACK, the count 0x0B (one less than the 12 bytes that follow: version
        // 0x22 and 11 command codes), then a closing ACK.
        QTRY_VERIFY_WITH_TIMEOUT(boot->ReceiveCount >= 15, kWaitMs);
        QCOMPARE(received(*boot), (Bytes{0x79, 0x0B, 0x22, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43,
                                         0x63, 0x73, 0x82, 0x92, 0x79}));
        send(*boot, {0x02, 0xFD});
        // Get ID (02 FD) is answered with ACK, a length byte 01 for two ID bytes, the ID 04 10,
        // then ACK.
        QTRY_VERIFY_WITH_TIMEOUT(boot->ReceiveCount >= 5, kWaitMs);
        QCOMPARE(received(*boot), (Bytes{0x79, 0x01, 0x04, 0x10, 0x79}));
        // Read Memory (11 EE) is acknowledged on its own. send() clears ReceiveCount, so the wait
        // sees only this ACK.
        send(*boot, {0x11, 0xEE});
        QTRY_VERIFY_WITH_TIMEOUT(boot->ReceiveCount >= 1, kWaitMs);
        // Sends the address 0x1FFFF7E0 and then its checksum F7, the XOR of the four address
        // bytes: 1F ^ FF ^ F7 ^ E0 = F7.
        send(*boot, {0x1F, 0xFF, 0xF7, 0xE0, 0xF7});
        QTRY_VERIFY_WITH_TIMEOUT(boot->ReceiveCount >= 1, kWaitMs);
        // The length byte 03 asks for N + 1 = 4 bytes, and FC is its complement. The ACK is
        // followed by the data.
        send(*boot, {0x03, 0xFC});
        QTRY_VERIFY_WITH_TIMEOUT(boot->ReceiveCount >= 5, kWaitMs);
        QCOMPARE(received(*boot), (Bytes{0x79, 0x40, 0x00, 0xFF, 0xFF})); // 64 KiB
        boot->ClosePort();
        // The pause lets the simulator see the hang-up, which ends the bootloader before the
        // application client opens the port.
        QTest::qWait(100);

        // Closing the port ends the bootloader as the reset of a real flash sequence does.
        auto app = driverFor(sim.link(), br57600);
        QVERIFY(app->OpenPort());
        send(*app, kReadAll);
        QTRY_VERIFY_WITH_TIMEOUT(app->ReceiveCount >= 205, kWaitMs);
        QVERIFY(replyCrcOk(*app));
        QCOMPARE(replyRegister(*app, 98), std::uint16_t{18080});
        app->ClosePort();
        QCOMPARE(sim.stop(), 0);
    }

    void disconnectAndRestartOnTheSameLink() {
        SimProcess first;
        // --disconnect-after 2 makes the simulator hang up on its own, and --no-pacing makes the
        // answer arrive at once.
        QVERIFY(first.start({"--disconnect-after", "2", "--no-pacing"}));
        const QString link = first.link();
        auto drv = driverFor(link, br57600);
        QVERIFY(drv->OpenPort());
        send(*drv, kReadAll);
        QTRY_VERIFY_WITH_TIMEOUT(drv->ReceiveCount >= 205, kWaitMs);
        // The cable is pulled: the client sees the hang-up, the simulator ends by itself.
        QTRY_VERIFY_WITH_TIMEOUT(drv->lineLost(), kWaitMs);
        // waitForExit returns the exit code. A run that ended on its own counts as a clean exit,
        // and the link is removed with it.
        QCOMPARE(first.waitForExit(), 0);
        QVERIFY(!QFile::exists(link));
        drv->ClosePort();

        // A stale link left by a killed simulator is replaced by the next one.
        QVERIFY(QFile::link("/dev/pts/k3vm5td-gone", link));
        SimProcess second;
        // Passing the link path explicitly makes the new simulator replace the stale symlink with
        // one to its own device.
        QVERIFY(second.start({"--no-pacing"}, link));
        QCOMPARE(QFile::symLinkTarget(link), second.device());
        auto again = driverFor(link, br57600);
        QVERIFY(again->OpenPort());
        send(*again, kReadAll);
        QTRY_VERIFY_WITH_TIMEOUT(again->ReceiveCount >= 205, kWaitMs);
        QVERIFY(replyCrcOk(*again));
        again->ClosePort();
        QCOMPARE(second.stop(), 0);

        // Anything else at the link path is left alone and the simulator refuses to start.
        QFile file(link);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep");
        file.close();
        SimProcess third;
        QVERIFY(!third.start({}, link));
        // Exit code 2 is the same code a refused command line gets. The content check that follows
        // shows the file was not touched.
        QCOMPARE(third.waitForExit(), 2);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep"));
    }

    void filesAtExit() {
        SimProcess sim;
        QByteArray image(1000, '\0');
        // i * 7 + 3 cut to a byte gives a non-constant pattern. For example, byte 40 is 283 mod
        // 256 = 27.
        for (int i = 0; i < image.size(); ++i)
            image[i] = static_cast<char>(i * 7 + 3);
        QFile init(sim.path("init.bin"));
        QVERIFY(init.open(QIODevice::WriteOnly));
        init.write(image);
        init.close();
        // --flash-init is read at start. --dump-flash, --state and --log are written while the
        // simulator runs or when it exits, and are checked after stop().
        QVERIFY(
            sim.start({"--flash-init", sim.path("init.bin"), "--dump-flash", sim.path("dump.bin"),
                       "--state", sim.path("state.json"), "--log", sim.path("log.jsonl")}));
        auto drv = driverFor(sim.link(), br57600);
        QVERIFY(drv->OpenPort());
        // Writes 0x10E1 = 4321 to register 14, which the state file must show afterwards.
        const Bytes write = frame({0x01, 0x06, 0x00, 0x0E, 0x10, 0xE1});
        send(*drv, write);
        QTRY_VERIFY_WITH_TIMEOUT(drv->ReceiveCount >= 8, kWaitMs);
        drv->ClosePort();
        QCOMPARE(sim.stop(), 0);

        QFile dump(sim.path("dump.bin"));
        QVERIFY(dump.open(QIODevice::ReadOnly));
        const QByteArray flash = dump.readAll();
        QCOMPARE(flash.size(), 65536);
        QCOMPARE(flash.left(1000), image);
        // Flash past the 1000 bytes of the initial image reads 0xFF, as erased flash does.
        QCOMPARE(flash.mid(1000), QByteArray(65536 - 1000, '\xFF'));

        QFile state(sim.path("state.json"));
        QVERIFY(state.open(QIODevice::ReadOnly));
        const QJsonObject s = QJsonDocument::fromJson(state.readAll()).object();
        // The state file records the mode at exit and all 128 registers, 0..127.
        QCOMPARE(s["mode"].toString(), QString("application"));
        QCOMPARE(s["registers"].toArray().size(), 128);
        QCOMPARE(s["registers"].toArray()[14].toInt(), 4321);
        QCOMPARE(s["registers"].toArray()[98].toInt(), 18080);

        // One JSON object per line; the request, then its answer after the turnaround.
        QFile log(sim.path("log.jsonl"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QList<QJsonObject> lines;
        for (const QByteArray& line : log.readAll().split('\n'))
            if (!line.isEmpty()) {
                QJsonParseError err{};
                const auto doc = QJsonDocument::fromJson(line, &err);
                QVERIFY2(err.error == QJsonParseError::NoError, line.constData());
                lines << doc.object();
            }
        QVERIFY(lines.size() >= 2);
        QCOMPARE(lines[0]["dir"].toString(), QString("rx"));
        // The logged hex includes the request's CRC bytes 25 81.
        QCOMPARE(lines[0]["hex"].toString(), QString("01 06 00 0E 10 E1 25 81"));
        QCOMPARE(lines[0]["mode"].toString(), QString("application"));
        QCOMPARE(lines[1]["dir"].toString(), QString("tx"));
        // A write's answer is its echo, so the tx line logs the same bytes as the rx line.
        QCOMPARE(lines[1]["hex"].toString(), lines[0]["hex"].toString());
        // t_us is in microseconds. The answer starts at least 2000 µs after the request, the 2 ms
        // turnaround of a paced line.
        QVERIFY(lines[1]["t_us"].toInteger() - lines[0]["t_us"].toInteger() >= 2000);
    }

    // The channel and module faults reach the line: what a client sees at once, without
    // waiting on the clock (the rest is in tst_simcore, on fake time). Each step is a
    // request and its answer, both without CRC.
    void faultsOnTheLine_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QList<Bytes>>("steps"); // request, answer, request, answer, ...
        // Reads register 90 (0x5A), the running bits. With --running 3 the answer is 00 04, bit 2
        // for channel 3.
        const Bytes readRunState = {0x01, 0x03, 0x00, 0x5A, 0x00, 0x01};
        const Bytes start1 = {0x01, 0x06, 0x00, 0x06, 0x00, 0x01};
        QTest::newRow("left running") << QStringList{"--running", "3"}
                                      << QList<Bytes>{readRunState, {0x01, 0x03, 0x02, 0x00, 0x04}};
        // Channel 1 gets 60000 pulses at 1 Hz, so it keeps running. Its start appears twice
        // because each request is followed by its answer, the echo. Running bits 0x0003 then show
        // channel 2 creeping as well.
        QTest::newRow("creep") << QStringList{"--creep", "2", "--set", "0=60000", "--set", "2=1"}
                               << QList<Bytes>{
                                      start1, start1, readRunState, {0x01, 0x03, 0x02, 0x00, 0x03}};
        // 10 pulses at 1 MHz: the count jumps to 0 with 5 left, 5 came out (encoder 1).
        QTest::newRow("count jump") << QStringList{"--count-jump", "1:5",      "--set", "0=10",
                                                   "--set",        "2=0x4240", "--set", "3=0x000F"}
                                    << QList<Bytes>{start1,
                                                    start1,
                                                    {0x01, 0x03, 0x00, 0x08, 0x00, 0x01},
                                                    {0x01, 0x03, 0x02, 0x00, 0x00},
                                                    readRunState,
                                                    {0x01, 0x03, 0x02, 0x00, 0x00},
                                                    {0x01, 0x03, 0x00, 0x50, 0x00, 0x01},
                                                    {0x01, 0x03, 0x02, 0x00, 0x05}};
        // The second request, a read of register 14, finds the module restarted, so it reads the
        // preset 77 (0x4D) instead of the 5 just written.
        QTest::newRow("restart at the second request")
            << QStringList{"--restart-at-request", "2", "--set", "14=77"}
            << QList<Bytes>{{0x01, 0x06, 0x00, 0x0E, 0x00, 0x05},
                            {0x01, 0x06, 0x00, 0x0E, 0x00, 0x05},
                            {0x01, 0x03, 0x00, 0x0E, 0x00, 0x01},
                            {0x01, 0x03, 0x02, 0x00, 0x4D}};
    }
    void faultsOnTheLine() {
        QFETCH(QStringList, args);
        QFETCH(QList<Bytes>, steps);
        SimProcess sim;
        // --no-pacing is added to every row so that answers are written at once.
        QVERIFY(sim.start(args + QStringList{"--no-pacing"}));
        auto drv = driverFor(sim.link(), br57600);
        QVERIFY(drv->OpenPort());
        // Steps go in pairs, and i + 1 < size skips a trailing request without an answer.
        for (int i = 0; i + 1 < steps.size(); i += 2) {
            const Bytes request = withCrc(steps[i]);
            const Bytes answer = withCrc(steps[i + 1]);
            send(*drv, request);
            // Waits for as many bytes as the whole answer with its CRC, then compares them
            // exactly.
            QTRY_VERIFY_WITH_TIMEOUT(drv->ReceiveCount >= int(answer.size()), kWaitMs);
            QCOMPARE(received(*drv), answer);
        }
        drv->ClosePort();
        QCOMPARE(sim.stop(), 0);
    }

    void commandLine() {
        QProcess help;
        // --help must print the usage text on stdout and exit with 0.
        help.start(SimProcess::binary(), {"--help"});
        QVERIFY(help.waitForFinished(kWaitMs));
        QCOMPARE(help.exitCode(), 0);
        const QByteArray text = help.readAllStandardOutput();
        QVERIFY(text.startsWith("Usage:"));
        QVERIFY(text.contains("--disconnect-after"));

        QProcess version;
        version.start(SimProcess::binary(), {"--version"});
        QVERIFY(version.waitForFinished(kWaitMs));
        QCOMPARE(version.exitCode(), 0);
        const QByteArray said = version.readAllStandardOutput();
        // The version line names the program and firmware version 1.50, the 150 held in register
        // 99.
        QVERIFY2(said.startsWith("k3vm5td-sim 1."), said.constData());
        QVERIFY2(said.contains("firmware version 1.50"), said.constData());

        QProcess bad;
        // Register 200 lies outside the map, so the command line is refused with exit code 2 and a
        // message on stderr only.
        bad.start(SimProcess::binary(), {"--set", "200=1"});
        QVERIFY(bad.waitForFinished(kWaitMs));
        QCOMPARE(bad.exitCode(), 2);
        QVERIFY(bad.readAllStandardOutput().isEmpty()); // no device line
        QVERIFY(!bad.readAllStandardError().isEmpty());

        SimProcess timed;
        // --duration 0.3 ends the simulator on its own after 0.3 s with exit code 0, and its link
        // goes with it.
        QVERIFY(timed.start({"--duration", "0.3"}));
        QCOMPARE(timed.waitForExit(), 0);
        QVERIFY(!QFile::exists(timed.link()));
    }
};

QTEST_GUILESS_MAIN(TestSimPty)
#include "tst_sim_pty.moc"
