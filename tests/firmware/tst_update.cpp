// The update attempt and the bootloader exchange on the recording fake: every step of the
// exchange, whole images through the simulator's bootloader, the watchdog and its retries, and
// the images the build carries.

#include "bootrecorder.h"
#include "dialogs/messagebox.h"
#include "firmware/firmwareimages.h"
#include "firmware/firmwareupdate.h"
#include "serial/VKR_ComDrv.h"
#include "serial/fakeline.h"
#include "support/fakedevtree.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace k3vm5td;
using Bytes = std::vector<std::uint8_t>;

Q_DECLARE_METATYPE(std::optional<k3vm5td::UpdateStage>)

namespace k3vm5td {
char* toString(const UpdateStage& stage) {
    return QTest::toString(QStringLiteral("stage %1, %2").arg(stage.kind).arg(stage.number));
}
} // namespace k3vm5td

namespace {

QByteArray patternImage(int size) {
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i)
        image[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return image;
}

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

QByteArray toQ(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

Bytes toBytes(const QByteArray& q) {
    return Bytes(q.begin(), q.end());
}

// A correct answer of the bootloader for each state.
QByteArray goodReply(int state) {
    switch (state) {
    case 1:
        return hex("79");
    case 2:
        return hex("790b22000102112131436373829279");
    case 3:
        return hex("7901041079");
    case 6:
        return hex("7940004000");
    default:
        return hex("79");
    }
}

// The driver on the recording fake with the update on top. The tests play the timers:
// tick() is one poll of the driver and one step of the exchange.
struct Rig {
    FakeLine* line = new FakeLine;
    TVKRCommDriver drv{nullptr, std::unique_ptr<SerialLine>(line)};
    FirmwareUpdate upd{drv};
    std::optional<test::BootRecorder> model;
    int portIndex = 0;
    int imageIndex = 0;
    QByteArray image = patternImage(12564);
    std::vector<int> providerAsked;
    std::vector<UpdateStage> stages;
    std::vector<int> failedAttempts;
    std::vector<bool> finished;
    std::vector<int> portErrors;

    Rig() {
        drv.setPortResolver([](int i) { return "/dev/fake" + std::to_string(i); });
        upd.setSleeper(
            [this](std::chrono::milliseconds ms) { mark("sleep " + std::to_string(ms.count())); });
        upd.setPortSelector([this] { return portIndex; });
        upd.setImageSelector([this] { return imageIndex; });
        upd.setImageProvider([this](int i) -> std::optional<QByteArray> {
            providerAsked.push_back(i);
            return image;
        });
        QObject::connect(&upd, &FirmwareUpdate::stageChanged,
                         [this](const UpdateStage& s) { stages.push_back(s); });
        QObject::connect(&upd, &FirmwareUpdate::attemptFailed,
                         [this](int n) { failedAttempts.push_back(n); });
        QObject::connect(&upd, &FirmwareUpdate::finished,
                         [this](bool ok) { finished.push_back(ok); });
        QObject::connect(&upd, &FirmwareUpdate::portOpenFailed,
                         [this](int com, LineError) { portErrors.push_back(com); });
    }

    // Answers every write with what the simulator's bootloader says, with the module's
    // 64 KiB of flash, or a larger one for images the module could not hold.
    void attachModel(std::uint32_t flashBytes = sim::kFlashSize) {
        model.emplace(flashBytes);
        line->onWrite = [this](const Bytes& written) { line->feed(model->take(written)); };
    }

    void mark(const std::string& what) {
        FakeLine::Call c;
        c.what = what;
        line->calls.push_back(c);
    }

    void tick() {
        drv.PollInput();
        upd.Timer5Timer();
    }

    bool runUntil(const std::function<bool()>& done, int maxTicks = 20000) {
        for (int i = 0; i < maxTicks && !done(); ++i)
            tick();
        return done();
    }

    // Starts and answers correctly until the exchange stands in state.
    void advanceTo(int state) {
        upd.start();
        for (int s = 1; s < state; ++s) {
            line->feed(toBytes(goodReply(s)));
            tick();
        }
    }

    QByteArray writtenSince(std::size_t from) const {
        QByteArray all;
        for (std::size_t i = from; i < line->writes.size(); ++i)
            all += toQ(line->writes[i]);
        return all;
    }

    // What the line saw, one word per call: "open /dev/fake0", "dtr 1", "write 7f", "sleep 500".
    QStringList callLog() const {
        QStringList log;
        for (const auto& c : line->calls) {
            if (c.what == "open")
                log << QString::fromStdString("open " + c.device);
            else if (c.what == "dtr" || c.what == "rts")
                log << QString::fromStdString(c.what) + (c.on ? " 1" : " 0");
            else if (c.what == "write")
                log << "write " + toQ(c.bytes).toHex();
            else if (c.what == "close" || c.what.rfind("sleep", 0) == 0)
                log << QString::fromStdString(c.what);
        }
        return log;
    }
};

QByteArray concatBlocks(const test::BootRecorder& m) {
    QByteArray all;
    for (const auto& b : m.blocks)
        all += toQ(b.data);
    return all;
}

} // namespace

class TestUpdate : public QObject {
    Q_OBJECT
private slots:
    void exchangeStep_data();
    void exchangeStep();
    void wholeImage_data();
    void wholeImage();
    void erasedOnlyOnceConfirmed_data();
    void erasedOnlyOnceConfirmed();
    void imageTakenAtEraseFromSelector();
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
};

void TestUpdate::exchangeStep_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("to");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<std::optional<UpdateStage>>("stage"); // none: no stage reported
    QTest::addColumn<bool>("resetsIdle");
    QTest::addColumn<int>("leftover"); // ReceiveCount after the step

