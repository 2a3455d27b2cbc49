// The fault matrix, end to end: the simulated module with its fault options on a
// pseudo-terminal, and on this side the classes the windows and the command-line tool use
// (TVKRCommDriver, ModbusRtu, PollCycle), driven by timers on the event loop the way the
// main window drives them. Each row states what must hold; each prints what it observed.
//
// What must hold, whatever the fault:
// - no crash, no hang: every wait is bounded, and a probe timer keeps ticking;
// - RegisterImage changes only from a CRC-valid reply that carries the module's identity
//   (checked on every tick, independently of the code under test);
// - a write is reported confirmed only when the module really took the value;
// - once the fault is gone, polling recovers: by itself for intermittent faults, after
//   reconnecting for a line that vanished.

#include "modbus/MODBUS_RTU.h"
#include "modbus/pausedwrite.h"
#include "modbus/pollcycle.h"
#include "serial/VKR_ComDrv.h"

#include "support/simprocess.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <thread>

using namespace k3vm5td;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 10000;
constexpr int kSamplingMs = 10; // Timer1: short, so that a give-up takes 210 ms

// Values the simulator starts with, read back through every accepted poll. Register 88 is
// read-only on the module, so no write can change it.
const QStringList kPresets = {"--set", "4=1111", "--set", "15=2222", "--set", "88=3333"};
constexpr int kWrittenRegister = 24; // channel 2, start frequency
constexpr std::uint16_t kWrittenValue = 4321;

