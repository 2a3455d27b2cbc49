// k3vm5td-cli doctor against the simulated module, given each fault that a technician meets:
// the verdict, the exit code, and that the check changes nothing in the module.

#include "clitestkit.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace clitest;

class TestCliDoctor : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QFile::exists(binary(QStringLiteral("k3vm5td-cli"))), "k3vm5td-cli not built");
        QVERIFY2(QFile::exists(binary(QStringLiteral("k3vm5td-sim"))), "k3vm5td-sim not built");
    }

    // One module with one fault: the verdict line, what else the report says, the exit code.
    void verdicts_data() {
        QTest::addColumn<QStringList>("simFlags");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("verdict"); // the first line, after "PORT: "
        QTest::addColumn<QString>("alsoSays");

        QTest::newRow("healthy") << QStringList{} << 0 << "a K3VM-5TD answers, firmware 1.50"
                                 << "20 of 20 polls at 57600 8E1 answered by the module";
        QTest::newRow("healthy behind an echoing adapter")
            << QStringList{"--local-echo", "--garbage-before", "00"} << 0
            << "a K3VM-5TD answers, firmware 1.50"
            << "the line hands back each request";
        QTest::newRow("replies lost")
            << QStringList{"--drop-every", "4"} << 1
            << "a K3VM-5TD answers, firmware 1.50, but 5 of 20 polls failed"
            << "15 of 20 polls at 57600 8E1 answered by the module, 5 without a reply";
        QTest::newRow("another identity")
            << QStringList{"--set", "98=18081"} << 1
            << "a Modbus device answers, but it is not a K3VM-5TD (identity 18081, expected "
               "18080)"
            << "Check that the K3VM-5TD, not another device, is on this port";
        QTest::newRow("exception reply")
            << QStringList{"--exception-reply", "2"} << 1
            << "a Modbus device answers, but it is not a K3VM-5TD (it refuses the read: "
               "exception 02, illegal data address)"
            << "another address";
        QTest::newRow("other speed")
            << QStringList{"--baud", "19200"} << 1
            << "a K3VM-5TD answers at 19200 8E1, but this program needs 57600 8E1"
            << "Set the module's line back to 57600 baud";
        QTest::newRow("echo only")
            << QStringList{"--local-echo", "--silent"} << 1
            << "the adapter echoes, but no module answers"
            << "the module's power, the wires from the adapter to the module";
        QTest::newRow("waits in its bootloader")
            << QStringList{"--in-bootloader"} << 1
            << "no program runs: the controller waits in its ROM bootloader"
            << "bootloader version 2.2, product ID 0x0410";
        QTest::newRow("never a valid frame") << QStringList{"--corrupt-every", "1"} << 1
                                             << "bytes come back, but never a valid Modbus frame"
                                             << "Swap A and B";
        QTest::newRow("silence") << QStringList{"--silent"} << 1 << "nothing answers"
                                 << "Check, in this order: the module's power; the cable";
    }
    void verdicts() {
        QFETCH(QStringList, simFlags);
        QFETCH(int, exitCode);
        QFETCH(QString, verdict);
        QFETCH(QString, alsoSays);
        Sim sim(simFlags);
        CHECK_STARTED(sim);
        const Result r = runCli({"doctor", "--port", sim.device()});
        QVERIFY2(r.exitCode == exitCode, qPrintable(r.out + r.err));
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        QCOMPARE(lines.first(), sim.device() + QStringLiteral(": ") + verdict);
        QVERIFY2(r.out.contains(alsoSays), qPrintable(r.out));
        QVERIFY2(lines.last().startsWith(QStringLiteral("Next: ")), qPrintable(r.out));
    }

    // Ports that do not open: the CLI's usual words, exit 3.
    void portErrors() {
        const Result missing = runCli({"doctor", "--port", "/dev/k3vm5td-no-such-tty"});
        QCOMPARE(missing.exitCode, 3);
        QVERIFY2(missing.out.startsWith(QStringLiteral(
                     "/dev/k3vm5td-no-such-tty: cannot open the port: no such device")),
                 qPrintable(missing.out));

        Sim sim;
        CHECK_STARTED(sim);
        const int fd = ::open(sim.device().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const Result busy = runCli({"doctor", "--port", sim.device()});
        ::close(fd);
        QCOMPARE(busy.exitCode, 3);
        QVERIFY2(busy.out.contains(QStringLiteral("cannot open the port: busy")),
                 qPrintable(busy.out));

        // The cable pulled while the check runs.
        Sim pulled({"--silent", "--disconnect-after", "1.5"});
        CHECK_STARTED(pulled);
        const Result lost = runCli({"doctor", "--port", pulled.device()});
        QCOMPARE(lost.exitCode, 3);
        QVERIFY2(lost.out.contains(QStringLiteral("the port vanished during the check")),
                 qPrintable(lost.out));
    }

    // A module whose controller waits in its bootloader: doctor names the command that
    // recovers it, and after that command the module answers.
    void flashingRecovers() {
        Sim sim({"--in-bootloader", "--fast"});
        CHECK_STARTED(sim);
        const Result before = runCli({"doctor", "--port", sim.device()});
        QCOMPARE(before.exitCode, 1);
        const QString advice =
            QStringLiteral("k3vm5td-cli flash --image 500k --port %1").arg(sim.device());
        QVERIFY2(before.out.contains(advice), qPrintable(before.out));
        const Result flash =
            runCli({"flash", "--image", "500k", "--allow-placeholder", "--port", sim.device()});
        QVERIFY2(flash.exitCode == 0, qPrintable(flash.out + flash.err));
        const Result after = runCli({"doctor", "--port", sim.device()});
        QVERIFY2(after.exitCode == 0, qPrintable(after.out + after.err));
    }

    // COMn as the program maps it: the report names both.
    void comPort() {
        Sim sim;
        CHECK_STARTED(sim);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QTemporaryDir config;
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("K3VM5TD_COM3"), sim.device());
        const Result r = runCli({"doctor", "--com", "3"}, env);
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        QVERIFY2(
            r.out.startsWith(
                QStringLiteral("COM3 (%1): a K3VM-5TD answers, firmware 1.50").arg(sim.device())),
            qPrintable(r.out));
    }

    // Several ports side by side, one JSON object each; the module found on one of them
    // makes the exit code 0.
    void severalPortsAsJson() {
        Sim healthy;
        Sim silent({"--silent"});
        Sim boot({"--in-bootloader"});
        CHECK_STARTED(healthy);
        CHECK_STARTED(silent);
        CHECK_STARTED(boot);
        const Result r = runCli({"doctor", "--json", "--port", silent.device(), "--port",
                                 healthy.device(), "--port", boot.device()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QStringList verdicts;
        for (const QString& line : lines)
            verdicts << QJsonDocument::fromJson(line.toUtf8())
                            .object()
                            .value(QStringLiteral("verdict"))
                            .toString();
        QCOMPARE(verdicts, (QStringList{"silent", "healthy", "in_bootloader"}));
        const QJsonObject found = QJsonDocument::fromJson(lines[1].toUtf8()).object();
        QCOMPARE(found.value(QStringLiteral("port")).toString(), healthy.device());
        QCOMPARE(found.value(QStringLiteral("firmware")).toString(), QStringLiteral("1.50"));
        QCOMPARE(found.value(QStringLiteral("exit_code")).toInt(), 0);
        const QJsonObject bootloader = QJsonDocument::fromJson(lines[2].toUtf8())
                                           .object()
                                           .value(QStringLiteral("bootloader"))
                                           .toObject();
        QCOMPARE(bootloader.value(QStringLiteral("product_id")).toString(),
                 QStringLiteral("0x0410"));

        // In words: one line per port, then where the module is.
        const Result text = runCli({"doctor", "--port", silent.device(), "--port", boot.device()});
        QCOMPARE(text.exitCode, 1);
        QCOMPARE(text.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 (QStringList{silent.device() + QStringLiteral(": nothing answers"),
                              boot.device() + QStringLiteral(": no program runs: the controller "
                                                             "waits in its ROM bootloader"),
                              QStringLiteral("No K3VM-5TD answers on any port. 'k3vm5td-cli "
                                             "doctor --port DEVICE' tells what to do about "
                                             "one port.")}));
    }

    // What the module heard: read requests and, towards its bootloader, the sync byte, Get
    // and Get ID. No register written, nothing erased or written to the flash.
    void changesNothing_data() {
        QTest::addColumn<QStringList>("simFlags");
        QTest::newRow("healthy") << QStringList{};
        QTest::newRow("silent") << QStringList{"--silent"};
        QTest::newRow("in its bootloader") << QStringList{"--in-bootloader"};
    }
    void changesNothing() {
        QFETCH(QStringList, simFlags);
        QTemporaryDir dir;
        const QString log = dir.filePath(QStringLiteral("log.jsonl"));
        const QString trace = dir.filePath(QStringLiteral("trace.txt"));
        Sim sim(simFlags + QStringList{"--log", log});
        CHECK_STARTED(sim);
        const Result r = runCli({"doctor", "--port", sim.device(), "--trace", trace});
        QVERIFY2(r.exitCode == 0 || r.exitCode == 1, qPrintable(r.out + r.err));
        sim.stop();
        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        int heard = 0;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QStringLiteral("dir")).toString() != QLatin1String("rx"))
                continue;
            const QString hex = o.value(QStringLiteral("hex")).toString();
            if (hex.isEmpty())
                continue; // an event, not a frame
            ++heard;
            const bool bootloader =
                o.value(QStringLiteral("mode")).toString() == QLatin1String("bootloader");
            const bool allowed =
                bootloader ? QStringList{"7F", "00 FF", "02 FD"}.contains(hex)
                           : hex.startsWith(QStringLiteral("01 03 ")) || hex == QLatin1String("7F");
            QVERIFY2(allowed, qPrintable(QString::fromUtf8(line)));
        }
        QVERIFY(heard > 0);
        QFile traced(trace);
        QVERIFY(traced.open(QIODevice::ReadOnly));
        const QByteArray t = traced.readAll();
        QVERIFY(!t.contains("DTR") && !t.contains("RTS"));
    }
};

QTEST_GUILESS_MAIN(TestCliDoctor)
#include "tst_cli_doctor.moc"
