// The firmware update on the recording fake: its watchdog and retries, the device it holds
// to, the images it loads, and the images the build carries.

#include "firmware/firmwareimages.h"
#include "support/fakedevtree.h"
#include "updaterig.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace k3vm5td;
using namespace k3vm5td::boot;
using namespace k3vm5td::test;

Q_DECLARE_METATYPE(k3vm5td::FlashReadBack::Outcome)

class TestUpdate : public QObject {
    Q_OBJECT
private slots:
    void erasedOnlyOnceConfirmed_data();
    void erasedOnlyOnceConfirmed();
    void imageRefused_data();
    void imageRefused();
    void watchdogFailsStalledAttempt_data();
    void watchdogFailsStalledAttempt();
    void threeAttemptsThenGiveUp();
    void retryOnVanishedDevice();
    void retryChecksAdapter_data();
    void retryChecksAdapter();
    void startOverRunningAttempt();
    void portBusy();
    void embeddedImages();
    void lineLostInPause_data();
    void lineLostInPause();
    void verifyBeforeRelease_data();
    void verifyBeforeRelease();
};

// The flash counts as erased only once the bootloader has confirmed the erase; a page list
// that was refused or never answered leaves it "sent" only.
void TestUpdate::erasedOnlyOnceConfirmed_data() {
    QTest::addColumn<QByteArray>("answer"); // to the page list; empty: none
    QTest::addColumn<bool>("erased");
    QTest::newRow("ACK") << hex("79") << true;
    QTest::newRow("NACK") << hex("1f") << false;
    QTest::newRow("no answer") << QByteArray() << false;
}

void TestUpdate::erasedOnlyOnceConfirmed() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, erased);
    Rig rig;
    rig.advanceTo(AwaitEraseAccepted);
    QVERIFY(!rig.upd.eraseWasSent() && !rig.upd.flashErased());
    rig.line->feed(toBytes(goodReply(AwaitEraseAccepted)));
    rig.tick();
    QCOMPARE(rig.upd.bootState(), AwaitBlockDone); // the page list is out
    QVERIFY(rig.upd.eraseWasSent());
    QVERIFY(!rig.upd.flashErased());
    rig.line->feed(toBytes(answer));
    rig.tick();
    QCOMPARE(rig.upd.flashErased(), erased);
    for (int i = 0; i < 6; ++i)
        rig.upd.onWatchdog();
    QCOMPARE(rig.failedAttempts, std::vector<int>{1}); // the retry keeps what was seen
    QCOMPARE(rig.upd.flashErased(), erased);
    QVERIFY(rig.upd.eraseWasSent());
}

void TestUpdate::imageRefused_data() {
    QTest::addColumn<int>("size"); // -1: the provider has no image
    QTest::newRow("no image") << -1;
    QTest::newRow("empty") << 0;
    QTest::newRow("261,121 bytes: N = 255 means erase all") << 261121;
    QTest::newRow("larger than 1 MiB") << 2 * 1024 * 1024;
}

// An image that may not be sent never reaches the line: the exchange stops after Erase
// was accepted and the watchdog ends the attempt as for a silent module.
void TestUpdate::imageRefused() {
    QFETCH(int, size);
    Rig rig;
    rig.attachModel(sim::kMaxFlashSize);
    rig.upd.setImageProvider([size](int) -> std::optional<QByteArray> {
        if (size < 0)
            return std::nullopt;
        return patternImage(size);
    });
    rig.upd.start();
    QVERIFY(rig.runUntil(
        [&] { return rig.upd.bootState() == AwaitEraseAccepted && !rig.upd.exchangeStepping(); }));
    for (int i = 0; i < 50; ++i)
        rig.tick();
    QCOMPARE(rig.upd.bootState(), AwaitEraseAccepted);
    QVERIFY(rig.model->eraseList.empty());
    QCOMPARE(toQ(rig.line->writes.back()), hex("43bc"));
    QVERIFY(rig.upd.loadedImage().isEmpty());
    QVERIFY(!rig.upd.flashErased()); // Erase accepted, but no page list: nothing erased

    for (int i = 0; i < 5; ++i)
        rig.upd.onWatchdog();
    QVERIFY(rig.failedAttempts.empty());
    rig.upd.onWatchdog();
    QCOMPARE(rig.failedAttempts, std::vector<int>{1});
    QCOMPARE(rig.upd.stage(), UpdateStage{UpdateStage::Searching}); // the retry runs
}

