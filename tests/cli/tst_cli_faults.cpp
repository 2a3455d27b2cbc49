// k3vm5td-cli on lines that are messier than a clean pty: bytes behind every reply, an
// adapter that echoes and garbles its copy, a module that refuses, a port that vanishes.
// Each case runs the real tool against the simulated module with the fault.

#include "clitestkit.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

using namespace clitest;

namespace {

// The frames the simulator received, in hex, from its log.
QStringList framesReceived(const QString& logFile, const QString& prefix) {
    QFile f(logFile);
    QStringList frames;
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("log missing")};
    while (!f.atEnd()) {
        const QByteArray line = f.readLine();
        const qsizetype at = line.indexOf("\"hex\":\"");
        if (line.contains("\"dir\":\"rx\"") && at >= 0) {
            const QString hex =
                QString::fromLatin1(line.mid(at + 7, line.indexOf('"', at + 7) - at - 7));
            if (hex.startsWith(prefix))
                frames << hex;
        }
    }
    return frames;
}

// How many frames of the simulator's log carry this note.
int framesNoted(const QString& logFile, const QString& note) {
    QFile f(logFile);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    int n = 0;
    const QByteArray wanted = "\"note\":\"" + note.toUtf8() + '"';
    while (!f.atEnd())
        n += f.readLine().contains(wanted) ? 1 : 0;
    return n;
}

} // namespace

class TestCliFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { CHECK_PROGRAMS_BUILT(); }

    // Bytes after every reply (a transceiver releasing the line): every sample is taken,
    // every write confirmed at its first attempt, and a 32-bit write is two frames.
    void bytesAfterEveryReply_data() {
        QTest::addColumn<QStringList>("line");
        QTest::newRow("00") << QStringList{"--garbage-after", "00"};
        QTest::newRow("FF") << QStringList{"--garbage-after", "ff"};
        QTest::newRow("AA 55") << QStringList{"--garbage-after", "aa55"};
        QTest::newRow("echoing line, 00") << QStringList{"--local-echo", "--garbage-after", "00"};
    }
    void bytesAfterEveryReply() {
        QFETCH(QStringList, line);
        QTemporaryDir dir;
        const QString log = dir.filePath(QStringLiteral("frames.log"));
        Sim sim(line + QStringList{"--log", log});
        CHECK_STARTED(sim);
        const QString dev = sim.device();
        const Result read = runCli({"read", "--samples", "5", "--csv", "--port", dev});
        QVERIFY2(read.exitCode == 0, qPrintable(read.err));
        QVERIFY2(read.err.contains(QStringLiteral("summary: 5 samples accepted, 0 resends")),
                 qPrintable(read.err));
        const Result write = runCli({"write", "14", "4321", "--port", dev});
        QVERIFY2(write.exitCode == 0, qPrintable(write.err));
        const Result wide = runCli({"write32", "10", "1000000000", "--port", dev});
        QVERIFY2(wide.exitCode == 0, qPrintable(wide.err));
        sim.stop();
        QCOMPARE(framesReceived(log, QStringLiteral("01 06 ")),
                 (QStringList{"01 06 00 0E 10 E1 25 81", "01 06 00 0A CA 00 FF 68",
                              "01 06 00 0B 3B 9A 6B 53"}));
        // Each identity read before a write was answered at once, too.
        QCOMPARE(framesReceived(log, QStringLiteral("01 03 ")).size(), 5 + 2);
    }

    // An echoing adapter garbles its copy of the identity read, and then the module stops
    // answering: only the line's copy of each write request comes back, which never
    // confirms it.
    void garbledCopyThenNoModule() {
        QTemporaryDir dir;
        const QString log = dir.filePath(QStringLiteral("frames.log"));
        Sim sim({"--local-echo", "--garble-echo", "1", "--silent-after", "1", "--log", log});
        CHECK_STARTED(sim);
        const Result r = runCli({"write", "4", "777", "--port", sim.device()});
        QVERIFY2(r.exitCode == 1, qPrintable(r.out + r.err));
        QVERIFY2(!r.out.contains(QStringLiteral("confirmed")), qPrintable(r.out));
        QVERIFY2(r.err.contains(QStringLiteral("did not confirm register 4 after 6 attempts")),
                 qPrintable(r.err));
        sim.stop();
        QCOMPARE(framesReceived(log, QStringLiteral("01 06 ")).size(), 6);
    }

    // An exception reply is the module's answer: the tool stops at the first and says
    // what the module refused, without the five retries of a line fault.
    void refusal_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("read-only register, --force")
            << QStringList{"write", "98", "5", "--force"}
            << "write 5 to register 98: the module refused: exception 02, illegal data "
               "address (register 98 is read-only)\n";
        // The module map does not call register 8 read-only: the exception is told as it is.
        QTest::newRow("exception 02 elsewhere")
            << QStringList{"write", "8", "5"}
            << "write 5 to register 8: the module refused: exception 02, illegal data address "
               "(register 8)\n";
        QTest::newRow("run command 2")
            << QStringList{"write", "26", "2"}
            << "write 2 to register 26: the module refused: exception 03, illegal data value "
               "(register 26 does not take 2)";
        QTest::newRow("echoing line")
            << QStringList{"write", "90", "1", "--echo", "--force"}
            << "the module refused: exception 02, illegal data address (register 90 is "
               "read-only)";
    }
    void refusal() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString log = dir.filePath(QStringLiteral("frames.log"));
        QStringList line{"--log", log};
        if (args.removeAll(QStringLiteral("--echo")) > 0)
            line << "--local-echo";
        Sim sim(line);
        CHECK_STARTED(sim);
        const Result r = runCli(args + QStringList{"--port", sim.device()});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        sim.stop();
        QCOMPARE(framesReceived(log, QStringLiteral("01 06 ")).size(), 1);
    }

    // The registers the module only reports are refused before the port opens, by role:
    // the module echoes a write to its identity without storing it.
    void readOnlyRefused_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("identity") << QStringList{"write", "98", "7"}
                                  << "register 98 is the module's identity code, which the "
                                     "module only reports; nothing was written. Give --force";
        QTest::newRow("version") << QStringList{"write", "99", "1"}
                                 << "register 99 is the module's firmware version";
        QTest::newRow("inputs") << QStringList{"write", "91", "1"}
                                << "register 91 is the inputs X00..X07";
        QTest::newRow("outputs, as the high word of write32")
            << QStringList{"write32", "89", "1"}
            << "register 90 is the run state of the outputs Y00..Y07";
    }
    void readOnlyRefused() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QTemporaryDir dir;
        // No such device: had the tool opened the port, it would say so, with exit 3.
        const Result r = runCli(args + QStringList{"--port", dir.filePath("no-such-port")});
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        QVERIFY2(!r.err.contains(QStringLiteral("cannot open")), qPrintable(r.err));
    }

    // A 32-bit write whose low word went in and whose high word did not: the tool says
    // which register holds what, in words and per word in JSON, and exits 1.
    void halfWritten_data() {
        QTest::addColumn<QStringList>("simFlags");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("high");
        // 1000000000 is 0x3B9ACA00: low word 51712, high word 15258. The simulated module
        // refuses register 8 (a channel's remaining pulses).
        QTest::newRow("high word refused")
            << QStringList{} << QStringList{"write32", "7", "1000000000"}
            << "register 7 (low word 51712) was written and confirmed, register 8 (high word "
               "15258) was refused: the module now holds the new low word with the old high "
               "word"
            << "refused";
        QTest::newRow("module gone after the low word")
            << QStringList{"--silent-after", "2"} << QStringList{"write32", "10", "1000000000"}
            << "register 10 (low word 51712) was written and confirmed, register 11 (high word "
               "15258) was not confirmed: the module may now hold the new low word with the "
               "old high word"
            << "unconfirmed";
    }
    void halfWritten() {
        QFETCH(QStringList, simFlags);
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QFETCH(QString, high);
        for (const bool json : {false, true}) {
            Sim sim(simFlags);
            CHECK_STARTED(sim);
            QStringList line = args + QStringList{"--port", sim.device()};
            if (json)
                line << "--json";
            const Result r = runCli(line);
            QCOMPARE(r.exitCode, 1);
            QVERIFY2(r.err.contains(message), qPrintable(r.err));
            if (!json)
                continue;
            const QJsonObject o = lastJsonLine(r.out);
            QCOMPARE(o.value("confirmed").toBool(true), false);
            const QJsonArray words = o.value("words").toArray();
            QCOMPARE(words.size(), 2);
            QCOMPARE(words[0].toObject().value("result").toString(), QStringLiteral("confirmed"));
            QCOMPARE(words[0].toObject().value("value").toInt(), 51712);
            QCOMPARE(words[1].toObject().value("result").toString(), high);
            QCOMPARE(words[1].toObject().value("value").toInt(), 15258);
            QCOMPARE(words[1].toObject().contains("exception"), high == "refused");
        }
    }

    // A line that loses some replies and garbles others: each request is either answered,
    // lost or corrupt, and the summary counts both apart, for a technician to see the
    // line's state. A corrupt reply never waited for a give-up, so the lost ones are only
    // those the module withheld.
    void noisyLineIsCounted() {
        QTemporaryDir dir;
        const QString log = dir.filePath(QStringLiteral("frames.log"));
        // Unpaced: each reply is in long before the least wait the tool allows (the reply's
        // line time and a floor), so that a busy test machine cannot make a reply that came
        // count as lost.
        Sim sim({"--drop-every", "4", "--corrupt-every", "5", "--no-pacing", "--log", log});
        CHECK_STARTED(sim);
        const Result r = runCli(
            {"read", "--samples", "12", "--interval", "1", "--json", "--port", sim.device()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        sim.stop();
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("\\{\"summary\":(\\{.*\\})\\}")).match(r.err);
        QVERIFY2(m.hasMatch(), qPrintable(r.err));
        const QJsonObject c = QJsonDocument::fromJson(m.captured(1).toUtf8()).object();
        const int lost = c.value("lost").toInt(-1), corrupt = c.value("corrupt").toInt(-1);
        QVERIFY2(lost >= 2 && corrupt >= 1, qPrintable(r.err));
        QCOMPARE(c.value("late").toInt(-1), 0);
        QCOMPARE(c.value("resends").toInt(-1), lost + corrupt);
        QVERIFY2(
            r.err.contains(
                QStringLiteral("resends (%1 lost, %2 corrupt, 0 late)").arg(lost).arg(corrupt)),
            qPrintable(r.err));
        // Withheld by the module is what went lost: nothing else was given up.
        const int withheld = framesNoted(log, QStringLiteral("dropped (fault injection)"));
        QCOMPARE(lost, withheld);
        QCOMPARE(framesReceived(log, QStringLiteral("01 03 ")).size(), 12 + lost + corrupt);
    }

    // A module that answers long after the request, at a short interval: its first reply
    // is waited for and measured, and every later one is taken as the answer to its own
    // request; nothing is given up or sent again.
    void slowModuleIsWaitedFor() {
        Sim sim({"--turnaround-ms", "260"});
        CHECK_STARTED(sim);
        const Result r = runCli(
            {"read", "--samples", "4", "--interval", "10", "--json", "--port", sim.device()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QVERIFY2(
            r.err.contains(QStringLiteral("summary: 4 samples accepted, 0 resends, 0 refused")),
            qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("\"late\":0")), qPrintable(r.err));
        // No reply to a request can be complete before the module's turnaround.
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("\"reply_ms\":([0-9]+)")).match(r.err);
        QVERIFY2(m.hasMatch() && m.captured(1).toInt() >= 260, qPrintable(r.err));
    }

    // A module that refuses every read: refusals are counted apart from silence, and the
    // tool says what the module answered rather than that it did not answer.
    void readRefused() {
        Sim sim({"--exception-reply", "2"});
        CHECK_STARTED(sim);
        const Result r = runCli(
            {"read", "--samples", "3", "--max-resends", "2", "--json", "--port", sim.device()});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(QStringLiteral("0 resends, 3 refused")), qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("\"refused\":3")), qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("refused the read: exception 02, illegal data "
                                               "address")),
                 qPrintable(r.err));
        QVERIFY2(!r.err.contains(QStringLiteral("did not answer")), qPrintable(r.err));
    }

    // The port vanishes while the tool works (the simulator closes its end, as a pulled
    // cable does): the tool ends with exit 3 and names the port, whatever it was doing, and
    // says how far it got. It ends at once: within a bound from the moment the simulator
    // pulled the line that no wait for an answer, a watchdog or a retry would keep.
    void portVanishes_data() {
        QTest::addColumn<QStringList>("simFlags");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("said"); // a pattern; {PORT} is the device
        QTest::newRow("read") << QStringList{"--disconnect-after", "0.5"}
                              << QStringList{"read", "--csv"} << "the port {PORT} vanished";
        QTest::newRow("write") << QStringList{"--silent-after", "1", "--disconnect-after", "0.4"}
                               << QStringList{"write", "4", "777"} << "the port {PORT} vanished";
        // The update's own Read Memory, while it identifies the controller: nothing erased.
        QTest::newRow("flash, before the erase")
            << QStringList{"--fast", "--disconnect-at-read", "1"}
            << QStringList{"flash", "--image", "500k", "--allow-placeholder"}
            << "^{PORT}: the port vanished during the update\n$";
        // Paced: the cut lands 1.6 s in, in the reset pauses or among the first blocks.
        QTest::newRow("flash, paced, cut 1.6 s in")
            << QStringList{"--disconnect-after", "1.6"}
            << QStringList{"flash", "--image", "500k", "--allow-placeholder"}
            << "^{PORT}: the port vanished during the update";
        // Every block written and acknowledged, then the read-back's eighth block (the
        // ninth Read Memory) is cut: the program is whole, only unverified.
        QTest::newRow("flash --verify, during the read-back")
            << QStringList{"--fast", "--disconnect-at-read", "9"}
            << QStringList{"flash", "--image", "500k", "--allow-placeholder", "--verify"}
            << "^{PORT}: written completely, read-back cut at 0x08000700: not verified "
               "\\(the port vanished\\)\n$";
        QTest::newRow("flash --verify --json, during the read-back")
            << QStringList{"--fast", "--disconnect-at-read", "9"}
            << QStringList{"flash", "--image", "500k", "--allow-placeholder", "--verify", "--json"}
            << "\"verified\":null,\"verify_address\":\"0x08000700\"";
    }
    void portVanishes() {
        QFETCH(QStringList, simFlags);
        QFETCH(QStringList, args);
        QFETCH(QString, said);
        SimProcess sim;
        QVERIFY2(sim.start(simFlags), sim.errors());
        const QString dev = sim.device();
        QProcess cli;
        cli.start(binary(QStringLiteral("k3vm5td-cli")), args + QStringList{"--port", dev});
        QVERIFY(cli.waitForStarted(kProcessTimeoutMs));
        QCOMPARE(sim.waitForExit(kProcessTimeoutMs), 0); // it exits as it pulls the line
        QElapsedTimer sincePulled;
        sincePulled.start();
        QVERIFY(cli.waitForFinished(kProcessTimeoutMs));
        const qint64 took = sincePulled.elapsed();
        const QString out = QString::fromUtf8(cli.readAllStandardOutput());
        const QString err = QString::fromUtf8(cli.readAllStandardError());
        QVERIFY2(cli.exitCode() == 3, qPrintable(out + err));
        // flash reports every port on its result line, on standard output.
        const QString text = args.first() == QLatin1String("flash") ? out : err;
        const QRegularExpression pattern(
            QString(said).replace(QStringLiteral("{PORT}"), QRegularExpression::escape(dev)));
        QVERIFY2(text.contains(pattern), qPrintable(out + err));
        QVERIFY2(took < 3000, qPrintable(QStringLiteral("ended %1 ms after the loss").arg(took)));
    }
};

QTEST_GUILESS_MAIN(TestCliFaults)
#include "tst_cli_faults.moc"