    const std::optional<UpdateStage> unchanged;
    const std::optional<UpdateStage> connected = UpdateStage{UpdateStage::Connected};
    const std::optional<UpdateStage> boot22 = UpdateStage{UpdateStage::Identified, 0x22};
    const QByteArray none;
    const QByteArray get = goodReply(2);
    QByteArray firstBlock = hex("ff") + patternImage(12564).left(256);
    char x = 0;
    for (char c : firstBlock)
        x = static_cast<char>(x ^ c);
    firstBlock += x;

    QTest::newRow("sync: ACK") << 1 << QList<QByteArray>{hex("79")} << 2 << hex("00ff") << connected
                               << true << 0;
    QTest::newRow("sync: noise, then ACK")
        << 1 << QList<QByteArray>{hex("0079")} << 2 << hex("00ff") << connected << true << 0;
    QTest::newRow("sync: ACK, then NACK")
        << 1 << QList<QByteArray>{hex("791f")} << 1 << none
        << std::optional<UpdateStage>(UpdateStage{UpdateStage::NoContact}) << false << 0;
    QTest::newRow("sync: 1000 bytes ending in ACK")
        << 1 << QList<QByteArray>{QByteArray(999, 0x55) + hex("79")} << 2 << hex("00ff")
        << connected << true << 0;
    QTest::newRow("Get") << 2 << QList<QByteArray>{get} << 3 << hex("02fd") << boot22 << true << 0;
    QTest::newRow("Get: version 0x2A")
        << 2 << QList<QByteArray>{hex("790b2a000102112131436373829279")} << 3 << hex("02fd")
        << std::optional<UpdateStage>(UpdateStage{UpdateStage::Identified, 0x2A}) << true << 0;
    QTest::newRow("Get: in two pieces, 10 + 5") << 2 << QList<QByteArray>{get.left(10), get.mid(10)}
                                                << 3 << hex("02fd") << boot22 << true << 0;
    QTest::newRow("Get: longer than awaited, consumed whole")
        << 2 << QList<QByteArray>{get + hex("7979")} << 3 << hex("02fd") << boot22 << true << 0;
    QTest::newRow("Get: 1000 bytes") << 2 << QList<QByteArray>{get + QByteArray(985, 0x11)} << 3
                                     << hex("02fd") << boot22 << true << 0;
    QTest::newRow("Get: 12 commands") << 2
                                      << QList<QByteArray>{hex("790c22000102112131436373829244"
                                                               "79")}
                                      << 2 << none << unchanged << false << 0;
    QTest::newRow("Get: stays short")
        << 2 << QList<QByteArray>{get.left(14)} << 2 << none << unchanged << false << 14;
    QTest::newRow("Get ID: any product")
        << 3 << QList<QByteArray>{hex("7901123479")} << 4 << hex("11ee") << unchanged << true << 0;
    QTest::newRow("Get ID: NACK") << 3 << QList<QByteArray>{hex("1f01041079")} << 3 << none
                                  << unchanged << false << 0;
    QTest::newRow("Read Memory") << 4 << QList<QByteArray>{hex("79")} << 5 << hex("1ffff7e0f7")
                                 << unchanged << true << 0;
    QTest::newRow("Read Memory: NACK")
        << 4 << QList<QByteArray>{hex("1f")} << 4 << none << unchanged << false << 0;
    QTest::newRow("read address") << 5 << QList<QByteArray>{hex("79")} << 6 << hex("03fc")
                                  << unchanged << true << 0;
    QTest::newRow("memory read") << 6 << QList<QByteArray>{hex("7912345678")} << 7 << hex("43bc")
                                 << unchanged << true << 0;
    QTest::newRow("Erase: page list of 12,564 bytes")
        << 7 << QList<QByteArray>{hex("79")} << 8 << hex("0c000102030405060708090a0b0c00")
        << std::optional<UpdateStage>(UpdateStage{UpdateStage::Erasing}) << true << 0;
    QTest::newRow("Erase: NACK") << 7 << QList<QByteArray>{hex("1f")} << 7 << none << unchanged
                                 << false << 0;
    QTest::newRow("erased: Write Memory")
        << 8 << QList<QByteArray>{hex("79")} << 9 << hex("31ce") << unchanged << true << 0;
    QTest::newRow("erase NACKed") << 8 << QList<QByteArray>{hex("1f")} << 8 << none << unchanged
                                  << false << 0;
    QTest::newRow("write address")
        << 9 << QList<QByteArray>{hex("79")} << 10 << hex("0800000008") << unchanged << false << 0;
    QTest::newRow("first block") << 10 << QList<QByteArray>{hex("79")} << 8 << firstBlock
                                 << std::optional<UpdateStage>(UpdateStage{UpdateStage::Writing, 2})
                                 << false << 0;
}

