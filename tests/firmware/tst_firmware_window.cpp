// The firmware window offscreen: its layout, the port error box, the question before
// flashing a placeholder, and whole updates over a pseudo-terminal against the simulator's
// bootloader.

#include "dialogs/messagebox.h"
#include "firmware/Firmware.h"
#include "firmware/firmwareimages.h"
#include "firmware/firmwareupdate.h"
#include "ptybootloader.h"
#include "serial/VKR_ComDrv.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

using namespace k3vm5td;

namespace {

constexpr int kUpdateBound = 60000; // ms; a bound against hanging, not a speed check

// Copies the model's flash bytes into a QByteArray so they can be compared with the image.
QByteArray toQ(const std::vector<std::uint8_t>& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// The window with its port mapped to device, and no blocking waits.
struct Window {
    RecordingMessageSink sink;
    TFirmwareFrm frm{sink};
    std::vector<int> progress;
    std::vector<bool> finished;
    // The empty default device serves the tests that never open the port.
    explicit Window(const std::string& device = {}) {
        sink.answer = true; // flashing the placeholders into a simulated module is fine
        // Every port index resolves to the same device, so whichever Serial_Port entry is chosen
        // reaches the pty.
        frm.ComDriver->setPortResolver([device](int) { return device; });
        // A sleeper that does nothing removes the waits between the DTR and RTS changes, which
        // keeps whole updates short.
        frm.Updater->setSleeper([](std::chrono::milliseconds) {});
        // Every progress value is kept, so a test can see the peak even though the bar ends at 0.
        QObject::connect(frm.Updater, &FirmwareUpdate::progressChanged,
                         [this](int p) { progress.push_back(p); });
        QObject::connect(frm.Updater, &FirmwareUpdate::finished,
                         [this](bool ok) { finished.push_back(ok); });
    }
};

} // namespace

// Runs the firmware window offscreen, with a RecordingMessageSink in place of message boxes,
// mostly against the pty bootloader model.
class TestFirmwareWindow : public QObject {
    Q_OBJECT
private slots:
    void layout();
    void portHeldElsewhere();
    void flashOverPty_data();
    void flashOverPty();
    void nackedWriteRetried();
    void reshownDuringUpdate();
    void placeholderQuestion_data();
    void placeholderQuestion();
    void statusTexts_data();
    void statusTexts();
};

// Checks the geometry, texts and fonts; a minimum size equal to the maximum means the window
// cannot be resized.
void TestFirmwareWindow::layout() {
    Window w;
    TFirmwareFrm& f = w.frm;
    QCOMPARE(f.windowTitle(), QStringLiteral("K3VM_5TD固件更新"));
    QCOMPARE(f.size(), QSize(328, 89));
    QCOMPARE(f.minimumSize(), f.maximumSize());
    QCOMPARE(f.palette().color(QPalette::Window), QColor(242, 247, 251));
    QCOMPARE(f.font().family(), QStringLiteral("宋体"));
    QCOMPARE(f.font().pixelSize(), 16);
    QCOMPARE(f.Label1->geometry(), QRect(5, 10, 64, 16));
    QCOMPARE(f.Label1->text(), QStringLiteral("通信端口"));
    QCOMPARE(f.Serial_Port->geometry(), QRect(71, 6, 58, 24));
    QCOMPARE(f.Serial_Port->count(), 8);
    QCOMPARE(f.Serial_Port->itemText(7), QStringLiteral("COM8"));
    QCOMPARE(f.ComboBox1->geometry(), QRect(132, 6, 91, 24));
    QCOMPARE(f.ComboBox1->itemText(0), QStringLiteral("CAN:500K"));
    QCOMPARE(f.ComboBox1->itemText(1), QStringLiteral("CAN:250K"));
    QCOMPARE(f.ComboBox1->currentIndex(), 0);
    QCOMPARE(f.BitBtn1->geometry(), QRect(224, 5, 102, 26));
    QCOMPARE(f.BitBtn1->text(), QStringLiteral("开始更新"));
    QCOMPARE(f.ProgressBar1->geometry(), QRect(1, 38, 326, 20));
    QCOMPARE(f.ProgressBar1->maximum(), 100);
    QCOMPARE(f.Panel1->geometry(), QRect(4, 65, 56, 16));
    QCOMPARE(f.Panel1->text(), QStringLiteral("就绪..."));

    // While no update runs, a status set before showing is replaced by the ready text when the
    // window is shown.
    f.Panel1->setText(QStringLiteral("上载完成！"));
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QCOMPARE(f.Panel1->text(), QStringLiteral("就绪...")); // every showing
    // Focus lands on the start button when the window shows.
    QCOMPARE(f.focusWidget(), static_cast<QWidget*>(f.BitBtn1));
}

// The main window holds the port: the start button reports it for that port and nothing
// else happens.
void TestFirmwareWindow::portHeldElsewhere() {
    // Another driver opens the pty first, so the window's own attempt to open it must fail.
    test::PtyBootloader pty;
    QVERIFY(!pty.slave.empty());
    TVKRCommDriver mainDriver;
    mainDriver.setPortResolver([&](int) { return pty.slave; });
    QVERIFY(mainDriver.OpenPort());

    Window w(pty.slave);
    // Index 0 is COM1, the name the error text uses.
    w.frm.Serial_Port->setCurrentIndex(0);
    w.frm.show();
    QTest::mouseClick(w.frm.BitBtn1, Qt::LeftButton);
    QCOMPARE(w.sink.shown.size(), std::size_t(1));
    QCOMPARE(w.sink.shown[0].caption, QStringLiteral("串口错误"));
    QCOMPARE(w.sink.shown[0].text, QStringLiteral("当前串口号 COM1 已经被占用，或其它错误 ！\r"
                                                  "请选择其它串口，或检查串口设置是否正确。"));
    QCOMPARE(w.sink.shown[0].icon, MessageIcon::Information);
    // The port number goes into the text as COM followed by the number.
    QCOMPARE(portErrorText(3), QStringLiteral("当前串口号 COM3 已经被占用，或其它错误 ！\r"
                                              "请选择其它串口，或检查串口设置是否正确。"));
    QVERIFY(!w.frm.Updater->watchdogActive());
    QVERIFY(!w.frm.Updater->exchangeStepping());
    QVERIFY(!w.frm.ComDriver->IsPortOpen());
    QCOMPARE(w.frm.Panel1->text(), QStringLiteral("就绪..."));
    // No sync reached the model, so the failure stopped before any byte was sent.
    QCOMPARE(pty.model.syncs, 0);
    // The port's hover hint says how to free it: the main window's disconnect button.
    QVERIFY2(w.frm.Serial_Port->toolTip().contains(QStringLiteral("主窗口按“断开连接”")),
             qPrintable(w.frm.Serial_Port->toolTip()));
}

void TestFirmwareWindow::flashOverPty_data() {
    QTest::addColumn<int>("image");
    QTest::newRow("CAN:500K") << 0;
    QTest::newRow("CAN:250K") << 1;
}

void TestFirmwareWindow::flashOverPty() {
    QFETCH(int, image);
    test::PtyBootloader pty;
    QVERIFY(!pty.slave.empty());
    Window w(pty.slave);
    // Index 4 is an arbitrary port, which the resolver maps to the pty all the same.
    w.frm.Serial_Port->setCurrentIndex(4);
    w.frm.ComboBox1->setCurrentIndex(image);
    w.frm.show();
    QTest::mouseClick(w.frm.BitBtn1, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w.finished.empty(), kUpdateBound);

    QCOMPARE(w.finished, std::vector<bool>{true});
    QCOMPARE(w.frm.Panel1->text(), QStringLiteral("上载完成！"));
    QCOMPARE(w.frm.ProgressBar1->value(), 0);
    // The bar peaked at 100 during writing, although it reads 0 at the end.
    QCOMPARE(*std::max_element(w.progress.begin(), w.progress.end()), 100);
    QVERIFY(!w.frm.ComDriver->IsPortOpen());
    QVERIFY(w.sink.shown.empty());
    // A placeholder build asks one question, which the sink answers Yes; a build with real images
    // asks none.
    QCOMPARE(w.sink.asked.size(), std::size_t(firmwareImagesArePlaceholders() ? 1 : 0));

    const QByteArray expected = *embeddedFirmwareImage(image);
    const QByteArray flash = toQ(pty.model.flash());
    QCOMPARE(flash.left(expected.size()), expected);
    // For a 12,564-byte image this gives (12,563 / 1,024 + 1) × 1,024 = 13,312 erased bytes.
    const qsizetype erasedEnd = ((expected.size() - 1) / 1024 + 1) * 1024;
    QCOMPARE(flash.mid(expected.size(), erasedEnd - expected.size()),
             QByteArray(erasedEnd - expected.size(), char(0xFF)));
    // A single sync means the update succeeded on its first attempt.
    QCOMPARE(pty.model.syncs, 1);
}

// A NACKed block stalls the first attempt; the watchdog fails it and the second attempt
// writes the whole image.
void TestFirmwareWindow::nackedWriteRetried() {
    test::PtyBootloader pty;
    // The model is set to NACK a write with setNackWrite(5), which stalls the first attempt.
    pty.model.setNackWrite(5);
    Window w(pty.slave);
    QStringList statuses;
    QObject::connect(w.frm.Updater, &FirmwareUpdate::stageChanged,
                     [&](const UpdateStage& s) { statuses << updateStatusText(s); });
    w.frm.show();
    QTest::mouseClick(w.frm.BitBtn1, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w.finished.empty(), kUpdateBound);
    QCOMPARE(w.finished, std::vector<bool>{true});
    // The counter reads 1, while the model saw two syncs, one for each attempt.
    QCOMPARE(int(w.frm.Updater->attemptCount()), 1);
    QCOMPARE(pty.model.syncs, 2);
    QCOMPARE(statuses.count(QStringLiteral("连机失败！请检查通信线。")), 1);
    QCOMPARE(w.frm.Panel1->text(), QStringLiteral("上载完成！"));
    const QByteArray expected = *embeddedFirmwareImage(0);
    QCOMPARE(toQ(pty.model.flash()).left(expected.size()), expected);
}

// Closed during an update, which goes on, and shown again: the status and the progress
// are the update's, not "ready"; once it is over, a showing says "ready" again.
void TestFirmwareWindow::reshownDuringUpdate() {
    test::PtyBootloader pty;
    QVERIFY(!pty.slave.empty());
    Window w(pty.slave);
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.frm));
    QTest::mouseClick(w.frm.BitBtn1, Qt::LeftButton);
    // Waits until writing reaches at least 10% so the window can be closed partway through; if the
    // update ended first, the check below fails the test.
    QTRY_VERIFY_WITH_TIMEOUT(w.frm.Updater->progressPosition() >= 10 || !w.finished.empty(),
                             kUpdateBound);
    QVERIFY2(w.finished.empty(), "the update ended before it could be watched");
    w.frm.close();
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.frm));
    // The update keeps running across the close and the new showing.
    QVERIFY(w.frm.Updater->running());
    const QString shown = w.frm.Panel1->text();
    QVERIFY2(shown.startsWith(QStringLiteral("写进度: ")), qPrintable(shown));
    // The status line shows the updater's current stage and the bar shows its position, not the
    // ready state.
    QCOMPARE(shown, updateStatusText(*w.frm.Updater->stage()));
    QCOMPARE(w.frm.ProgressBar1->value(), w.frm.Updater->progressPosition());
    QVERIFY(w.frm.ProgressBar1->value() >= 10);
    QTRY_VERIFY_WITH_TIMEOUT(!w.finished.empty(), kUpdateBound);
    QCOMPARE(w.finished, std::vector<bool>{true});
    QVERIFY(!w.frm.Updater->running());
    w.frm.close();
    w.frm.show();
    // With the update over, showing the window resets the status to the ready text again.
    QCOMPARE(w.frm.Panel1->text(), QStringLiteral("就绪..."));
}

