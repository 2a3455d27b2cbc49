// The fault matrix for firmware updates, end to end: the simulated module's bootloader on
// a pseudo-terminal, and on this side the firmware update that the firmware window and the
// command-line tool drive, with its own driver, Timer5 and watchdog on the event loop.
//
// What must hold, whatever the fault:
// - no crash, no hang: every wait is bounded, and a probe timer keeps ticking;
// - the update is reported complete only after the module acknowledged the last block:
//   whenever it is, the module's flash holds the whole image;
// - after the fault ends, the next attempt (the watchdog's retry or a new start) succeeds.
// And the port is exclusive: the firmware window and the main window's driver refuse a
// port that the other holds, in either order.

#include "dialogs/messagebox.h"
#include "firmware/Firmware.h"
#include "firmware/firmwareimages.h"
#include "firmware/firmwareupdate.h"
#include "serial/VKR_ComDrv.h"

#include "support/simprocess.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <thread>

using namespace k3vm5td;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 30000; // bounds against hanging; three failing attempts take ~13 s

// The DTR/RTS pauses reset a real controller; a pty carries no lines, so they are kept
// just long enough for the simulator to notice a client closing and opening the port.
constexpr auto kPauseCap = 100ms;

QByteArray image() {
    return embeddedFirmwareImage(0).value_or(QByteArray());
}

QByteArray flashDump(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Flasher {
    explicit Flasher(const QString& path) : device(path.toStdString()) {
        drv.setPortResolver([this](int) { return this->device; });
        upd.setPortSelector([] { return 0; });
        upd.setImageSelector([] { return 0; });
        upd.setSleeper([](std::chrono::milliseconds ms) {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(ms, kPauseCap));
        });
        QObject::connect(&upd, &FirmwareUpdate::finished, [this](bool ok) {
            finished.push_back(ok);
            if (ok && onComplete)
                onComplete();
        });
        QObject::connect(&upd, &FirmwareUpdate::attemptFailed, [this](int n) {
            failedAttempts.push_back(n);
            portOpenAtFailure.push_back(drv.IsPortOpen());
        });
        QObject::connect(&upd, &FirmwareUpdate::stageChanged, [this](const UpdateStage& s) {
            if (s.kind == UpdateStage::AttemptFailed)
                lostWhenFailed.push_back(drv.lineLost());
        });
        QObject::connect(&upd, &FirmwareUpdate::portOpenFailed,
                         [this](int, LineError e) { openErrors.push_back(e); });
        probe.setInterval(20);
        QObject::connect(&probe, &QTimer::timeout, [this] {
            maxGapMs = std::max<qint64>(maxGapMs, sinceProbe.restart());
            ++probeTicks;
        });
        sinceProbe.start();
        probe.start();
    }

    bool over() const { return !finished.empty() || !openErrors.empty(); }

    std::string device;
    TVKRCommDriver drv;
    FirmwareUpdate upd{drv};
    std::vector<bool> finished;
    std::vector<int> failedAttempts;
    std::vector<bool> portOpenAtFailure; // as each failed attempt was told
    std::vector<bool> lostWhenFailed;    // whether the line was lost when an attempt failed
    std::vector<LineError> openErrors;
    std::function<void()> onComplete;
    QTimer probe;
    QElapsedTimer sinceProbe;
    qint64 maxGapMs = 0;
    int probeTicks = 0;
};

} // namespace

class TestFlashFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QFileInfo(SimProcess::binary()).isExecutable(),
                 "k3vm5td-sim not found; K3VM5TD_BIN_DIR must point at build/bin");
        QCOMPARE(image().size(), 12564); // 50 blocks, the last of 20 bytes
    }

    // One update per row. failedFirst: attempts that must fail before the one that
    // succeeds (0..2), or 3 when the update must end as failed.
    void flash_data() {
        QTest::addColumn<QStringList>("fault");
        QTest::addColumn<int>("failedFirst");
        QTest::newRow("no fault") << QStringList{} << 0;
        // The sharpest case: everything but the end went through.
        QTest::newRow("NACK on the last block") << QStringList{"--nack-write", "50"} << 1;
        QTest::newRow("silent module") << QStringList{"--silent"} << 3;
        // Each attempt erases, and the flash takes no block from the 50th on: the first
        // attempt writes all but the last block, the others none.
        QTest::newRow("every write from the last block on refused")
            << QStringList{"--nack-writes-from", "50"} << 3;
    }
    void flash() {
        QFETCH(QStringList, fault);
        QFETCH(int, failedFirst);
        SimProcess sim;
        const QString dump = sim.path("flash.bin");
        // The module holds another program before: a failed update leaves it, or says that
        // it erased it.
        const QByteArray old = embeddedFirmwareImage(1).value_or(QByteArray());
        QVERIFY(old.size() == image().size() && old != image());
        const QString oldFile = sim.path("old.bin");
        {
            QFile f(oldFile);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(old) == old.size());
        }
        QVERIFY2(sim.start(QStringList{"--no-pacing", "--fast", "--dump-flash", dump,
                                       "--flash-init", oldFile} +
                           fault),
                 sim.errors());
        Flasher f(sim.link());
        f.upd.start();
        QTRY_VERIFY_WITH_TIMEOUT(f.over(), kWaitMs);
        QVERIFY(f.openErrors.empty());
        QCOMPARE(int(f.finished.size()), 1);
        const bool ok = f.finished[0];
        QCOMPARE(ok, failedFirst < 3);
        QCOMPARE(int(f.failedAttempts.size()), failedFirst);
        QVERIFY(!f.upd.exchangeStepping() && !f.upd.watchdogActive());
        QVERIFY(!f.drv.IsPortOpen());
        QVERIFY(f.upd.stage() ==
                (ok ? UpdateStage{UpdateStage::Done} : UpdateStage::failedForGood(3)));
        QCOMPARE(sim.stop(), 0);
        const QByteArray flash = flashDump(dump).left(image().size());
        if (ok) {
            QCOMPARE(flash, image());
        } else {
            QVERIFY(flash != image());
            // "Erased" exactly when the old program is gone.
            QCOMPARE(flash == old, !f.upd.flashErased());
        }
        qInfo("observed: %s after %d failed attempt(s), longest event-loop gap %lld ms",
              ok ? "complete, flash holds the image" : "failed", int(f.failedAttempts.size()),
              f.maxGapMs);
    }

    // The cable is pulled while blocks are being written, and plugged in again (a new
    // module on the same path): nothing is reported complete on the dead line, and the
    // watchdog's next attempt flashes the new module. Not plugged in again, the retry
    // ends with the port error and nothing else.
    void cablePulledMidFlash_data() {
        QTest::addColumn<bool>("pluggedIn");
        QTest::newRow("plugged in again") << true;
        QTest::newRow("left unplugged") << false;
    }
    void cablePulledMidFlash() {
        QFETCH(bool, pluggedIn);
        SimProcess sim;
        // Paced, so that the write of the blocks takes long enough to be cut.
        QVERIFY2(sim.start(QStringList{"--disconnect-after", "1.2"}), sim.errors());
        Flasher f(sim.link());
        f.upd.start();
        // Waiting on the event loop, so that the exchange runs until the cut.
        QTRY_VERIFY_WITH_TIMEOUT(f.drv.lineLost(), kWaitMs);
        const int progressAtCut = f.upd.progressPosition();
        QVERIFY(f.finished.empty());
        QCOMPARE(sim.waitForExit(), 0);
        SimProcess again;
        const QString dump = again.path("flash.bin");
        if (pluggedIn)
            QVERIFY2(
                again.start(QStringList{"--no-pacing", "--fast", "--dump-flash", dump}, sim.link()),
                again.errors());
        QTRY_VERIFY_WITH_TIMEOUT(f.over(), kWaitMs);
        // The attempt on the dead line failed with the loss in view, and its port was closed
        // before the retry opened the device afresh.
        QCOMPARE(f.lostWhenFailed, std::vector<bool>{true});
        QCOMPARE(f.portOpenAtFailure, std::vector<bool>{false});
        QCOMPARE(int(f.failedAttempts.size()), 1);
        if (pluggedIn) {
            QVERIFY(f.openErrors.empty());
            QCOMPARE(f.finished, std::vector<bool>{true});
            QCOMPARE(again.stop(), 0);
            QCOMPARE(flashDump(dump).left(image().size()), image());
        } else {
            QVERIFY(f.finished.empty());
            QCOMPARE(f.openErrors, std::vector<LineError>{LineError::Missing});
            QVERIFY(!f.upd.exchangeStepping() && !f.upd.watchdogActive());
        }
        qInfo("observed: cut at %d%%, attempt 1 failed by the watchdog, then %s; longest "
              "event-loop gap %lld ms",
              progressAtCut, pluggedIn ? "attempt 2 complete" : "the port error", f.maxGapMs);
    }

    // A port that the main window's driver holds is refused to the firmware window, which
    // shows its port error and starts nothing; and the other way round while an update
    // holds the port.
    void exclusiveWithFirmwareWindow() {
        SimProcess sim;
        QVERIFY2(sim.start(QStringList{"--no-pacing", "--fast", "--silent"}), sim.errors());
        const std::string device = sim.link().toStdString();

        TVKRCommDriver mainDriver;
        mainDriver.setPortResolver([device](int) { return device; });
        RecordingMessageSink messages;
        messages.answer = true; // flash the placeholders into the simulated module
        TFirmwareFrm window(messages);
        window.ComDriver->setPortResolver([device](int) { return device; });
        window.Updater->setSleeper([](std::chrono::milliseconds) {});

        QVERIFY(mainDriver.OpenPort());
        window.BitBtn1Click();
        QCOMPARE(int(messages.shown.size()), 1);
        QCOMPARE(messages.shown[0].caption, QStringLiteral("串口错误"));
        QCOMPARE(messages.shown[0].text, portErrorText(1));
        QVERIFY(!window.ComDriver->IsPortOpen());
        QVERIFY(!window.Updater->exchangeStepping() && !window.Updater->watchdogActive());
        mainDriver.ClosePort();

        window.BitBtn1Click();
        QVERIFY(window.ComDriver->IsPortOpen());
        QVERIFY(window.Updater->watchdogActive());
        QVERIFY(!mainDriver.OpenPort());
        QCOMPARE(mainDriver.lastOpenError(), LineError::Busy);
        QCOMPARE(int(messages.shown.size()), 1);
    }
};

QTEST_MAIN(TestFlashFaults)
#include "tst_flash_faults.moc"