void TestUpdate::watchdogFailsStalledAttempt_data() {
    QTest::addColumn<State>("state");
    QTest::addColumn<int>("ticks");
    QTest::newRow("silent module: the fourth tick") << AwaitSyncAck << 4;
    QTest::newRow("stalled after Get: the sixth tick") << AwaitGetId << 6;
    QTest::newRow("stalled in a block: the sixth tick since AwaitBlockDone")
        << AwaitWriteAddressAck << 6;
}

void TestUpdate::watchdogFailsStalledAttempt() {
    QFETCH(State, state);
    QFETCH(int, ticks);
    Rig rig;
    rig.advanceTo(state);
    for (int i = 1; i < ticks; ++i)
        rig.upd.onWatchdog();
    QVERIFY(rig.failedAttempts.empty());
    QCOMPARE(rig.upd.bootState(), state);
    rig.upd.onWatchdog();
    QCOMPARE(rig.failedAttempts, std::vector<int>{1});
    QVERIFY(std::ranges::count(rig.stages, UpdateStage::attemptFailed(1)) == 1);
    QCOMPARE(rig.upd.bootState(), AwaitSyncAck);
    QCOMPARE(rig.line->count("close"), 1);
    QCOMPARE(rig.line->count("open"), 2); // the next attempt started at once
}

// The module answers the first attempt up to the first block, then falls silent: three
// attempts, then the failure stays on the status line with the bar at 0, both timers
// stopped and the port closed. A port chosen meanwhile is taken once the port is closed.
void TestUpdate::threeAttemptsThenGiveUp() {
    Rig rig;
    rig.advanceTo(AwaitWriteAddressAck);
    rig.line->feed({0x79});
    rig.tick();
    QCOMPARE(rig.upd.progressPosition(), 2);
    // Mid-update the user picks another port and the mapping changes (an adapter dropped
    // out and another took its COMn): every retry still reopens the device the update
    // started on.
    rig.portIndex = 3;
    rig.drv.setPortResolver([](int i) { return "/dev/other" + std::to_string(i); });
    int ticks = 0;
    while (rig.finished.empty() && ticks < 100) {
        rig.upd.onWatchdog();
        ++ticks;
    }
    QCOMPARE(ticks, 6 + 4 + 4);
    QCOMPARE(rig.failedAttempts, (std::vector<int>{1, 2, 3}));
    QCOMPARE(rig.finished, std::vector<bool>{false});
    QCOMPARE(int(rig.upd.attemptCount()), 3);
    QCOMPARE(rig.upd.stage(), UpdateStage::failedForGood(3));
    QCOMPARE(rig.upd.progressPosition(), 0);
    QVERIFY(!rig.upd.exchangeStepping());
    QVERIFY(!rig.upd.watchdogActive());
    QVERIFY(!rig.drv.IsPortOpen());
    QVERIFY(rig.upd.flashErased()); // the first attempt sent the page list

    const QStringList attempt = {"dtr 1", "rts 1", "sleep 500", "dtr 0", "sleep 500", "write 7f"};
    const QStringList log = rig.callLog();
    QCOMPARE(log.filter("open"),
             (QStringList{"open /dev/fake0", "open /dev/fake0", "open /dev/fake0"}));
    QCOMPARE(log.count("close"), 3);
    const int second = int(log.indexOf("open /dev/fake0", 1));
    QCOMPARE(log.mid(second + 1, attempt.size()), attempt);
    QCOMPARE(log.last(), QStringLiteral("close"));
    QCOMPARE(log.count("write 7f"), 3);

    // The next update resolves afresh: the port now chosen, as it maps now.
    rig.upd.start();
    QCOMPARE(rig.callLog().filter("open").last(), QStringLiteral("open /dev/other3"));
    QVERIFY(!rig.upd.flashErased());
}