// In a build with placeholder images the start button asks first, in a warning box with
// Yes and No; No leaves everything as it was. A build with real images asks nothing.
void TestFirmwareWindow::placeholderQuestion_data() {
    // The rows cover a placeholder build answered No, a placeholder build answered Yes, and a
    // build with real images, where nothing is asked.
    QTest::addColumn<bool>("placeholders");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("starts");
    QTest::newRow("placeholders, No") << true << false << false;
    QTest::newRow("placeholders, Yes") << true << true << true;
    QTest::newRow("real images") << false << false << true;
}

void TestFirmwareWindow::placeholderQuestion() {
    QFETCH(bool, placeholders);
    QFETCH(bool, answer);
    QFETCH(bool, starts);
    test::PtyBootloader pty;
    QVERIFY(!pty.slave.empty());
    Window w(pty.slave);
    w.sink.answer = answer;
    // Overrides the build's own flag, so both kinds of build are tested in one binary.
    w.frm.setImagesArePlaceholders(placeholders);
    w.frm.show();
    QTest::mouseClick(w.frm.BitBtn1, Qt::LeftButton);
    if (placeholders) {
        QCOMPARE(w.sink.asked.size(), std::size_t(1));
        QCOMPARE(w.sink.asked[0].caption, QStringLiteral("K3VM_5TD"));
        QCOMPARE(w.sink.asked[0].icon, MessageIcon::Warning);
        QCOMPARE(w.sink.asked[0].text, placeholderQuestionText());
        QVERIFY(w.sink.asked[0].text.contains(QStringLiteral("不是固件")));
    } else {
        QVERIFY(w.sink.asked.empty());
    }
    QVERIFY(w.sink.shown.empty());
    // When declined, the port stays closed, no timers run and the model saw no sync.
    if (!starts) {
        QVERIFY(!w.frm.ComDriver->IsPortOpen());
        QVERIFY(!w.frm.Updater->watchdogActive());
        QVERIFY(!w.frm.Updater->exchangeStepping());
        QCOMPARE(w.frm.Panel1->text(), QStringLiteral("就绪..."));
        QCOMPARE(pty.model.syncs, 0);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!w.finished.empty(), kUpdateBound);
    QCOMPARE(w.finished, std::vector<bool>{true});
    QCOMPARE(w.frm.Panel1->text(), QStringLiteral("上载完成！"));
}