void TestUpdate::exchangeStep() {
    QFETCH(int, from);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, to);
    QFETCH(QByteArray, sent);
    QFETCH(std::optional<UpdateStage>, stage);
    QFETCH(bool, resetsIdle);
    QFETCH(int, leftover);

    Rig rig;
    rig.advanceTo(from);
    QCOMPARE(rig.upd.bootState(), from);
    rig.upd.OvertimeTTimer(); // one idle second, so that a reset shows
    const int idleBefore = rig.upd.idleTicks();
    QVERIFY(idleBefore > 0);
    const std::optional<UpdateStage> stageBefore = rig.upd.stage();
    const std::size_t mark = rig.line->writes.size();

    for (int i = 0; i < pieces.size(); ++i) {
        rig.line->feed(toBytes(pieces[i]));
        rig.tick();
        if (i + 1 < pieces.size()) { // an incomplete answer is left where it is
            QCOMPARE(rig.upd.bootState(), from);
            QCOMPARE(rig.writtenSince(mark), QByteArray());
            QCOMPARE(int(rig.drv.ReceiveCount), pieces[i].size());
        }
    }
    QCOMPARE(rig.upd.bootState(), to);
    QCOMPARE(rig.writtenSince(mark).toHex(), sent.toHex());
    QCOMPARE(rig.upd.stage(), stage ? stage : stageBefore);
    QCOMPARE(int(rig.upd.idleTicks()), resetsIdle ? 0 : idleBefore);
    QCOMPARE(int(rig.drv.ReceiveCount), leftover);
    QVERIFY(rig.upd.timer5Active());
}