// The device the update started on is gone when the watchdog retries: that attempt fails
// with the port error for the COMn the update started on, and nothing else is opened.
void TestUpdate::retryOnVanishedDevice() {
    Rig rig;
    rig.portIndex = 1;
    rig.advanceTo(AwaitReadAccepted);
    rig.line->openResult = LineError::Missing;
    rig.drv.setPortResolver([](int) { return std::string("/dev/newcomer"); });
    for (int i = 0; i < 10 && rig.portErrors.empty(); ++i)
        rig.upd.onWatchdog();
    QCOMPARE(rig.failedAttempts, std::vector<int>{1});
    QCOMPARE(rig.portErrors, std::vector<int>{2});
    QVERIFY(rig.finished.empty());
    QVERIFY(!rig.upd.watchdogActive() && !rig.upd.exchangeStepping());
    QCOMPARE(rig.callLog().filter("open"), (QStringList{"open /dev/fake1", "open /dev/fake1"}));
}

// Before each retry the adapter behind the pinned device must still be the one the update
// began on (vendor, product, serial number, USB port); another one fails that attempt
// with the port error, and nothing is opened.
void TestUpdate::retryChecksAdapter_data() {
    QTest::addColumn<QString>("adapter");  // a FakeDevTree row: the adapter at the start
    QTest::addColumn<QStringList>("then"); // rows added, or "-tty" removed, before the retry
    QTest::addColumn<int>("error");        // the port error; LineError::None: the retry runs

    const QString ch340 = "ttyUSB0|1a86|7523||1-2|usb-1a86_USB_Serial-if00-port0|"
                          "pci-0000:00:14.0-usb-0:2:1.0-port0";
    const QString ftdi = "ttyUSB0|0403|6001|A50285BI|1-1|usb-FTDI_FT232R_A50285BI-if00-port0|"
                         "pci-0000:00:14.0-usb-0:1:1.0-port0";
    QTest::newRow("the same adapter") << ch340 << QStringList{} << int(LineError::None);
    QTest::newRow("another CH340 in the same USB port")
        << ch340
        << QStringList{"-ttyUSB0", "ttyUSB1|1a86|7523|1A2B|1-2|usb-1a86_USB_Serial_1A2B-if00-"
                                   "port0|pci-0000:00:14.0-usb-0:2:1.0-port0"}
        << int(LineError::Replaced);
    QTest::newRow("another maker's adapter in the same USB port")
        << ch340
        << QStringList{"-ttyUSB0", "ttyUSB1|067b|2303||1-2||pci-0000:00:14.0-usb-0:2:1.0-port0"}
        << int(LineError::Replaced);
    QTest::newRow("the adapter moved to another USB port")
        << ftdi
        << QStringList{"-ttyUSB0", "ttyUSB1|0403|6001|A50285BI|1-5|usb-FTDI_FT232R_A50285BI-if00-"
                                   "port0|pci-0000:00:14.0-usb-0:5:1.0-port0"}
        << int(LineError::Replaced);
    QTest::newRow("the adapter is gone")
        << ch340 << QStringList{"-ttyUSB0"} << int(LineError::Missing);
}

