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
    void initTestCase() { CHECK_PROGRAMS_BUILT(); }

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
        // Refusals: asked again, as a busy module answers the next request; one that keeps
        // refusing is named with its exception, not taken for another kind of device.
        QTest::newRow("exception reply")
            << QStringList{"--exception-reply", "2"} << 1
            << "slave 1 refuses the read: exception 02, illegal data address"
            << "3 of 3 polls at 57600 8E1 refused";
        QTest::newRow("busy once")
            << QStringList{"--busy-first", "1"} << 0 << "a K3VM-5TD answers, firmware 1.50"
            << "19 of 20 polls at 57600 8E1 answered by the module, 1 refused";
        QTest::newRow("busy") << QStringList{"--exception-reply", "6"} << 1
                              << "slave 1 refuses the read: exception 06, slave device busy"
                              << "run the check again in a moment";
        QTest::newRow("another address")
            << QStringList{"--address", "2"} << 1
            << "a Modbus device answers at address 2; this program talks to address 1"
            << "Next: Talk to it at its address: k3vm5td-cli doctor --address 2 --port";
        // Slower than the scan waits for one address: found all the same, by the reply's
        // own address byte, among the usual addresses and in the scan of every address.
        QTest::newRow("another address, a slow module")
            << QStringList{"--address", "5", "--turnaround-ms", "40"} << 1
            << "a Modbus device answers at address 5; this program talks to address 1"
            << "Next: Talk to it at its address: k3vm5td-cli doctor --address 5 --port";
        QTest::newRow("an unusual address, a slow module")
            << QStringList{"--address", "137", "--turnaround-ms", "40"} << 1
            << "a Modbus device answers at address 137; this program talks to address 1"
            << "Next: Talk to it at its address: k3vm5td-cli doctor --address 137 --port";
        QTest::newRow("another address, not a K3VM-5TD")
            << QStringList{"--address", "247", "--set", "98=7"} << 1
            << "a Modbus device answers at address 247; this program talks to address 1"
            << "identity 7, not a K3VM-5TD";
        QTest::newRow("other speed")
            << QStringList{"--baud", "19200"} << 1
            << "a K3VM-5TD answers at 19200 8E1, but this program needs 57600 8E1"
            << "Set the module's line back to 57600 baud";
        QTest::newRow("other speed, a slow module")
            << QStringList{"--baud", "19200", "--turnaround-ms", "30"} << 1
            << "a K3VM-5TD answers at 19200 8E1, but this program needs 57600 8E1"
            << "Set the module's line back to 57600 baud";
        QTest::newRow("a slow speed")
            << QStringList{"--baud", "1200"} << 1
            << "a K3VM-5TD answers at 1200 8E1, but this program needs 57600 8E1"
            << "Set the module's line back to 57600 baud";
        QTest::newRow("echo only")
            << QStringList{"--local-echo", "--silent"} << 1
            << "the adapter echoes, but no module answers"
            << "the module's power, the wires from the adapter to the module";
        QTest::newRow("waits in its bootloader")
            << QStringList{"--in-bootloader"} << 1
            << "no program runs: the controller waits in its ROM bootloader"
            << "bootloader version 2.2, product ID 0x0410";
        // Every reply begins 01 03 C8 and has its length, but its CRC fails: no swapped pair.
        QTest::newRow("every reply fails its check")
            << QStringList{"--corrupt-every", "1"} << 1
            << "replies arrive, but they fail their check (CRC)"
            << "0 of 20 replies passed their check (0%)";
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
        QVERIFY2(!r.out.contains(QStringLiteral("Swap A and B")) ||
                     verdict.startsWith(QStringLiteral("bytes come back")),
                 qPrintable(r.out));
    }

    // A module that answers elsewhere, or not on Modbus at all: doctor finds it, or sends
    // the sync byte only as the last resort and restarts the program that the flash holds.
    // The module's state afterwards (program, running channel) and everything it heard.
    void leavesModuleAsFound_data() {
        QTest::addColumn<QStringList>("simFlags"); // {PROGRAM}: a flash that holds a program
        QTest::addColumn<QStringList>("doctorFlags");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<bool>("channelRuns"); // Y00, started before, still runs after
        QTest::addColumn<bool>("programRuns");
        QTest::addColumn<QString>("bootloaderHeard"); // what reached the bootloader, "|"-joined
        const QStringList running = {"--set", "0=50000", "--set", "2=1000", "--set", "6=1"};
        const QString restarted = QStringLiteral(
            "the controller answered its bootloader; its program was restarted; if this module "
            "was left in its bootloader by an update, flash it");
        const QString toGo = QStringLiteral("7F|00 FF|02 FD|11 EE|08 00 00 00 08|07 F8|21 DE|"
                                            "08 00 00 00 08");
        QTest::newRow("running at address 2")
            << QStringList{"--address", "2"} + running << QStringList{}
            << "a Modbus device answers at address 2; this program talks to address 1" << true
            << true << QString();
        QTest::newRow("running at 4800 baud")
            << QStringList{"--baud", "4800"} + running << QStringList{}
            << "a K3VM-5TD answers at 4800 8E1, but this program needs 57600 8E1" << true << true
            << QString();
        QTest::newRow("silent on Modbus, a program in the flash")
            << QStringList{"--modbus-silent", "--flash-init", "{PROGRAM}"} + running
            << QStringList{} << restarted << false << true << toGo;
        QTest::newRow("echo only, a program in the flash")
            << QStringList{"--local-echo", "--modbus-silent", "--flash-init", "{PROGRAM}"}
            << QStringList{} << restarted << false << true << toGo;
        QTest::newRow("waits in its bootloader, the flash empty")
            << QStringList{"--in-bootloader"} << QStringList{}
            << "no program runs: the controller waits in its ROM bootloader" << false << false
            << "7F|00 FF|02 FD|11 EE|08 00 00 00 08|07 F8";
        QTest::newRow("--no-bootloader")
            << QStringList{"--modbus-silent", "--flash-init", "{PROGRAM}"} + running
            << QStringList{"--no-bootloader"} << "nothing answers" << true << true << QString();
    }
    void leavesModuleAsFound() {
        QFETCH(QStringList, simFlags);
        QFETCH(QStringList, doctorFlags);
        QFETCH(QString, verdict);
        QFETCH(bool, channelRuns);
        QFETCH(bool, programRuns);
        QFETCH(QString, bootloaderHeard);
        QTemporaryDir dir;
        const QString program = dir.filePath(QStringLiteral("program.bin"));
        {
            // A vector table: the stack at the top of RAM, a Thumb reset handler in flash.
            QFile f(program);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::fromHex("0050002001010008"));
        }
        simFlags.replaceInStrings(QStringLiteral("{PROGRAM}"), program);
        const QString log = dir.filePath(QStringLiteral("log.jsonl"));
        const QString state = dir.filePath(QStringLiteral("state.json"));
        Sim sim(simFlags + QStringList{"--log", log, "--state", state});
        CHECK_STARTED(sim);
        const Result r = runCli(QStringList{"doctor", "--port", sim.device()} + doctorFlags);
        QVERIFY2(r.exitCode == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.out.startsWith(sim.device() + QStringLiteral(": ") + verdict),
                 qPrintable(r.out));
        sim.stop();

        QFile stateFile(state);
        QVERIFY(stateFile.open(QIODevice::ReadOnly));
        const QJsonObject s = QJsonDocument::fromJson(stateFile.readAll()).object();
        const QJsonArray registers = s.value(QStringLiteral("registers")).toArray();
        QCOMPARE(s.value(QStringLiteral("mode")).toString(), QStringLiteral("application"));
        QCOMPARE(s.value(QStringLiteral("program")).toBool(), programRuns);
        QCOMPARE(registers.at(90).toInt() & 1, channelRuns ? 1 : 0);
        QCOMPARE(registers.at(6).toInt(), channelRuns ? 1 : 0);

        QFile file(log);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList heard;
        bool restartedByGo = false;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            const QString hex = o.value(QStringLiteral("hex")).toString();
            if (o.value(QStringLiteral("dir")).toString() != QLatin1String("rx") || hex.isEmpty())
                continue;
            const QStringList bytes = hex.split(QLatin1Char(' '));
            if (hex == QLatin1String("7F") ||
                o.value(QStringLiteral("mode")).toString() == QLatin1String("bootloader")) {
                heard << hex;
                restartedByGo = restartedByGo || o.value(QStringLiteral("note")).toString() ==
                                                     QLatin1String("go: the program runs");
            } else {
                // Application mode: read requests only, never a write.
                QVERIFY2(bytes.size() == 8 && bytes[1] == QLatin1String("03"),
                         qPrintable(QString::fromUtf8(line)));
            }
        }
        // Never Erase (43 BC) nor Write Memory (31 CE): the bootloader heard exactly this.
        QCOMPARE(heard.join(QLatin1Char('|')), bootloaderHeard);
        QCOMPARE(restartedByGo, bootloaderHeard.endsWith(QStringLiteral("21 DE|08 00 00 00 08")));
    }

    // Every Modbus command talks to the slave address it is given; the default is 1.
    void everyCommandTakesAddress() {
        Sim sim({"--address", "17"});
        CHECK_STARTED(sim);
        const QStringList commands[] = {
            {"info"},
            {"read", "--samples", "1"},
            {"write", "7", "5"},
            {"write32", "10", "70000"},
            {"run", "1", "off"},
            {"doctor"},
        };
        for (const QStringList& c : commands) {
            const Result r = runCli(c + QStringList{"--address", "17", "--port", sim.device()});
            QVERIFY2(r.exitCode == 0, qPrintable(c.join(' ') + r.out + r.err));
            if (c.first() == QLatin1String("doctor"))
                QVERIFY2(r.out.contains(QStringLiteral("Next: Nothing to do: the module is ready "
                                                       "for k3vm5td-cli --address 17")),
                         qPrintable(r.out));
        }
        const Result wrong = runCli({"info", "--port", sim.device()});
        QCOMPARE(wrong.exitCode, 1);
        for (const char* bad : {"0", "248", "x"}) {
            const Result r = runCli({"info", "--address", bad, "--port", sim.device()});
            QCOMPARE(r.exitCode, 2);
            QVERIFY2(r.err.contains(QStringLiteral("--address takes a Modbus slave address from "
                                                   "1 to 247")) ||
                         r.err.contains(QStringLiteral("not a number")),
                     qPrintable(r.err));
        }
        // The module's flash is no Modbus matter.
        QCOMPARE(runCli({"flash", "--address", "17", "--port", sim.device()}).exitCode, 2);
    }

    // Ports that do not open: the CLI's usual words, exit 3.
    void portErrors() {
        const Result missing = runCli({"doctor", "--port", "/dev/k3vm5td-no-such-tty"});
        QCOMPARE(missing.exitCode, 3);
        QVERIFY2(missing.out.startsWith(QStringLiteral(
                     "/dev/k3vm5td-no-such-tty: cannot open the port: no such device")),
                 qPrintable(missing.out));
        // One port twice: two probes would fight over it, so neither starts.
        const Result twice = runCli({"doctor", "--port", "/dev/null", "--port", "/dev/./null"});
        QCOMPARE(twice.exitCode, 2);
        QVERIFY2(twice.err.contains(QStringLiteral("/dev/null and /dev/./null are the same port")),
                 qPrintable(twice.err));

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
        // The advice runs as printed, in a build with placeholder images too.
        const QRegularExpression advice(QStringLiteral("'?k3vm5td-cli (flash --image 500k[^,]*"
                                                       "--port %1),")
                                            .arg(QRegularExpression::escape(sim.device())));
        const QRegularExpressionMatch m = advice.match(before.out);
        QVERIFY2(m.hasMatch(), qPrintable(before.out));
        const Result flash = runCli(m.captured(1).split(QLatin1Char(' ')));
        QVERIFY2(flash.exitCode == 0, qPrintable(m.captured(1) + flash.out + flash.err));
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

    // What the module heard: read requests and, towards its bootloader, the sync byte, Get,
    // Get ID and Read Memory. No register written, nothing erased or written to the flash.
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
            // Read requests to any address; to the bootloader, the sync byte, Get, Get ID and
            // a Read Memory of the vector table. An empty flash is not started with Go.
            const bool allowed =
                bootloader ? QStringList{"7F", "00 FF", "02 FD", "11 EE", "08 00 00 00 08", "07 F8"}
                                 .contains(hex)
                           : hex.mid(2, 4) == QLatin1String(" 03 ") || hex == QLatin1String("7F");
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