void TestUpdate::wholeImage_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("lastPage");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("lastLengthByte");
    QTest::addColumn<quint32>("lastAddress");
    QTest::addColumn<int>("firstPercent");
    QTest::addColumn<quint32>("flash"); // the bootloader's flash: it refuses pages past it

    const quint32 module = sim::kFlashSize;
    QTest::newRow("12,564 bytes, as the module's images")
        << 12564 << 12 << 50 << 0x13 << quint32(0x08003100) << 2 << module;
    QTest::newRow("2,048 bytes: the two pages it fills, no more")
        << 2048 << 1 << 8 << 0xFF << quint32(0x08000700) << 12 << module;
    QTest::newRow("2,049 bytes: one byte into the third page")
        << 2049 << 2 << 9 << 0x00 << quint32(0x08000800) << 12 << module;
    QTest::newRow("100 bytes: one short block")
        << 100 << 0 << 1 << 0x63 << quint32(0x08000000) << 100 << module;
    QTest::newRow("65,536 bytes: the whole flash")
        << 65536 << 63 << 256 << 0xFF << quint32(0x0800FF00) << 0 << module;
    QTest::newRow("261,120 bytes: the longest erase list")
        << 261120 << 254 << 1020 << 0xFF << quint32(0x0803FB00) << 0 << quint32(sim::kMaxFlashSize);
}

void TestUpdate::wholeImage() {
    QFETCH(int, size);
    QFETCH(int, lastPage);
    QFETCH(int, blocks);
    QFETCH(int, lastLengthByte);
    QFETCH(quint32, lastAddress);
    QFETCH(int, firstPercent);
    QFETCH(quint32, flash);

    Rig rig;
    rig.image = patternImage(size);
    rig.attachModel(flash);
    rig.upd.start();
    QVERIFY(rig.runUntil([&] { return !rig.finished.empty(); }));
    const test::BootRecorder& m = *rig.model;
    QVERIFY(!m.badChecksum);

    // The page list: N, pages 0..N, their XOR.
    QCOMPARE(int(m.eraseList.size()), lastPage + 3);
    QCOMPARE(int(m.eraseList[0]), lastPage);
    for (int p = 0; p <= lastPage; ++p)
        QCOMPARE(int(m.eraseList[std::size_t(p) + 1]), p);

    QCOMPARE(int(m.blocks.size()), blocks);
    for (int i = 0; i < blocks; ++i)
        QCOMPARE(m.blocks[std::size_t(i)].address, quint32(0x08000000 + 256 * i));
    QCOMPARE(int(m.blocks.back().lengthByte), lastLengthByte);
    QCOMPARE(m.blocks.back().address, lastAddress);
    QCOMPARE(concatBlocks(m), rig.image);
    // Flash holds the image, and the rest of the erased pages stays erased.
    QCOMPARE(toQ(m.flash()).left(size), rig.image);
    const int erasedEnd = (lastPage + 1) * 1024;
    QCOMPARE(toQ(m.flash()).mid(size, erasedEnd - size), QByteArray(erasedEnd - size, char(0xFF)));

    std::vector<int> percents;
    for (const UpdateStage& s : rig.stages)
        if (s.kind == UpdateStage::Writing)
            percents.push_back(s.number);
    QCOMPARE(int(percents.size()), blocks);
    QCOMPARE(percents.front(), firstPercent);
    QCOMPARE(percents.back(), 100);

    // The end: bar at 0, done, timers stopped, controller released, port closed.
    QCOMPARE(rig.finished, std::vector<bool>{true});
    QCOMPARE(rig.upd.stage(), UpdateStage{UpdateStage::Done});
    QCOMPARE(rig.upd.progressPosition(), 0);
    QCOMPARE(rig.upd.bootState(), 1);
    QVERIFY(!rig.upd.timer5Active());
    QVERIFY(!rig.upd.watchdogActive());
    QVERIFY(!rig.drv.IsPortOpen());
    const QStringList log = rig.callLog();
    QCOMPARE(log.mid(log.size() - 4), (QStringList{"dtr 1", "sleep 300", "rts 0", "close"}));
    QCOMPARE(log.mid(0, 7), (QStringList{"open /dev/fake0", "dtr 1", "rts 1", "sleep 500", "dtr 0",
                                         "sleep 500", "write 7f"}));
    // 115200 8E1 on the line.
    const auto& cfg =
        std::find_if(rig.line->calls.rbegin(), rig.line->calls.rend(), [](const FakeLine::Call& c) {
            return c.what == "configure";
        })->settings;
    QCOMPARE(cfg.baudRate, 115200u);
    QCOMPARE(int(cfg.byteSize), 8);
    QCOMPARE(int(cfg.parity), 2);
    QCOMPARE(int(cfg.stopBits), 0);
}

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
    rig.advanceTo(7);
    QVERIFY(!rig.upd.eraseWasSent() && !rig.upd.flashErased());
    rig.line->feed(toBytes(goodReply(7)));
    rig.tick();
    QCOMPARE(rig.upd.bootState(), 8); // the page list is out
    QVERIFY(rig.upd.eraseWasSent());
    QVERIFY(!rig.upd.flashErased());
    rig.line->feed(toBytes(answer));
    rig.tick();
    QCOMPARE(rig.upd.flashErased(), erased);
    for (int i = 0; i < 6; ++i)
        rig.upd.OvertimeTTimer();
    QCOMPARE(rig.failedAttempts, std::vector<int>{1}); // the retry keeps what was seen
    QCOMPARE(rig.upd.flashErased(), erased);
    QVERIFY(rig.upd.eraseWasSent());
}