void TestUpdate::retryChecksAdapter() {
#ifdef _WIN32
    QSKIP("USB adapters are told apart through /dev and /sys");
#else
    QFETCH(QString, adapter);
    QFETCH(QStringList, then);
    QFETCH(int, error);
    test::FakeDevTree fake;
    QVERIFY(fake.valid() && fake.add(adapter));
    Rig rig;
    std::vector<LineError> reasons;
    QObject::connect(&rig.upd, &FirmwareUpdate::portOpenFailed,
                     [&](int, LineError reason) { reasons.push_back(reason); });
    rig.upd.setDeviceTree(fake.devDir().toStdString(), fake.sysDir().toStdString());
    rig.drv.setPortResolver([&](int) { return fake.dev("ttyUSB0").toStdString(); });
    rig.advanceTo(AwaitReadAccepted);
    const QStringList opened = rig.callLog().filter("open");
    QCOMPARE(opened.size(), 1);
    for (const QString& change : then)
        QVERIFY(change.startsWith('-') ? fake.remove(change.mid(1)) : fake.add(change));
    for (int i = 0; i < 10 && rig.failedAttempts.empty(); ++i)
        rig.upd.onWatchdog();
    QCOMPARE(rig.failedAttempts, std::vector<int>{1});
    if (LineError(error) == LineError::None) {
        QVERIFY(reasons.empty());
        QCOMPARE(rig.callLog().filter("open"), opened + opened);
        QVERIFY(rig.upd.watchdogActive());
        return;
    }
    QCOMPARE(reasons, std::vector<LineError>{LineError(error)});
    QCOMPARE(rig.portErrors, std::vector<int>{1});
    QCOMPARE(rig.callLog().filter("open"), opened);
    QVERIFY(!rig.upd.watchdogActive() && !rig.upd.exchangeStepping());
#endif
}

// The start button during a running attempt starts over on the port that is open.
void TestUpdate::startOverRunningAttempt() {
    Rig rig;
    rig.advanceTo(AwaitReadAccepted);
    rig.upd.onWatchdog();
    rig.upd.onWatchdog();
    rig.portIndex = 5;
    rig.upd.start();
    QCOMPARE(rig.line->count("open"), 1);
    QVERIFY(rig.drv.IsPortOpen());
    QVERIFY(rig.upd.portWasOpenedHere());
    QCOMPARE(rig.upd.bootState(), AwaitSyncAck);
    QCOMPARE(int(rig.upd.idleTicks()), 2);
    QCOMPARE(int(rig.upd.attemptCount()), 0);
    QCOMPARE(rig.callLog().mid(rig.callLog().size() - 6),
             (QStringList{"dtr 1", "rts 1", "sleep 500", "dtr 0", "sleep 500", "write 7f"}));
}

void TestUpdate::portBusy() {
    Rig rig;
    rig.line->openResult = LineError::Busy;
    rig.portIndex = 2;
    rig.upd.start();
    QCOMPARE(rig.portErrors, std::vector<int>{3});
    QVERIFY(!rig.upd.watchdogActive());
    QVERIFY(!rig.upd.exchangeStepping());
    QVERIFY(rig.line->writes.empty());
    QVERIFY(rig.stages.empty());
}

