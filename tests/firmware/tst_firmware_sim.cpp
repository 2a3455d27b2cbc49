// End to end: the firmware window flashes the simulated module (k3vm5td-sim) over a
// pseudo-terminal, and the simulator's flash afterwards holds exactly the chosen image.

#include "Firmware.h"
#include "VKR_ComDrv.h"
#include "firmwareimages.h"
#include "messagebox.h"
#include "updateattempt.h"

#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace k3vm5td;

namespace {

constexpr int kUpdateBound = 120000; // ms; bounds against hanging, not speed checks
constexpr int kProcessBound = 15000;

// The simulator in its own process, on a pty whose path it prints first.
class Simulator {
public:
    Simulator(const QTemporaryDir& dir, const QStringList& extra) {
        const QString bin = qEnvironmentVariable("K3VM5TD_BIN_DIR") + "/k3vm5td-sim";
        dumpPath = dir.filePath("flash.bin");
        m_process.setProgram(bin);
        m_process.setArguments(
            QStringList{"--link", dir.filePath("module"), "--fast", "--dump-flash", dumpPath} +
            extra);
        m_process.start();
        if (!m_process.waitForStarted(kProcessBound))
            return;
        QElapsedTimer t;
        t.start();
        while (!m_process.canReadLine() && t.elapsed() < kProcessBound)
            m_process.waitForReadyRead(100);
        if (m_process.canReadLine())
            device = QString::fromUtf8(m_process.readLine()).trimmed();
    }
    ~Simulator() { stop(); }

    // Ends the simulator, which writes its flash on the way out.
    QByteArray stopAndDumpFlash() {
        stop();
        QFile f(dumpPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString device;
    QString dumpPath;

private:
    void stop() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(kProcessBound)) {
            m_process.kill();
            m_process.waitForFinished(kProcessBound);
        }
    }
    QProcess m_process;
};

struct Window {
    RecordingMessageSink sink;
    TFirmwareFrm frm{sink};
    std::vector<bool> finished;
    std::vector<int> failed;
    explicit Window(const QString& device) {
        frm.ComDriver->setPortResolver([d = device.toStdString()](int) { return d; });
        QObject::connect(frm.Updater, &UpdateAttempt::finished,
                         [this](bool ok) { finished.push_back(ok); });
        QObject::connect(frm.Updater, &UpdateAttempt::attemptFailed,
                         [this](int n) { failed.push_back(n); });
    }
};

// The image at the start of flash, and erased bytes after it up to the end of its last
// erased page (one page more than filled when the size is a multiple of 1024).
void verifyFlash(const QByteArray& flash, const QByteArray& image) {
    QCOMPARE(flash.size(), 64 * 1024);
    QCOMPARE(flash.left(image.size()), image);
    const qsizetype erasedEnd = (image.size() / 1024 + 1) * 1024;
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
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Simulator sim(dir, {});
    QVERIFY2(!sim.device.isEmpty(), "k3vm5td-sim did not start");
    Window w(sim.device);
    w.frm.ComboBox1->setCurrentIndex(image);
    w.frm.show();
    QTest::mouseClick(w.frm.BitBtn1, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w.finished.empty(), kUpdateBound);
    QCOMPARE(w.finished, std::vector<bool>{true});
    QVERIFY(w.failed.empty());
    QCOMPARE(w.frm.Panel1->text(), QStringLiteral("上载完成！"));
    QCOMPARE(w.frm.ProgressBar1->value(), 0);
    QVERIFY(!w.frm.ComDriver->IsPortOpen());
    verifyFlash(sim.stopAndDumpFlash(), *embeddedFirmwareImage(image));
}

// The simulator NACKs one block: the first attempt stalls, the watchdog fails it, and the
// second attempt writes the whole image.
void TestFirmwareSim::nackedWriteRetried() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Simulator sim(dir, {"--nack-write", "3"});
    QVERIFY2(!sim.device.isEmpty(), "k3vm5td-sim did not start");
    Window w(sim.device);
    QStringList statuses;
    QObject::connect(w.frm.Updater, &UpdateAttempt::statusChanged,
                     [&](const QString& s) { statuses << s; });
    w.frm.show();
    QTest::mouseClick(w.frm.BitBtn1, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w.finished.empty(), kUpdateBound);
    QCOMPARE(w.finished, std::vector<bool>{true});
    QCOMPARE(w.failed, std::vector<int>{1});
    QCOMPARE(statuses.count(QStringLiteral("连机失败！请检查通信线。")), 1);
    QCOMPARE(statuses.count(QStringLiteral("上载完成！")), 1);
    QCOMPARE(statuses.filter(QStringLiteral("写进度: 100%")).size(), 1);
    QCOMPARE(w.frm.Panel1->text(), QStringLiteral("上载完成！"));
    verifyFlash(sim.stopAndDumpFlash(), *embeddedFirmwareImage(0));
}

QTEST_MAIN(TestFirmwareSim)
#include "tst_firmware_sim.moc"