void TestUpdate::imageTakenAtEraseFromSelector() {
    Rig rig;
    rig.upd.setImageProvider(embeddedFirmwareImage);
    rig.attachModel();
    rig.imageIndex = 0;
    rig.upd.start();
    QVERIFY(rig.runUntil([&] { return rig.upd.bootState() == 7; }));
    rig.imageIndex = 1; // "CAN:250K" chosen while the exchange was identifying
    QVERIFY(rig.runUntil([&] { return !rig.finished.empty(); }));
    const auto image2 = embeddedFirmwareImage(1);
    QVERIFY(image2);
    QCOMPARE(rig.upd.loadedImage(), *image2);
    QCOMPARE(concatBlocks(*rig.model), *image2);
    QVERIFY(concatBlocks(*rig.model) != *embeddedFirmwareImage(0));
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
    QVERIFY(rig.runUntil([&] { return rig.upd.bootState() == 7 && !rig.upd.timer5Active(); }));
    for (int i = 0; i < 50; ++i)
        rig.tick();
    QCOMPARE(rig.upd.bootState(), 7);
    QVERIFY(rig.model->eraseList.empty());
    QCOMPARE(toQ(rig.line->writes.back()), hex("43bc"));
    QVERIFY(rig.upd.loadedImage().isEmpty());
    QVERIFY(!rig.upd.flashErased()); // Erase accepted, but no page list: nothing erased

    for (int i = 0; i < 5; ++i)
        rig.upd.OvertimeTTimer();
    QVERIFY(rig.failedAttempts.empty());
    rig.upd.OvertimeTTimer();
    QCOMPARE(rig.failedAttempts, std::vector<int>{1});
    QCOMPARE(rig.upd.stage(), UpdateStage{UpdateStage::Searching}); // the retry runs
}

void TestUpdate::watchdogFailsStalledAttempt_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("ticks");
    QTest::newRow("silent module: the fourth tick") << 1 << 4;
    QTest::newRow("stalled after Get: the sixth tick") << 3 << 6;
    QTest::newRow("stalled in a block: sixth tick since state 8") << 10 << 6;
}