// What the build embeds: two images of one size that differ in one byte, each starting
// with a vector table. Placeholders are exactly what the committed script makes.
void TestUpdate::embeddedImages() {
    const auto one = embeddedFirmwareImage(0);
    const auto two = embeddedFirmwareImage(1);
    QVERIFY(one && two);
    QCOMPARE(embeddedFirmwareImage(7), two);
    // The names --image takes lead to the selector's entries; nothing else does.
    QCOMPARE(firmwareImageIndex("500k"), std::optional<int>(0));
    QCOMPARE(firmwareImageIndex("250k"), std::optional<int>(1));
    QCOMPARE(firmwareImageIndex("CAN:500K"), std::nullopt);
    QCOMPARE(firmwareImageIndex(""), std::nullopt);
    QCOMPARE(one->size(), two->size());
    int differing = 0;
    for (qsizetype i = 0; i < one->size(); ++i)
        differing += (*one)[i] != (*two)[i];
    QCOMPARE(differing, 1);
    for (const QByteArray& image : {*one, *two}) {
        QVERIFY(image.size() >= 8);
        const auto word = [&](int at) {
            return qFromLittleEndian<quint32>(image.constData() + at);
        };
        QVERIFY(word(0) >= 0x20000000u && word(0) <= 0x20020000u); // stack pointer in RAM
        QCOMPARE(word(4) & 1u, 1u);                                // Thumb
        QVERIFY(word(4) > 0x08000000u && word(4) < 0x08000000u + quint32(image.size()));
    }
    // What --version says names what the build carries: a placeholder build says so, a build
    // with the product's images never does, and each image is given with its size and the
    // start of its SHA-256.
    const bool placeholders = firmwareImagesArePlaceholders();
    QCOMPARE(firmwareImagesNotice().contains(QStringLiteral("PLACEHOLDER")), placeholders);
    const QString description = firmwareImagesDescription();
    for (const QByteArray& image : {*one, *two}) {
        const QByteArray sha = QCryptographicHash::hash(image, QCryptographicHash::Sha256);
        QVERIFY2(description.contains(QStringLiteral("%1 bytes, SHA-256 %2")
                                          .arg(image.size())
                                          .arg(QString::fromLatin1(sha.toHex().left(16)))),
                 qPrintable(description));
    }
    if (placeholders) {
        QCOMPARE(one->size(), 12564);
        // Harmless on a real controller: every vector leads to a Thumb branch to itself
        // (E7FE), so a module started from a placeholder sits still and runs no filler.
        for (const QByteArray& image : {*one, *two}) {
            for (int v = 1; v < 76; ++v) {
                const quint32 handler = qFromLittleEndian<quint32>(image.constData() + 4 * v);
                QCOMPARE(handler & 1u, 1u);
                const qsizetype at = qsizetype(handler - 1u - 0x08000000u);
                QVERIFY(at >= 76 * 4 && at + 2 <= image.size());
                QCOMPARE(qFromLittleEndian<quint16>(image.constData() + at), quint16(0xE7FE));
            }
        }
    }
    // The Windows build runs this under Wine, where no Python is installed; the Linux
    // build checks the script. The images are the placeholders exactly when the build says
    // so: a directory of "real" images that holds the placeholders is caught here.
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        QSKIP("python3 is not installed: the placeholder script is not run here");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess script;
    script.start(
        QStringLiteral("python3"),
        {QStringLiteral(K3VM5TD_SOURCE_DIR "/firmware/images/make-placeholders.py"), dir.path()});
    QVERIFY(script.waitForFinished(30000));
    QCOMPARE(script.exitCode(), 0);
    QFile made1(dir.filePath("can500k.bin")), made2(dir.filePath("can250k.bin"));
    QVERIFY(made1.open(QIODevice::ReadOnly) && made2.open(QIODevice::ReadOnly));
    const QByteArray placeholder1 = made1.readAll(), placeholder2 = made2.readAll();
    QVERIFY(!placeholder1.isEmpty() && !placeholder2.isEmpty());
    QCOMPARE(*one == placeholder1 || *two == placeholder2, placeholders);
    if (placeholders) {
        QCOMPARE(*one, placeholder1);
        QCOMPARE(*two, placeholder2);
    }
}

// The line is lost during one of the fixed pauses, as the tool's pauses end on a loss.
// A driver that reacts on arrival (the tool's) ends the update there: nothing more goes
// out after a reset pause, and after the release pause the update is complete, its loss
// told. The window's driver keeps its pauses and leaves the loss to the watchdog.
void TestUpdate::lineLostInPause_data() {
    QTest::addColumn<bool>("reacts");
    QTest::addColumn<int>("lostInPause"); // 1 and 2 the reset pauses, 3 the release pause
    QTest::addColumn<QStringList>("logEnd");
    QTest::addColumn<std::vector<bool>>("finished");
    QTest::newRow("first reset pause")
        << true << 1 << QStringList{"rts 1", "sleep 500", "close"} << std::vector<bool>{false};
    QTest::newRow("second reset pause")
        << true << 2 << QStringList{"dtr 0", "sleep 500", "close"} << std::vector<bool>{false};
    QTest::newRow("release pause")
        << true << 3 << QStringList{"dtr 1", "sleep 300", "rts 0", "close"}
        << std::vector<bool>{true};
    QTest::newRow("the window's driver, first reset pause")
        << false << 1 << QStringList{"dtr 0", "sleep 500", "write 7f"} << std::vector<bool>{};
}

