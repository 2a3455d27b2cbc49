// End to end: the firmware window flashes the simulated module (k3vm5td-sim) over a
// pseudo-terminal, and the simulator's flash afterwards holds exactly the chosen image.

#include "support/simprocess.h"

#include "dialogs/messagebox.h"
#include "firmware/Firmware.h"
#include "firmware/firmwareimages.h"
#include "firmware/firmwareupdate.h"
#include "serial/VKR_ComDrv.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

using namespace k3vm5td;

namespace {

constexpr int kUpdateBound = 120000; // ms; bounds against hanging, not speed checks

// The simulator, flashing at once, writing its flash to a file when it ends.
bool startModule(SimProcess& sim, const QStringList& extra) {
    return sim.start(QStringList{"--fast", "--dump-flash", sim.path("flash.bin")} + extra);
}

QByteArray stopAndDumpFlash(SimProcess& sim) {
    sim.stop();
    QFile f(sim.path("flash.bin"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct Window {
    RecordingMessageSink sink;
    TFirmwareFrm frm{sink};
    std::vector<bool> finished;
    std::vector<int> failed;
    explicit Window(const QString& device) {
        sink.answer = true; // yes, the placeholders go into the simulated module
        frm.ComDriver->setPortResolver([d = device.toStdString()](int) { return d; });
        QObject::connect(frm.Updater, &FirmwareUpdate::finished,
                         [this](bool ok) { finished.push_back(ok); });
        QObject::connect(frm.Updater, &FirmwareUpdate::attemptFailed,
                         [this](int n) { failed.push_back(n); });
    }
};

// The image at the start of flash, and erased bytes after it up to the end of the last
// page it touches.
void verifyFlash(const QByteArray& flash, const QByteArray& image) {
    QCOMPARE(flash.size(), 64 * 1024);
    QCOMPARE(flash.left(image.size()), image);
    const qsizetype erasedEnd = ((image.size() - 1) / 1024 + 1) * 1024;
    QCOMPARE(flash.mid(image.size(), erasedEnd - image.size()),
             QByteArray(erasedEnd - image.size(), char(0xFF)));
}

} // namespace

class TestFirmwareSim : public QObject {
    Q_OBJECT
private slots:
    void flashEachImage_data();
    void flashEachImage();
    void nackedWriteRetried();
};

void TestFirmwareSim::flashEachImage_data() {
    QTest::addColumn<int>("image");
    QTest::newRow("CAN:500K") << 0;
    QTest::newRow("CAN:250K") << 1;
}

void TestFirmwareSim::flashEachImage() {
    QFETCH(int, image);
    SimProcess sim;
    QVERIFY2(startModule(sim, {}), sim.errors().constData());
    Window w(sim.device());
    w.frm.ComboBox1->setCurrentIndex(image);
    w.frm.show();
    QTest::mouseClick(w.frm.BitBtn1, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w.finished.empty(), kUpdateBound);
    QCOMPARE(w.finished, std::vector<bool>{true});
    QVERIFY(w.failed.empty());
    QCOMPARE(w.frm.Panel1->text(), QStringLiteral("上载完成！"));
    QCOMPARE(w.frm.ProgressBar1->value(), 0);
    QVERIFY(!w.frm.ComDriver->IsPortOpen());
    verifyFlash(stopAndDumpFlash(sim), *embeddedFirmwareImage(image));
}

// The simulator NACKs one block: the first attempt stalls, the watchdog fails it, and the
// second attempt writes the whole image.
void TestFirmwareSim::nackedWriteRetried() {
    SimProcess sim;
    QVERIFY2(startModule(sim, {"--nack-write", "3"}), sim.errors().constData());
    Window w(sim.device());
    QStringList statuses;
    QObject::connect(w.frm.Updater, &FirmwareUpdate::stageChanged,
                     [&](const UpdateStage& s) { statuses << updateStatusText(s); });
    w.frm.show();
    QTest::mouseClick(w.frm.BitBtn1, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w.finished.empty(), kUpdateBound);
    QCOMPARE(w.finished, std::vector<bool>{true});
    QCOMPARE(w.failed, std::vector<int>{1});
    QCOMPARE(statuses.count(QStringLiteral("连机失败！请检查通信线。")), 1);
    QCOMPARE(statuses.count(QStringLiteral("上载完成！")), 1);
    QCOMPARE(statuses.filter(QStringLiteral("写进度: 100%")).size(), 1);
    QCOMPARE(w.frm.Panel1->text(), QStringLiteral("上载完成！"));
    verifyFlash(stopAndDumpFlash(sim), *embeddedFirmwareImage(0));
}

QTEST_MAIN(TestFirmwareSim)
#include "tst_firmware_sim.moc"
