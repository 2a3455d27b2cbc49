// The main window against the simulated module: the poll, a write through the grid's
// ON/OFF dialog, the cable pulled and plugged back in, and the trace of both windows.

#include "support/simprocess.h"

#include "app/Main.h"
#include "app/Program.h"
#include "app/StringGrid.h"
#include "app/controls.h"
#include "app/fonts.h"
#include "app/gridcells.h"
#include "dialogs/MonON_OFF.h"
#include "dialogs/messagebox.h"
#include "firmware/Firmware.h"
#include "firmware/firmwareimages.h"
#include "firmware/firmwareupdate.h"
#include "mainformfixture.h"
#include "memorystore.h"
#include "modal.h"
#include "serial/tracingline.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

using namespace k3vm5td;

using Fixture = MainFormFixture;

class TestMainFormSim : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QApplication::setQuitOnLastWindowClosed(false);
        installFontSubstitutions();
        QVERIFY2(QFile::exists(SimProcess::binary()), "k3vm5td-sim not built (K3VM5TD_BIN_DIR)");
    }

    // Also on lines that add bytes after every reply (a transceiver releasing the line) or
    // hand every request back: every reply and the write's echo are found among them.
    void pollAndSwitchAChannelOn_data() {
        QTest::addColumn<QStringList>("line");
        QTest::newRow("quiet line") << QStringList{};
        QTest::newRow("00 after every reply") << QStringList{"--garbage-after", "00"};
        QTest::newRow("FF after every reply") << QStringList{"--garbage-after", "ff"};
        QTest::newRow("AA 55 after every reply") << QStringList{"--garbage-after", "aa55"};
        QTest::newRow("echoing line, 00 after")
            << QStringList{"--local-echo", "--garbage-after", "00"};
    }
    void pollAndSwitchAChannelOn() {
        QFETCH(QStringList, line);
        SimProcess sim;
        QVERIFY2(sim.start(QStringList{"--set", "10=50000", "--set", "12=500", "--set", "14=100",
                                       "--set", "15=100"} +
                           line),
                 sim.errors().constData());
        Fixture f;
        f.device = sim.link().toStdString();
        f.pressToggle();
        QVERIFY(f.form.SpeedButton1->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 3, kWait);
        QCOMPARE(f.form.GroupBox1->caption(), QStringLiteral("通信参数 (固件:1.50)"));
        QCOMPARE(registerValue32(f.image(), 10), 50000);
        QCOMPARE(StringGrid1CellPaint(f.image(), 2, 6).text, QStringLiteral("OFF"));

        // Channel 2's start/stop cell: the ON/OFF dialog for D16, and ON.
        QString caption;
        onNextModal([&](QWidget* w) {
            if (auto* d = qobject_cast<TMonON_OFFf*>(w)) {
                caption = d->windowTitle();
                QTest::mouseClick(d->BitBtn1, Qt::LeftButton);
            }
        });
        QTest::mouseDClick(f.form.StringGrid1, Qt::LeftButton, {},
                           f.form.StringGrid1->cellRect(2, 6).center());
        QCOMPARE(caption, QStringLiteral("D16"));
        QVERIFY2(f.messages.shown.empty(), qPrintable(f.messages.lastText()));
        QVERIFY(f.form.timer1Ticking()); // the write resumed the poll

        // The next accepted replies show the channel running, commanded on.
        QTRY_VERIFY_WITH_TIMEOUT((f.image()[90] & 2) != 0, kWait);
        const CellPaint run = StringGrid1CellPaint(f.image(), 2, 6);
        QCOMPARE(run.text, QStringLiteral("ON"));
        QCOMPARE(run.rgb, qRgb(255, 0, 0));
        // Its remaining pulses count down from the set pulses.
        QTRY_VERIFY_WITH_TIMEOUT(
            registerValue32(f.image(), 18) > 0 && registerValue32(f.image(), 18) < 50000, kWait);

        f.pressToggle();
        QVERIFY(!f.form.ComDriver.IsPortOpen());
        QCOMPARE(sim.stop(), 0);
    }

    // An echoing adapter garbles its copy ahead of the last reply, and then the module is
    // gone (LinkVerified stays set): the adapter's copy of the write request alone comes
    // back, which must never confirm it. All six attempts fail, and the user is told.
    void echoingLineGarbledThenGone() {
        SimProcess sim;
        const QString log = sim.path("frames.log");
        QVERIFY2(
            sim.start({"--local-echo", "--garble-echo", "3", "--silent-after", "3", "--log", log}),
            sim.errors().constData());
        Fixture f;
        f.device = sim.link().toStdString();
        f.pressToggle();
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 3, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(f.form.ComDriver.ReceiveCount == 8, kWait); // a copy, no reply
        QCOMPARE(f.samples(), 3);
        onNextModal([&](QWidget* w) {
            if (auto* d = qobject_cast<TMonON_OFFf*>(w))
                QTest::mouseClick(d->BitBtn1, Qt::LeftButton);
        });
        QTest::mouseDClick(f.form.StringGrid1, Qt::LeftButton, {},
                           f.form.StringGrid1->cellRect(2, 6).center());
        QCOMPARE(int(f.messages.shown.size()), 1); // the write failed, and said so
        f.pressToggle();
        QCOMPARE(sim.stop(), 0);
        QFile frames(log);
        QVERIFY(frames.open(QIODevice::ReadOnly));
        int writes = 0;
        for (const QByteArray& l : frames.readAll().split('\n'))
            writes += l.contains("\"dir\":\"rx\"") && l.contains("\"hex\":\"01 06 ") ? 1 : 0;
        QCOMPARE(writes, 6);
    }

    // The simulator closes its side after three seconds, as a pulled cable; the window stays
    // alive, and once a module is back on the same path, reconnecting works.
    void cablePulledAndPluggedBackIn() {
        SimProcess first;
        QVERIFY2(first.start({"--disconnect-after", "3"}), first.errors().constData());
        Fixture f;
        f.device = first.link().toStdString();
        f.pressToggle();
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 1, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(f.form.ComDriver.lineLost(), kWait);
        QCOMPARE(first.waitForExit(), 0);
        const int counted = f.samples();
        QTest::qWait(200); // polls against the dead line go nowhere, quietly
        QVERIFY(f.messages.shown.empty());
        QVERIFY(f.form.SpeedButton1->isChecked());
        QCOMPARE(f.form.Shape1->brushColor(), QColor(0, 255, 0));

        SimProcess second;
        QVERIFY2(second.start({}, first.link()), second.errors().constData());
        f.pressToggle();
        QCOMPARE(f.form.Shape1->brushColor(), QColor(0x84, 0xBB, 0xFF));
        f.pressToggle();
        QVERIFY2(f.messages.shown.empty(), qPrintable(f.messages.lastText()));
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() > counted, kWait);
        f.pressToggle();
        QCOMPARE(second.stop(), 0);
    }

    // With a trace, the main window's poll and the firmware window's update both go into
    // it, one frame per line in the command-line tool's format, each named by its window.
    void traceOfPollAndUpdate() {
        SimProcess sim;
        QVERIFY2(sim.start({"--fast"}), sim.errors().constData());
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("trace.txt"));
        {
            const std::shared_ptr<TraceSink> trace = TraceSink::open(path);
            QVERIFY(trace);
            Fixture f(trace);
            f.device = sim.link().toStdString();
            f.pressToggle();
            QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 2, kWait);
            f.pressToggle();

            TFirmwareFrm& frm = *f.program.FirmwareFrm;
            frm.ComDriver->setPortResolver([d = f.device](int) { return d; });
            f.messages.answer = true; // yes, a placeholder into the simulated module
            std::vector<bool> finished;
            QObject::connect(frm.Updater, &FirmwareUpdate::finished,
                             [&](bool ok) { finished.push_back(ok); });
            frm.show();
            QTest::mouseClick(frm.BitBtn1, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!finished.empty(), 120000);
            QCOMPARE(finished, std::vector<bool>{true});
            QCOMPARE(frm.Panel1->text(), QStringLiteral("上载完成！"));
            frm.hide();
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromLatin1(file.readAll());
        const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QRegularExpression grammar(
            QStringLiteral("^\\d+ (main|firmware) ((TX|RX)( [0-9A-F]{2})+|-- .+)$"));
        for (const QString& l : lines)
            QVERIFY2(grammar.match(l).hasMatch(), qPrintable(l));
        const auto has = [&](const QString& pattern) {
            return QRegularExpression(QStringLiteral("(?m)^\\d+ ") + pattern + QStringLiteral("$"))
                .match(text)
                .hasMatch();
        };
        QVERIFY(has(QStringLiteral("main -- open ") + QRegularExpression::escape(sim.link())));
        QVERIFY(has(QStringLiteral("main TX 01 03 00 00 00 64 44 21")));
        QVERIFY(has(QStringLiteral("main RX 01 03 C8( [0-9A-F]{2}){202}")));
        QVERIFY(has(QStringLiteral("firmware -- open ") + QRegularExpression::escape(sim.link())));
        QVERIFY(has(QStringLiteral("firmware TX 7F")));
        QVERIFY(has(QStringLiteral("firmware RX 79")));
        // The first block of the image as it went out.
        const QByteArray firstBlock = embeddedFirmwareImage(0)->left(256);
        QVERIFY(has(QStringLiteral("firmware TX ") +
                    QString::fromLatin1(firstBlock.toHex(' ').toUpper())));
        QVERIFY(has(QStringLiteral("firmware -- close")));
        QCOMPARE(sim.stop(), 0);
    }
};

QTEST_MAIN(TestMainFormSim)
#include "tst_mainform_sim.moc"