void TestUpdate::lineLostInPause() {
    QFETCH(bool, reacts);
    QFETCH(int, lostInPause);
    QFETCH(QStringList, logEnd);
    QFETCH(std::vector<bool>, finished);
    Rig rig;
    rig.drv.setReactOnArrival(reacts);
    int pauses = 0;
    rig.upd.setSleeper([&](std::chrono::milliseconds ms) {
        rig.mark("sleep " + std::to_string(ms.count()));
        if (++pauses == lostInPause)
            rig.line->lostFlag = true;
    });
    if (lostInPause == 3)
        rig.attachModel();
    rig.upd.start();
    rig.runUntil([&] { return !rig.finished.empty() || rig.line->lostFlag; });
    QCOMPARE(rig.finished, finished);
    QCOMPARE(rig.upd.lineLost(), reacts);
    const QStringList log = rig.callLog();
    QCOMPARE(log.mid(log.size() - logEnd.size()), logEnd);
    QVERIFY(rig.failedAttempts.empty());
    QCOMPARE(rig.upd.watchdogActive(), !reacts);
    if (reacts)
        QVERIFY(!rig.drv.IsPortOpen());
}

// With verify on, the written range is read back while the controller still sits in its
// bootloader; only then is it released, whatever the read-back found.
void TestUpdate::verifyBeforeRelease_data() {
    QTest::addColumn<int>("flipAt"); // a byte of the read-back's data answers to spoil; -1: none
    QTest::addColumn<FlashReadBack::Outcome>("outcome");
    QTest::addColumn<quint32>("difference");
    QTest::newRow("flash holds the image") << -1 << FlashReadBack::Outcome::Match << quint32(0);
    QTest::newRow("a byte differs")
        << 9 << FlashReadBack::Outcome::Mismatch << quint32(controller::kFlashStart + 9);
}

void TestUpdate::verifyBeforeRelease() {
    QFETCH(int, flipAt);
    QFETCH(FlashReadBack::Outcome, outcome);
    QFETCH(quint32, difference);
    Rig rig;
    rig.image = patternImage(1025); // written padded to 1,028 bytes
    rig.attachModel();
    // Only the read-back's data answers are this long: ACK and 256 bytes.
    rig.line->onWrite = [&rig, flipAt](const Bytes& written) {
        Bytes answer = rig.model->take(written);
        if (flipAt >= 0 && answer.size() == 257)
            answer[std::size_t(1 + flipAt)] ^= 0x01;
        rig.line->feed(answer);
    };
    rig.upd.setVerify(true);
    rig.upd.start();
    QVERIFY(rig.runUntil([&] { return rig.upd.stage() == UpdateStage{UpdateStage::Done}; }));
    QVERIFY(rig.upd.readBack() != nullptr);
    QVERIFY(rig.drv.IsPortOpen()); // held in the bootloader while it reads back
    QTRY_VERIFY_WITH_TIMEOUT(!rig.finished.empty(), 10000);
    QCOMPARE(rig.finished, std::vector<bool>{true});
    QCOMPARE(rig.upd.readBack()->outcome(), outcome);
    if (outcome == FlashReadBack::Outcome::Mismatch)
        QCOMPARE(rig.upd.readBack()->firstDifference(), std::optional<std::uint32_t>(difference));
    else
        QCOMPARE(rig.upd.readBack()->bytesVerified(), 1028u);
    QVERIFY(!rig.drv.IsPortOpen());
    const QStringList log = rig.callLog();
    const qsizetype release = log.lastIndexOf("dtr 1");
    QCOMPARE(log.mid(release), (QStringList{"dtr 1", "sleep 300", "rts 0", "close"}));
    QVERIFY(log.lastIndexOf("write 11ee") < release); // the last Read Memory came first
    QVERIFY(log.lastIndexOf("write 11ee") > log.lastIndexOf("write 31ce"));
}

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
