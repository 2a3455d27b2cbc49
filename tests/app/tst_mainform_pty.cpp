// The main window against a module at the far end of a real pseudo-terminal: connecting
// with the toggle, the poll filling the window, disconnecting and connecting again, the
// port error for a port someone else holds, and a port that vanishes while connected.

#include "app/Main.h"
#include "app/Program.h"
#include "app/StringGrid.h"
#include "app/controls.h"
#include "app/fonts.h"
#include "dialogs/MonitorD.h"
#include "dialogs/messagebox.h"
#include "mainformfixture.h"
#include "memorystore.h"
#include "modal.h"
#include "ptymodule.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <csignal>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>

using namespace k3vm5td;

namespace {

const QColor kLime(0, 255, 0);
const QColor kLightBlue(0x84, 0xBB, 0xFF);
using Fixture = MainFormFixture;

} // namespace

class TestMainFormPty : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QApplication::setQuitOnLastWindowClosed(false);
        installFontSubstitutions();
    }

    void connectPollDisconnect() {
        PtyModule module;
        QVERIFY(!module.slave.empty());
        module.registers[8] = 4321; // channel 1 remaining pulses
        Fixture f;
        f.device = module.slave;

        f.pressToggle();
        QVERIFY(f.messages.shown.empty());
        QVERIFY(f.form.SpeedButton1->isChecked());
        QCOMPARE(f.form.SpeedButton1->text(), QStringLiteral("断开连接"));
        QCOMPARE(f.form.Shape1->brushColor(), kLime);
        QVERIFY(f.form.timer1Ticking());
        QCOMPARE(f.form.timer1Interval(), 50);

        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 3, kWait);
        QCOMPARE(f.form.GroupBox1->caption(), QStringLiteral("通信参数 (固件:1.50)"));
        const int ticks = f.form.Label5->text().toInt();
        QVERIFY2(ticks >= 1 && ticks <= 20, qPrintable(f.form.Label5->text()));
        QVERIFY(f.program.state.LinkVerified);
        QCOMPARE(f.program.state.RegisterImage[8], std::uint16_t(4321));

        // 0 in the box stops the poll; a value again restarts it.
        f.form.SpinEdit1->setText(QStringLiteral("0"));
        QVERIFY(!f.form.timer1Ticking());
        f.form.SpinEdit1->setText(QStringLiteral("20"));
        QVERIFY(f.form.timer1Ticking());
        QCOMPARE(f.form.timer1Interval(), 20);

        f.pressToggle();
        QVERIFY(!f.form.SpeedButton1->isChecked());
        QCOMPARE(f.form.SpeedButton1->text(), QStringLiteral("开始连接"));
        QCOMPARE(f.form.Shape1->brushColor(), kLightBlue);
        QVERIFY(!f.form.timer1Ticking());
        QVERIFY(!f.form.ComDriver.IsPortOpen());
        QVERIFY(!f.program.state.LinkVerified);
        QCOMPARE(f.form.GroupBox1->caption(), QStringLiteral("通信参数 (固件:1.50)"));
        QCOMPARE(f.program.state.RegisterImage[8], std::uint16_t(4321)); // the last values stay

        // Connecting again goes on counting, starting with a request.
        const int counted = f.samples();
        const int requests = module.requests;
        f.pressToggle();
        QVERIFY(f.form.SpeedButton1->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(module.requests > requests, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() > counted, kWait);
        QVERIFY(f.messages.shown.empty());
    }

    // A double-click on an editable cell while connected but before the first accepted
    // reply says so; after it, the dialog opens with the value from the module.
    void doubleClickBeforeAndAfterFirstReply() {
        PtyModule module;
        module.silent = true;
        module.registers[4] = 777; // channel 1 start frequency
        Fixture f;
        f.device = module.slave;
        f.pressToggle();
        QTRY_VERIFY_WITH_TIMEOUT(module.requests >= 1, kWait);
        const QPoint cell = f.form.StringGrid1->cellRect(1, 4).center();
        QTest::mouseDClick(f.form.StringGrid1, Qt::LeftButton, {}, cell);
        QCOMPARE(int(f.messages.shown.size()), 1);
        QCOMPARE(f.messages.shown[0].caption, QStringLiteral("K3VM_5TD"));
        QCOMPARE(f.messages.shown[0].text, QStringLiteral("连接未成功 ！"));

        module.silent = false; // answered from the resend on
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 1, kWait);
        QString value;
        onNextModal([&](QWidget* w) {
            if (auto* d = qobject_cast<TMonitorDf*>(w))
                value = d->Edit2->text() + QLatin1Char('=') + d->Edit1->text();
        });
        QTest::mouseDClick(f.form.StringGrid1, Qt::LeftButton, {}, cell);
        QCOMPARE(value, QStringLiteral("4=777"));
        QCOMPARE(int(f.messages.shown.size()), 1);
    }

    void portError_data() {
        QTest::addColumn<bool>("heldElsewhere");
        QTest::newRow("held by another process") << true;
        QTest::newRow("no such device") << false;
    }
    void portError() {
        QFETCH(bool, heldElsewhere);
        PtyModule module;
        Fixture f;
        f.device = heldElsewhere ? module.slave : std::string("/dev/k3vm5td-no-such-port");

        pid_t child = -1;
        if (heldElsewhere) {
            int pipefd[2];
            QCOMPARE(::pipe(pipefd), 0);
            child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                const int fd = ::open(module.slave.c_str(), O_RDWR | O_NOCTTY);
                const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
                [[maybe_unused]] const ssize_t w = ::write(pipefd[1], &ok, 1);
                for (;;)
                    ::pause();
            }
            ::close(pipefd[1]);
            pollfd p{pipefd[0], POLLIN, 0};
            char ok = 0;
            const bool ready = ::poll(&p, 1, kWait) == 1 && ::read(pipefd[0], &ok, 1) == 1;
            ::close(pipefd[0]);
            if (!ready || ok != 'y') {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
                QFAIL("the other process could not take the port");
            }
        }

        f.pressToggle();
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        QCOMPARE(int(f.messages.shown.size()), 1);
        const MessageRecord& m = f.messages.shown[0];
        QCOMPARE(m.caption, QStringLiteral("串口错误"));
        QCOMPARE(m.text, QStringLiteral("当前串口号已经被占用，或其它错误 ！\r"
                                        "请选择其它串口，或检查串口设置是否正确。"));
        QCOMPARE(m.icon, MessageIcon::Information);
        QVERIFY(!f.form.SpeedButton1->isChecked());
        QCOMPARE(f.form.SpeedButton1->text(), QStringLiteral("开始连接"));
        QCOMPARE(f.form.Shape1->brushColor(), kLightBlue);
        QVERIFY(!f.form.timer1Ticking());

        // Once the port is free, the same press connects.
        if (heldElsewhere) {
            f.pressToggle();
            QVERIFY(f.form.SpeedButton1->isChecked());
            QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 1, kWait);
        }
    }

    // The far end goes away while connected: the window stays alive and keeps to its
    // rules; once a port is there again, disconnecting and connecting works.
    void portVanishesAndComesBack() {
        PtyModule module;
        Fixture f;
        f.device = module.slave;
        f.pressToggle();
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() >= 2, kWait);

        module.closeMaster();
        QTRY_VERIFY_WITH_TIMEOUT(f.form.ComDriver.lineLost(), kWait);
        // Polling goes on against the dead line: requests fail, nothing is accepted.
        const int counted = f.samples();
        QTest::qWait(300);
        QCOMPARE(f.samples(), counted);
        QVERIFY(f.form.SpeedButton1->isChecked());
        QCOMPARE(f.form.Shape1->brushColor(), kLime); // the lamp tells the port is open
        QVERIFY(f.messages.shown.empty());
        // Still responsive: the box takes input and the poll follows it.
        f.form.SpinEdit1->setText(QStringLiteral("30"));
        QCOMPARE(f.form.timer1Interval(), 30);

        f.pressToggle();
        QCOMPARE(f.form.Shape1->brushColor(), kLightBlue);
        module.open();
        f.device = module.slave;
        f.pressToggle();
        QVERIFY(f.messages.shown.empty());
        QVERIFY(f.form.SpeedButton1->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(f.samples() > counted, kWait);
    }
};

QTEST_MAIN(TestMainFormPty)
#include "tst_mainform_pty.moc"