// Every stage of the update as the status line words it.
void TestFirmwareWindow::statusTexts_data() {
    // Each row gives a stage kind, the value that kind carries, and the wording the status line
    // must show.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("searching") << int(UpdateStage::Searching) << 0 << "正在查找设备。。。";
    QTest::newRow("no contact") << int(UpdateStage::NoContact) << 0 << "无法和设备通讯，请重新尝试";
    QTest::newRow("connected") << int(UpdateStage::Connected) << 0 << "已成功连接";
    // The version byte prints as its high nibble, a dot, then its low nibble, both in decimal:
    // 0x2A gives 2.10 and 0xF0 gives 15.0.
    QTest::newRow("bootloader 0x22") << int(UpdateStage::Identified) << 0x22 << "Boot:2.2";
    QTest::newRow("bootloader 0x2A") << int(UpdateStage::Identified) << 0x2A << "Boot:2.10";
    QTest::newRow("bootloader 0xF0") << int(UpdateStage::Identified) << 0xF0 << "Boot:15.0";
    QTest::newRow("erasing") << int(UpdateStage::Erasing) << 0 << "正在擦除。。。";
    QTest::newRow("writing 0%") << int(UpdateStage::Writing) << 0 << "写进度: 0%";
    QTest::newRow("writing 2%") << int(UpdateStage::Writing) << 2 << "写进度: 2%";
    QTest::newRow("writing 100%") << int(UpdateStage::Writing) << 100 << "写进度: 100%";
    QTest::newRow("done") << int(UpdateStage::Done) << 0 << "上载完成！";
    QTest::newRow("attempt 1 failed")
        << int(UpdateStage::AttemptFailed) << 1 << "连机失败！请检查通信线。";
    // A final failure after 3 attempts reads the same as a single failed attempt.
    QTest::newRow("failed for good")
        << int(UpdateStage::FailedForGood) << 3 << "连机失败！请检查通信线。";
}

void TestFirmwareWindow::statusTexts() {
    QFETCH(int, kind);
    QFETCH(int, value);
    QFETCH(QString, text);
    // The value goes into the field of its kind only.
    UpdateStage stage{UpdateStage::Kind(kind)};
    if (kind == UpdateStage::Identified)
        stage = UpdateStage::identified(static_cast<std::uint8_t>(value));
    else if (kind == UpdateStage::Writing)
        stage = UpdateStage::writing(value);
    else if (kind == UpdateStage::AttemptFailed)
        stage = UpdateStage::attemptFailed(value);
    else if (kind == UpdateStage::FailedForGood)
        stage = UpdateStage::failedForGood(value);
    // The texts are compared exactly, punctuation included.
    QCOMPARE(updateStatusText(stage), text);
}

QTEST_MAIN(TestFirmwareWindow)
#include "tst_firmware_window.moc"
