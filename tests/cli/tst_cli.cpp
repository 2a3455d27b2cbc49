// k3vm5td-cli end to end: the tool against the simulated module over a pty.

#include "clitestkit.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace clitest;

class TestCli : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QFile::exists(binary(QStringLiteral("k3vm5td-cli"))), "k3vm5td-cli not built");
        QVERIFY2(QFile::exists(binary(QStringLiteral("k3vm5td-sim"))), "k3vm5td-sim not built");
    }

    // One command line against a fresh module: exit code and fragments of the output.
    void commands_data() {
        QTest::addColumn<QStringList>("simFlags");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("outHas");
        QTest::addColumn<QString>("errHas");
        QTest::addColumn<int>("outLines"); // -1: any

        const QStringList port{QStringLiteral("--port"), QStringLiteral("{PORT}")};
        QTest::newRow("info") << QStringList{} << QStringList{"info"} + port << 0
                              << "firmware: 1.50"
                              << "" << 3;
        QTest::newRow("info json")
            << QStringList{} << QStringList{"info", "--json"} + port << 0 << "\"identity_ok\":true"
            << "" << 1;
        QTest::newRow("read 3 samples as JSON")
            << QStringList{} << QStringList{"read", "--samples", "3", "--json"} + port << 0
            << "\"registers\":["
            << "summary: 3 samples accepted" << 3;
        QTest::newRow("read 2 samples as CSV")
            << QStringList{}
            << QStringList{"read", "--samples", "2", "--csv", "--interval", "20"} + port << 0
            << "sample,ms,wait_ticks,identity,firmware,ch1_set_pulses"
            << "" << 3;
        // The tick never runs faster than 10 ms, so even a 1 ms interval gets its samples.
        QTest::newRow("read at a 1 ms interval")
            << QStringList{} << QStringList{"read", "--samples", "2", "--interval", "1"} + port << 0
            << ""
            << "summary: 2 samples accepted" << -1;
        QTest::newRow("read as a table")
            << QStringList{} << QStringList{"read", "--samples", "1"} + port << 0 << "running"
            << "" << -1;
        QTest::newRow("write") << QStringList{} << QStringList{"write", "14", "4321"} + port << 0
                               << "write 4321 to register 14: confirmed"
                               << "" << 1;
        QTest::newRow("silent module, info")
            << QStringList{"--silent"} << QStringList{"info"} + port << 1 << ""
            << "did not answer (2 requests)" << 0;
        // A write starts with one identity read: nothing is written to a silent module or
        // to a device of another kind.
        QTest::newRow("silent module, write")
            << QStringList{"--silent"} << QStringList{"write", "6", "1"} + port << 1 << ""
            << "did not answer (2 requests)" << 0;
        QTest::newRow("another kind of device, write")
            << QStringList{"--set", "98=18081"} << QStringList{"write", "6", "1"} + port << 1 << ""
            << "identity code 18081, expected 18080" << 0;
        // The line hands back every request, the module is gone: its copy confirms nothing.
        QTest::newRow("line echoes, module silent, write")
            << QStringList{"--local-echo", "--silent"} << QStringList{"write", "6", "1"} + port << 1
            << ""
            << "did not answer (2 requests)" << 0;

        QTest::newRow("silent module, read gives up")
            << QStringList{"--silent"}
            << QStringList{"read", "--samples", "1", "--max-resends", "0", "--interval", "5"} + port
            << 1 << ""
            << "did not answer" << 0;
        QTest::newRow("port vanishes while reading")
            << QStringList{"--disconnect-after", "3"}
            << QStringList{"read", "--json", "--max-resends", "1000"} + port << 3 << "\"registers\""
            << "vanished" << -1;
        QTest::newRow("missing device")
            << QStringList{} << QStringList{"info", "--port", "/dev/k3vm5td-no-such-tty"} << 3 << ""
            << "no such device" << 0;
        QTest::newRow("register out of range")
            << QStringList{} << QStringList{"write", "100", "1"} + port << 2 << ""
            << "REG must be a register from 0 to 99" << 0;
        QTest::newRow("value out of range")
            << QStringList{} << QStringList{"write", "5", "65536"} + port << 2 << ""
            << "VALUE must be from 0 to 65535" << 0;
        QTest::newRow("write32 high register past the end")
            << QStringList{} << QStringList{"write32", "99", "1"} + port << 2 << ""
            << "from 0 to 98" << 0;
        QTest::newRow("write32 value out of range")
            << QStringList{} << QStringList{"write32", "10", "2147483648"} + port << 2 << ""
            << "-2147483648 to 2147483647" << 0;
        QTest::newRow("run channel 9")
            << QStringList{} << QStringList{"run", "9", "on"} + port << 2 << ""
            << "from 1 to 8" << 0;
        QTest::newRow("run neither on nor off")
            << QStringList{} << QStringList{"run", "1", "go"} + port << 2 << ""
            << "'on' or 'off'" << 0;
        QTest::newRow("com 9") << QStringList{} << QStringList{"info", "--com", "9"} << 2 << ""
                               << "from 1 to 8" << 0;
        QTest::newRow("port and com")
            << QStringList{} << QStringList{"info", "--com", "1"} + port << 2 << ""
            << "either --port or --com" << 0;
        QTest::newRow("unknown option") << QStringList{} << QStringList{"info", "--fast"} << 2 << ""
                                        << "unknown option --fast" << 0;
        QTest::newRow("unknown command") << QStringList{} << QStringList{"poke"} << 2 << ""
                                         << "unknown command 'poke'" << 0;
        QTest::newRow("no command") << QStringList{} << QStringList{} << 2 << ""
                                    << "Usage: k3vm5td-cli COMMAND" << 0;
        QTest::newRow("help") << QStringList{} << QStringList{"--help"} << 0 << "Exit codes"
                              << "" << -1;
        // The version, then which images the build carries: a notice and one line each.
        QTest::newRow("version") << QStringList{} << QStringList{"--version"} << 0
                                 << "\"CAN:250K\" can250k.bin: 12564 bytes, SHA-256 "
                                 << "" << 4;
        for (const char* c : {"info", "read", "write", "write32", "run", "ports", "doctor"})
            QTest::newRow(qPrintable(QStringLiteral("%1 --help").arg(QLatin1String(c))))
                << QStringList{} << QStringList{c, "--help"} << 0
                << QStringLiteral("Usage: k3vm5td-cli %1").arg(QLatin1String(c)) << "" << -1;
        QTest::newRow("version line") << QStringList{} << QStringList{"--version"} << 0
                                      << "k3vm5td-cli 1.50\nFirmware images: "
                                      << "" << 4;
    }
    void commands() {
        QFETCH(QStringList, simFlags);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, outHas);
        QFETCH(QString, errHas);
        QFETCH(int, outLines);
        // Lines that never reach a port run without a module.
        std::optional<Sim> sim;
        if (args.join(QLatin1Char(' ')).contains(QStringLiteral("{PORT}"))) {
            sim.emplace(simFlags);
            CHECK_STARTED(*sim);
        }
        const Result r = runCli(withPort(args, sim ? sim->device() : QString()));
        const QString context = QStringLiteral("out: %1\nerr: %2").arg(r.out, r.err);
        QVERIFY2(r.exitCode == exitCode, qPrintable(context));
        QVERIFY2(r.out.contains(outHas), qPrintable(context));
        QVERIFY2(r.err.contains(errHas), qPrintable(context));
        if (outLines >= 0)
            QCOMPARE(r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), outLines);
    }

    // Ctrl-C ends an endless read with the summary and success.
    void interruptedRead() {
        Sim sim;
        CHECK_STARTED(sim);
        QProcess p;
        p.start(binary(QStringLiteral("k3vm5td-cli")), {"read", "--json", "--port", sim.device()});
        QByteArray outText;
        QElapsedTimer t;
        t.start();
        while (!outText.contains('\n') && t.elapsed() < kProcessTimeoutMs &&
               p.state() != QProcess::NotRunning) {
            p.waitForReadyRead(1000);
            outText += p.readAllStandardOutput();
        }
        QVERIFY2(outText.contains("\"registers\""), outText.constData());
        ::kill(static_cast<pid_t>(p.processId()), SIGINT);
        QVERIFY(p.waitForFinished(kProcessTimeoutMs));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardError().contains("summary: "));
    }

    // Writes reach the module's registers: read back through the tool's own poll, on a
    // quiet line, one that echoes every request and one with stray bytes before answers.
    void writesReadBack_data() {
        QTest::addColumn<QStringList>("line");
        QTest::newRow("quiet line") << QStringList{};
        QTest::newRow("line echoes every request") << QStringList{"--local-echo"};
        QTest::newRow("00 FF before each answer") << QStringList{"--garbage-before", "00ff"};
        QTest::newRow("both") << QStringList{"--local-echo", "--garbage-before", "00ff"};
    }
    void writesReadBack() {
        QFETCH(QStringList, line);
        Sim sim(line);
        CHECK_STARTED(sim);
        const QString dev = sim.device();
        QCOMPARE(runCli({"write", "14", "4321", "--port", dev}).exitCode, 0);
        QCOMPARE(runCli({"write32", "10", "-5", "--port", dev}).exitCode, 0);
        QCOMPARE(runCli({"write32", "20", "1000000000", "--port", dev}).exitCode, 0);
        QCOMPARE(runCli({"run", "3", "on", "--port", dev}).exitCode, 0);
        const Result r = runCli({"read", "--samples", "3", "--json", "--port", dev});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("summary: 3 samples accepted, 0 resends")),
                 qPrintable(r.err));
        const QJsonObject s = lastJsonLine(r.out);
        const QJsonArray regs = s.value(QStringLiteral("registers")).toArray();
        QCOMPARE(regs.size(), 100);
        QCOMPARE(regs[14].toInt(), 4321);
        QCOMPARE(regs[10].toInt(), 0xFFFB);
        QCOMPARE(regs[11].toInt(), 0xFFFF);
        QCOMPARE(regs[20].toInt(), 0xCA00);
        QCOMPARE(regs[21].toInt(), 0x3B9A);
        QCOMPARE(regs[26].toInt(), 1);
        const QJsonArray ch = s.value(QStringLiteral("channels")).toArray();
        QCOMPARE(ch[1].toObject().value(QStringLiteral("set_pulses")).toInt(), -5);
        QCOMPARE(ch[2].toObject().value(QStringLiteral("set_pulses")).toInt(), 1000000000);
        QCOMPARE(ch[2].toObject().value(QStringLiteral("run_command")).toInt(), 1);
        QCOMPARE(s.value(QStringLiteral("identity")).toInt(), 18080);
    }

    // A rejected value never opens the port: the trace holds no frame at all.
    void rejectedValueSendsNothing() {
        Sim sim;
        CHECK_STARTED(sim);
        QTemporaryDir dir;
        const QString trace = dir.filePath(QStringLiteral("trace.txt"));
        const Result r = runCli({"write", "5", "70000", "--port", sim.device(), "--trace", trace});
        QCOMPARE(r.exitCode, 2);
        QFile f(trace);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray());
    }

    // Every frame on one line, with its time in microseconds and its direction.
    void traceFrames() {
        Sim sim;
        CHECK_STARTED(sim);
        QTemporaryDir dir;
        const QString trace = dir.filePath(QStringLiteral("trace.txt"));
        QCOMPARE(runCli({"info", "--port", sim.device(), "--trace", trace}).exitCode, 0);
        QCOMPARE(
            runCli({"write", "6", "1", "--port", sim.device(), "--trace", trace + "2"}).exitCode,
            0);
        QFile f(trace), g(trace + "2");
        QVERIFY(f.open(QIODevice::ReadOnly) && g.open(QIODevice::ReadOnly));
        const QString poll = QString::fromLatin1(f.readAll());
        const QString write = QString::fromLatin1(g.readAll());
        QVERIFY2(QRegularExpression(QStringLiteral("(?m)^\\d+ TX 01 03 00 00 00 64 44 21$"))
                     .match(poll)
                     .hasMatch(),
                 qPrintable(poll));
        // The whole 205-byte reply stands on one line.
        QVERIFY2(QRegularExpression(QStringLiteral("(?m)^\\d+ RX 01 03 C8( [0-9A-F]{2}){202}$"))
                     .match(poll)
                     .hasMatch(),
                 qPrintable(poll));
        // The write: after the identity read, the request and then its whole echo (in one
        // or more reads).
        const QStringList lines = write.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const qsizetype read =
            lines.indexOf(QRegularExpression(QStringLiteral("^\\d+ TX 01 03 00 00 00 64 44 21$")));
        const qsizetype sent =
            lines.indexOf(QRegularExpression(QStringLiteral("^\\d+ TX 01 06 00 06 00 01 A8 0B$")));
        QVERIFY2(read >= 0 && sent > read, qPrintable(write));
        QStringList echo;
        for (qsizetype i = sent + 1; i < lines.size(); ++i)
            if (lines[i].contains(QStringLiteral(" RX ")))
                echo << lines[i].section(QStringLiteral(" RX "), 1);
        QVERIFY2(echo.join(QLatin1Char(' ')) == QStringLiteral("01 06 00 06 00 01 A8 0B"),
                 qPrintable(write));
    }

    // A port that another process holds: exit 3, nothing written.
    void busyPort() {
        Sim sim;
        CHECK_STARTED(sim);
        const int fd = ::open(sim.device().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const Result r = runCli({"write", "6", "1", "--port", sim.device()});
        ::close(fd);
        QVERIFY2(r.exitCode == 3, qPrintable(r.err));
        QVERIFY(r.err.contains(QStringLiteral("busy")));
    }

    // A port that exists but that the user may not open: the tool names the device, the
    // group that may open it, and how to join that group. The device is the simulator's
    // pty handed to root:dialout 0660, opened by an unprivileged user outside that group.
    void portNotAllowed_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("opening"); // what the first line of the message starts with
        QTest::newRow("info") << QStringList{"info", "--port", "{PORT}"}
                              << "k3vm5td-cli: cannot open {PORT}: permission denied;";
        QTest::newRow("flash") << QStringList{"flash",  "--image", "500k", "--allow-placeholder",
                                              "--port", "{PORT}"}
                               << "{PORT}: cannot open the port: permission denied;";
    }
    void portNotAllowed() {
        QFETCH(QStringList, args);
        QFETCH(QString, opening);
        if (::geteuid() != 0)
            QSKIP("needs root, to hand a device to a group that the test user is not in");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("needs setpriv (util-linux) to run the tool as an unprivileged user");
        const group* dialout = ::getgrnam("dialout");
        if (!dialout)
            QSKIP("needs the group dialout");
        const QStringList asNobody{"--reuid=65534", "--regid=65534", "--clear-groups",
                                   binary(QStringLiteral("k3vm5td-cli"))};
        const auto run = [&](const QStringList& a) {
            QProcess p;
            p.start(setpriv, asNobody + a);
            Result r;
            if (p.waitForFinished(kProcessTimeoutMs)) {
                r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
                r.err = QString::fromUtf8(p.readAllStandardError());
            } else {
                p.kill();
                p.waitForFinished(5000);
            }
            return r;
        };
        if (run({"--help"}).exitCode != 0)
            QSKIP("the user 65534 cannot run the tool from the build tree");

        Sim sim;
        CHECK_STARTED(sim);
        const QByteArray device = sim.device().toLocal8Bit();
        QCOMPARE(::chown(device.constData(), 0, dialout->gr_gid), 0);
        QCOMPARE(::chmod(device.constData(), 0660), 0);
        const Result r = run(withPort(args, sim.device()));
        QVERIFY2(r.exitCode == 3, qPrintable(r.err));
        opening.replace(QStringLiteral("{PORT}"), sim.device());
        QVERIFY2(r.err.contains(opening + QStringLiteral(" only members of the group 'dialout' "
                                                         "may open %1.\n")
                                              .arg(sim.device())),
                 qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("Join the group with 'sudo usermod -aG dialout "
                                               "$USER', then log out and in again")),
                 qPrintable(r.err));
    }

    // COMn through the environment, as the program maps it; ports lists the mapping.
    void comMappingAndPorts() {
        Sim sim;
        CHECK_STARTED(sim);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QTemporaryDir config;
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("K3VM5TD_COM3"), sim.device());
        const Result info = runCli({"info", "--com", "3"}, env);
        QVERIFY2(info.exitCode == 0, qPrintable(info.err));
        QVERIFY(info.out.contains(QStringLiteral("port: COM3 (%1)").arg(sim.device())));

        const Result text = runCli({"ports"}, env);
        QCOMPARE(text.exitCode, 0);
        QVERIFY2(QRegularExpression(QStringLiteral("(?m)^COM3  %1 +environment$")
                                        .arg(QRegularExpression::escape(sim.device())))
                     .match(text.out)
                     .hasMatch(),
                 qPrintable(text.out));
        QCOMPARE(text.out.count(QRegularExpression(QStringLiteral("(?m)^COM[1-8] "))), 8);

        const Result json = runCli({"ports", "--json"}, env);
        QCOMPARE(json.exitCode, 0);
        const QJsonArray list = QJsonDocument::fromJson(json.out.toUtf8()).array();
        QCOMPARE(list.size(), 8);
        const QJsonObject com3 = list[2].toObject();
        QCOMPARE(com3.value(QStringLiteral("port")).toString(), QStringLiteral("COM3"));
        QCOMPARE(com3.value(QStringLiteral("device")).toString(), sim.device());
        QCOMPARE(com3.value(QStringLiteral("source")).toString(), QStringLiteral("environment"));
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