std::uint16_t crcOf(const std::uint8_t* data, int count) {
    // Written out again here so that the check does not lean on the code under test.
    std::uint16_t crc = 0xFFFF;
    for (int i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

// The main window's side of one connection: driver, master, poll state and Timer1, plus
// a probe timer that shows the event loop is alive. It pauses Timer1 for a write as the
// window does, through the same paused write.
struct Station : PollPauseHost {
    explicit Station(const QString& path) : device(path.toStdString()) {
        drv.setPortResolver([this](int) { return this->device; });
        timer1.setTimerType(Qt::PreciseTimer);
        timer1.setInterval(kSamplingMs);
        QObject::connect(&timer1, &QTimer::timeout, [this] { onTimer1(); });
        probe.setInterval(20);
        QObject::connect(&probe, &QTimer::timeout, [this] {
            maxGapMs = std::max<qint64>(maxGapMs, sinceProbe.restart());
            ++probeTicks;
        });
        sinceProbe.start();
        probe.start();
    }

    // The connect toggle going down, as the main window does it.
    bool connectPort() {
        drv.setComPort(pnCOM1);
        module::applyLineSettings(drv);
        drv.discardInput();
        if (!drv.OpenPort())
            return false;
        rtu.forgetLine();
        timer1.start();
        state.SendRequestPending = true;
        return true;
    }
    void disconnectPort() {
        drv.ClosePort();
        timer1.stop();
        state.LinkVerified = false;
    }

    void stopPoll() override { timer1.stop(); }
    void startPoll() override { timer1.start(); }
    bool WriteRegister(std::int32_t reg, std::uint16_t value) override {
        const WriteResult w = rtu.writeRegister(reg, value);
        attempts += w.attempts;
        return w.confirmed();
    }
    void pause(std::chrono::milliseconds ms) override { std::this_thread::sleep_for(ms); }

    // A write as the dialogs make it: Timer1 stopped, a pause, the write, Timer1 again.
    bool writeAsDialog(int reg, std::uint16_t value) {
        attempts = 0;
        const std::array<std::uint16_t, 1> words{value};
        return writeWordsPaused(*this, reg, words) == words.size();
    }

    void onTimer1() {
        const auto before = state.RegisterImage;
        const PollTick t = cycle.tick();
        if (state.RegisterImage != before) {
            // Only from a complete reply among what arrived, whatever came before or after
            // it: slave 1, function 3, 200 data bytes, a CRC that holds, the module's
            // identity, and exactly the registers now in the image.
            const int n = drv.ReceiveCount;
            bool found = false;
            for (int at = 0; at + 205 <= n && !found; ++at) {
                const std::uint8_t* r = drv.ReceiveBuffer.data() + at;
                if (r[0] != 1 || r[1] != 3 || r[2] != 200 || crcOf(r, 205) != 0)
                    continue;
                found = true;
                for (int i = 0; i < 100; ++i)
                    found = found && state.RegisterImage[static_cast<size_t>(i)] ==
                                         r[3 + 2 * i] * 256 + r[4 + 2 * i];
            }
            if (!found)
                ++unverifiedChanges;
            if (state.RegisterImage[module::kIdentity] != module::kIdentityCode)
                ++unverifiedChanges;
        }
        if (t == PollTick::Accepted) {
            ++accepted;
            const auto& r = state.RegisterImage;
            if (r[98] != module::kIdentityCode || r[99] != 150 || r[4] != 1111 || r[15] != 2222 ||
                r[88] != 3333)
                ++wrongSamples;
        }
        if (t == PollTick::WrongIdentity)
            ++wrongIdentity;
        if (t == PollTick::Sent)
            ++requests;
    }

    std::string device;
    TVKRCommDriver drv;
    ModbusRtu rtu{drv};
    PollState state;
    PollCycle cycle{rtu, state};
    QTimer timer1;
    QTimer probe;
    QElapsedTimer sinceProbe;
    qint64 maxGapMs = 0;
    int probeTicks = 0;
    int accepted = 0;
    int wrongSamples = 0;
    int wrongIdentity = 0;
    int unverifiedChanges = 0;
    int attempts = 0; // write requests sent
    int requests = 0; // read requests sent
};

// The write requests the simulator received, from its frame log.
QStringList writesReceived(const QString& logFile) {
    QFile f(logFile);
    QStringList writes;
    if (!f.open(QIODevice::ReadOnly))
        return {"log missing"};
    while (!f.atEnd()) {
        const QByteArray line = f.readLine();
        if (line.contains("\"dir\":\"rx\"") && line.contains("\"hex\":\"01 06 "))
            writes << QString::fromLatin1(line.mid(line.indexOf("\"hex\":\"") + 7, 23));
    }
    return writes;
}

QString writeFrame(int reg, std::uint16_t value) {
    const Frame8 f = buildRequest(kWriteSingleRegister, reg, value);
    return QByteArray(reinterpret_cast<const char*>(f.data()), 8).toHex(' ').toUpper();
}

// The event loop goes on: the probe ticks again within a bounded wait.
bool loopAlive(Station& s) {
    const int before = s.probeTicks;
    QElapsedTimer t;
    t.start();
    while (s.probeTicks < before + 3 && t.elapsed() < kWaitMs)
        QTest::qWait(10);
    return s.probeTicks >= before + 3;
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QFileInfo(SimProcess::binary()).isExecutable(),
                 "k3vm5td-sim not found; K3VM5TD_BIN_DIR must point at build/bin");
    }

    // Polling and writing under each fault the simulator can inject. Intermittent faults
    // must be ridden out by the cycle itself; permanent ones must never yield a sample or a
    // confirmed write, and polling must come back once a sound module is on the same path.
    void pollAndWrite_data() {
        QTest::addColumn<QStringList>("fault");
        QTest::addColumn<bool>("intermittent"); // samples go on
        QTest::addColumn<bool>("echoes");       // the module echoes a write
        QTest::newRow("no fault") << QStringList{} << true << true;
        QTest::newRow("every 3rd answer dropped")
            << QStringList{"--drop-every", "3"} << true << true;
        QTest::newRow("every 2nd CRC corrupted")
            << QStringList{"--corrupt-every", "2"} << true << true;
        // Bytes in front of every answer: the reply is found at the end of what arrived.
        QTest::newRow("garbage before each answer")
            << QStringList{"--garbage-before", "AA 55"} << true << true;
        QTest::newRow("00 before each answer")
            << QStringList{"--garbage-before", "00"} << true << true;
        QTest::newRow("00 FF before each answer")
            << QStringList{"--garbage-before", "00ff"} << true << true;
        // Bytes behind every answer, as a transceiver releasing the line sends them.
        QTest::newRow("00 after each answer")
            << QStringList{"--garbage-after", "00"} << true << true;
        QTest::newRow("FF after each answer")
            << QStringList{"--garbage-after", "ff"} << true << true;
        QTest::newRow("AA 55 after each answer")
            << QStringList{"--garbage-after", "AA 55"} << true << true;
        QTest::newRow("line echoes, 00 after each answer")
            << QStringList{"--local-echo", "--garbage-after", "00"} << true << true;
        // A 2-wire adapter that hands back every request: the poll learns it, and the write
        // is confirmed by the module's echo after the line's copy.
        QTest::newRow("line echoes every request") << QStringList{"--local-echo"} << true << true;
        QTest::newRow("line echoes, garbage before each answer")
            << QStringList{"--local-echo", "--garbage-before", "00ff"} << true << true;
        QTest::newRow("silent module") << QStringList{"--silent"} << false << false;
        // Its answers are sound frames, just not from a K3VM-5TD: it takes the write.
        QTest::newRow("module of another kind")
            << QStringList{"--set", "98=18081"} << false << true;
    }
    void pollAndWrite() {
        QFETCH(QStringList, fault);
        QFETCH(bool, intermittent);
        QFETCH(bool, echoes);
        SimProcess sim;
        QVERIFY2(sim.start(QStringList{"--no-pacing"} + kPresets + fault), sim.errors());
        Station s(sim.link());
        QVERIFY(s.connectPort());

        if (intermittent) {
            QTRY_VERIFY_WITH_TIMEOUT(s.accepted >= 6, kWaitMs);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(s.cycle.resends() >= 2, kWaitMs);
            QCOMPARE(s.accepted, 0);
            QVERIFY(!s.state.LinkVerified);
        }
        const bool written = s.writeAsDialog(kWrittenRegister, kWrittenValue);
        QCOMPARE(written, echoes);
        QVERIFY(loopAlive(s));

        if (intermittent) {
            // Polling picks up again by itself, and the confirmed value is the module's.
            const int before = s.accepted;
            QTRY_VERIFY_WITH_TIMEOUT(s.accepted >= before + 3, kWaitMs);
            QCOMPARE(s.state.RegisterImage[kWrittenRegister], kWrittenValue);
        } else {
            const int resends = s.cycle.resends();
            QTRY_VERIFY_WITH_TIMEOUT(s.cycle.resends() >= resends + 1, kWaitMs);
            QCOMPARE(s.accepted, 0);
        }
        QCOMPARE(s.unverifiedChanges, 0);
        QCOMPARE(s.wrongSamples, 0);
        const int resends = s.cycle.resends();
        qInfo("observed: samples %d, resends %d, wrong identity ticks %d, write %s, "
              "longest event-loop gap %lld ms",
              s.accepted, resends, s.wrongIdentity, written ? "confirmed" : "not confirmed",
              s.maxGapMs);

        if (!intermittent) {
            // The fault ends: a sound module on the same path; the user reconnects.
            s.disconnectPort();
            QCOMPARE(sim.stop(), 0);
            SimProcess sound;
            QVERIFY2(sound.start(QStringList{"--no-pacing"} + kPresets, sim.link()),
                     sound.errors());
            QVERIFY(s.connectPort());
            QTRY_VERIFY_WITH_TIMEOUT(s.accepted >= 3, kWaitMs);
            QVERIFY(s.writeAsDialog(kWrittenRegister, kWrittenValue));
            QCOMPARE(s.wrongSamples, 0);
            QCOMPARE(s.unverifiedChanges, 0);
        }
    }

    // The adapter echoes, the module is gone: only the line's copy of each request comes
    // back. The poll learnt the echo while the module answered, and keeps it although the
    // copy ahead of the last reply came back garbled; the copy never confirms a write.
    void echoingLineModuleGone() {
        SimProcess sim;
        const QString log = sim.path("frames.log");
        constexpr int kAnswered = 4; // the 4th request's copy comes back garbled, then silence
        QVERIFY2(sim.start(QStringList{"--no-pacing", "--local-echo", "--garble-echo",
                                       QString::number(kAnswered), "--silent-after",
                                       QString::number(kAnswered), "--log", log} +
                           kPresets),
                 sim.errors());
        Station s(sim.link());
        QVERIFY(s.connectPort());
        QTRY_VERIFY_WITH_TIMEOUT(s.accepted >= kAnswered, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(s.cycle.resends() >= 1, kWaitMs);
        QCOMPARE(s.accepted, kAnswered);
        QVERIFY(s.state.LinkVerified);
        QVERIFY(s.rtu.LineEchoes);
        QVERIFY(!s.writeAsDialog(kWrittenRegister, 1234));
        QCOMPARE(s.attempts, 6);
        QVERIFY(s.rtu.LineEchoes);
        s.disconnectPort();
        QCOMPARE(sim.stop(), 0);
        // Each attempt did reach the line, and each came back only as the line's copy.
        QCOMPARE(writesReceived(log).size(), 6);
        QCOMPARE(s.unverifiedChanges, 0);
        QCOMPARE(s.wrongSamples, 0);
    }

    // Writes against the paced module, on a quiet line, an echoing one and one with stray
    // bytes before every answer. A write made while a poll reply is on its way goes out
    // once, the tail of that reply notwithstanding; 40 32-bit writes in a row go out as 80
    // frames. Every write is confirmed at its first attempt, and the simulator's log shows
    // each request exactly once.
    void writesGoOutOnce_data() {
        QTest::addColumn<QStringList>("line");
        QTest::newRow("quiet line") << QStringList{};
        QTest::newRow("line echoes every request") << QStringList{"--local-echo"};
        QTest::newRow("00 FF before each answer") << QStringList{"--garbage-before", "00ff"};
    }
    void writesGoOutOnce() {
        QFETCH(QStringList, line);
        SimProcess sim;
        const QString log = sim.path("frames.log");
        QVERIFY2(sim.start(QStringList{"--log", log} + kPresets + line), sim.errors());
        Station s(sim.link());
        QVERIFY(s.connectPort());
        QTRY_VERIFY_WITH_TIMEOUT(s.accepted >= 2, kWaitMs);
        QStringList expected;

        // While polling: each write follows a read request by 0 to 40 ms, while its
        // 205-byte reply (about 43 ms on the line) is under way.
        for (int i = 0; i < 10; ++i) {
            const int requests = s.requests;
            QTRY_VERIFY_WITH_TIMEOUT(s.requests > requests, kWaitMs);
            QTest::qWait(i * 4);
            const auto value = static_cast<std::uint16_t>(1000 + i);
            s.attempts = 0;
            QVERIFY(s.writeAsDialog(kWrittenRegister, value));
            QCOMPARE(s.attempts, 1);
            expected << writeFrame(kWrittenRegister, value);
        }
        // In a row.
        int attempts = 0;
        for (int i = 0; i < 40; ++i) {
            const auto bits = static_cast<std::uint32_t>(100000 + 77777 * i);
            s.attempts = 0;
            const std::array<std::uint16_t, 2> words{static_cast<std::uint16_t>(bits & 0xFFFF),
                                                     static_cast<std::uint16_t>(bits >> 16)};
            QCOMPARE(writeWordsPaused(s, 20, words), words.size());
            attempts += s.attempts;
            expected << writeFrame(20, static_cast<std::uint16_t>(bits & 0xFFFF))
                     << writeFrame(21, static_cast<std::uint16_t>(bits >> 16));
        }
        QCOMPARE(attempts, 80);
        const int before = s.accepted;
        QTRY_VERIFY_WITH_TIMEOUT(s.accepted >= before + 2, kWaitMs);
        QCOMPARE(s.wrongSamples, 0);
        QCOMPARE(s.unverifiedChanges, 0);
        s.disconnectPort();
        QCOMPARE(sim.stop(), 0);
        QCOMPARE(writesReceived(log), expected);
    }

    // The line goes away under the program: the simulator closes its end (a pulled
    // cable) while polls are running, or is stopped and started again on the same path.
    // The program must notice nothing worse than silence, and a reconnect must work.
    void lineVanishes_data() {
        QTest::addColumn<bool>("pulled"); // --disconnect-after, else SIGTERM
        QTest::newRow("cable pulled mid-poll, plugged in again") << true;
        QTest::newRow("module restarted on the same path") << false;
    }
    void lineVanishes() {
        QFETCH(bool, pulled);
        SimProcess sim;
        QStringList args = QStringList{"--no-pacing"} + kPresets;
        if (pulled)
            args << "--disconnect-after"
                 << "0.6";
        QVERIFY2(sim.start(args), sim.errors());
        Station s(sim.link());
        QVERIFY(s.connectPort());
        QTRY_VERIFY_WITH_TIMEOUT(s.accepted >= 3, kWaitMs);
        if (pulled)
            QCOMPARE(sim.waitForExit(), 0);
        else
            QCOMPARE(sim.stop(), 0);

        QTRY_VERIFY_WITH_TIMEOUT(s.drv.lineLost(), kWaitMs);
        const int counted = s.accepted;
        const int resends = s.cycle.resends();
        QTRY_VERIFY_WITH_TIMEOUT(s.cycle.resends() >= resends + 2, kWaitMs);
        QCOMPARE(s.accepted, counted);
        // A write on the dead line is reported as failed, and the loop goes on.
        QVERIFY(!s.writeAsDialog(kWrittenRegister, kWrittenValue));
        QVERIFY(loopAlive(s));
        QVERIFY(s.state.LinkVerified); // stays set until the user disconnects
        qInfo("observed: line lost, port still open %d, samples frozen at %d, resends go on, "
              "write not confirmed, longest event-loop gap %lld ms",
              int(s.drv.IsPortOpen()), counted, s.maxGapMs);

        // A module on the same path again; the driver still holds the old device, so polls
        // stay silent until the user disconnects and connects.
        SimProcess again;
        QVERIFY2(again.start(QStringList{"--no-pacing"} + kPresets, sim.link()), again.errors());
        s.disconnectPort();
        QVERIFY(!s.state.LinkVerified);
        QVERIFY(s.connectPort());
        QTRY_VERIFY_WITH_TIMEOUT(s.accepted >= counted + 3, kWaitMs);
        QVERIFY(s.writeAsDialog(kWrittenRegister, kWrittenValue));
        QTRY_VERIFY_WITH_TIMEOUT(s.state.RegisterImage[kWrittenRegister] == kWrittenValue, kWaitMs);
        QCOMPARE(s.unverifiedChanges, 0);
        QCOMPARE(s.wrongSamples, 0);
    }

    // A port that one driver holds is refused to another, in either order, with the
    // reason kept for the window's port error; once released, the other gets it. The
    // same between the program and the command-line tool.
    void exclusiveUse() {
        SimProcess sim;
        QVERIFY2(sim.start(QStringList{"--no-pacing"} + kPresets), sim.errors());
        Station first(sim.link());
        Station second(sim.link());
        QVERIFY(first.connectPort());
        QVERIFY(!second.connectPort());
        QCOMPARE(second.drv.lastOpenError(), LineError::Busy);
        QVERIFY(!second.drv.IsPortOpen());
        QVERIFY(!second.drv.pollTimerActive());
        QTRY_VERIFY_WITH_TIMEOUT(first.accepted >= 2, kWaitMs); // the holder is undisturbed

        first.disconnectPort();
        QVERIFY(second.connectPort());
        QVERIFY(!first.connectPort());
        QCOMPARE(first.drv.lastOpenError(), LineError::Busy);
        QTRY_VERIFY_WITH_TIMEOUT(second.accepted >= 2, kWaitMs);

        // The command-line tool on the port the program holds: exit 3, "busy".
        QProcess cli;
        cli.setProgram(QDir(qEnvironmentVariable("K3VM5TD_BIN_DIR")).filePath("k3vm5td-cli"));
        cli.setArguments({"info", "--port", sim.link()});
        cli.start();
        QVERIFY(cli.waitForFinished(kWaitMs));
        QCOMPARE(cli.exitCode(), 3);
        QVERIFY(cli.readAllStandardError().contains("busy"));
        const int before = second.accepted;
        QTRY_VERIFY_WITH_TIMEOUT(second.accepted >= before + 2, kWaitMs);
        second.disconnectPort();

        // And the other way round: while the tool polls, the program is refused.
        cli.setArguments({"read", "--port", sim.link(), "--interval", "10"});
        cli.start();
        QVERIFY(cli.waitForStarted(kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(cli.canReadLine(), kWaitMs); // its first sample
        QVERIFY(!first.connectPort());
        QCOMPARE(first.drv.lastOpenError(), LineError::Busy);
        ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
        QVERIFY(cli.waitForFinished(kWaitMs));
        const int earlier = first.accepted;
        QVERIFY(first.connectPort());
        QTRY_VERIFY_WITH_TIMEOUT(first.accepted >= earlier + 2, kWaitMs);
        first.disconnectPort();
    }
};

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