void TestUpdate::watchdogFailsStalledAttempt() {
    QFETCH(int, state);
    QFETCH(int, ticks);
    Rig rig;
    rig.advanceTo(state);
    for (int i = 1; i < ticks; ++i)
        rig.upd.OvertimeTTimer();
    QVERIFY(rig.failedAttempts.empty());
    QCOMPARE(rig.upd.bootState(), state);
    rig.upd.OvertimeTTimer();
    QCOMPARE(rig.failedAttempts, std::vector<int>{1});
    QVERIFY(std::ranges::count(rig.stages, UpdateStage{UpdateStage::AttemptFailed, 1}) == 1);
    QCOMPARE(rig.upd.bootState(), 1);
    QCOMPARE(rig.line->count("close"), 1);
    QCOMPARE(rig.line->count("open"), 2); // the next attempt started at once
}

// The module answers the first attempt up to the first block, then falls silent: three
// attempts, then the failure stays on the status line with the bar at 0, both timers
// stopped and the port closed. A port chosen meanwhile is taken once the port is closed.
void TestUpdate::threeAttemptsThenGiveUp() {
    Rig rig;
    rig.advanceTo(10);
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
        rig.upd.OvertimeTTimer();
        ++ticks;
    }
    QCOMPARE(ticks, 6 + 4 + 4);
    QCOMPARE(rig.failedAttempts, (std::vector<int>{1, 2, 3}));
    QCOMPARE(rig.finished, std::vector<bool>{false});
    QCOMPARE(int(rig.upd.attemptCount()), 3);
    QCOMPARE(rig.upd.stage(), (UpdateStage{UpdateStage::FailedForGood, 3}));
    QCOMPARE(rig.upd.progressPosition(), 0);
    QVERIFY(!rig.upd.timer5Active());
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
    rig.advanceTo(4);
    rig.line->openResult = LineError::Missing;
    rig.drv.setPortResolver([](int) { return std::string("/dev/newcomer"); });
    for (int i = 0; i < 10 && rig.portErrors.empty(); ++i)
        rig.upd.OvertimeTTimer();
    QCOMPARE(rig.failedAttempts, std::vector<int>{1});
    QCOMPARE(rig.portErrors, std::vector<int>{2});
    QVERIFY(rig.finished.empty());
    QVERIFY(!rig.upd.watchdogActive() && !rig.upd.timer5Active());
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
    rig.advanceTo(4);
    const QStringList opened = rig.callLog().filter("open");
    QCOMPARE(opened.size(), 1);
    for (const QString& change : then)
        QVERIFY(change.startsWith('-') ? fake.remove(change.mid(1)) : fake.add(change));
    for (int i = 0; i < 10 && rig.failedAttempts.empty(); ++i)
        rig.upd.OvertimeTTimer();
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
    QVERIFY(!rig.upd.watchdogActive() && !rig.upd.timer5Active());
#endif
}

// The start button during a running attempt starts over on the port that is open.
void TestUpdate::startOverRunningAttempt() {
    Rig rig;
    rig.advanceTo(4);
    rig.upd.OvertimeTTimer();
    rig.upd.OvertimeTTimer();
    rig.portIndex = 5;
    rig.upd.start();
    QCOMPARE(rig.line->count("open"), 1);
    QVERIFY(rig.drv.IsPortOpen());
    QVERIFY(rig.upd.portWasOpenedHere());
    QCOMPARE(rig.upd.bootState(), 1);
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
    QVERIFY(!rig.upd.timer5Active());
    QVERIFY(rig.line->writes.empty());
    QVERIFY(rig.stages.empty());
    QCOMPARE(portErrorText(3), QStringLiteral("当前串口号 COM3 已经被占用，或其它错误 ！\r"
                                              "请选择其它串口，或检查串口设置是否正确。"));
}

// What the build embeds: two images of one size that differ in one byte, each starting
// with a vector table. Placeholders are exactly what the committed script makes.
void TestUpdate::embeddedImages() {
    const auto one = embeddedFirmwareImage(0);
    const auto two = embeddedFirmwareImage(1);
    QVERIFY(one && two);
    QCOMPARE(embeddedFirmwareImage(7), two);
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

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
