// k3vm5td-cli test against the simulated module: healthy channels pass one after another
// and together, each channel fault fails on its channel with its check named, Ctrl-C and
// every other way out leave the channels stopped and their parameters restored, several
// modules side by side, a noisy line, and the report drawn in a real browser.

#include "clitestkit.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QtTest>

#include <csignal>

using namespace clitest;

namespace {

// Parameters a technician left in channels 1 and 2 (Y00, Y01), which every test run must
// put back: set pulses 1234, target 567 Hz, start 89 Hz, 321 ms.
const QStringList kLeftBehind{"--set", "0=1234", "--set", "2=567",   "--set", "4=89",
                              "--set", "5=321",  "--set", "10=4321", "--set", "15=55"};

// A simulator whose registers can be read after it ends.
class StateSim {
public:
    explicit StateSim(QStringList flags = {}) {
        m_state = m_dir.filePath(QStringLiteral("state.json"));
        m_sim.start(QStringList{"--state", m_state} + flags);
    }
    QString device() const { return m_sim.device(); }
    // Ends the simulator and returns its registers 0..127 and mode.
    QJsonObject finalState() {
        m_sim.stop();
        QFile f(m_state);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }

private:
    QTemporaryDir m_dir;
    QString m_state;
    SimProcess m_sim;
};

int reg(const QJsonObject& state, int r) {
    return state.value(QStringLiteral("registers")).toArray().at(r).toInt(-1);
}

// Every channel stopped, and the parameters of kLeftBehind back where they were.
void checkLeftAsFound(const QJsonObject& state) {
    QVERIFY2(!state.isEmpty(), "no state from the simulator");
    QCOMPARE(reg(state, 90), 0); // no running bit
    for (int c = 0; c < 8; ++c)
        QCOMPARE(reg(state, 10 * c + 6), 0); // no run command
    QCOMPARE(reg(state, 0), 1234);
    QCOMPARE(reg(state, 1), 0);
    QCOMPARE(reg(state, 2), 567);
    QCOMPARE(reg(state, 4), 89);
    QCOMPARE(reg(state, 5), 321);
    QCOMPARE(reg(state, 10), 4321);
    QCOMPARE(reg(state, 15), 55);
}

QJsonObject channelOf(const QJsonObject& module, const QString& name) {
    for (const QJsonValue& v : module.value(QStringLiteral("channels")).toArray())
        if (v.toObject().value(QStringLiteral("name")).toString() == name)
            return v.toObject();
    return {};
}

} // namespace

class TstCliModuleTest : public QObject {
    Q_OBJECT

private slots:
    void healthyModulePasses_data() {
        QTest::addColumn<QStringList>("how");
        QTest::addColumn<QStringList>("line");
        QTest::addColumn<int>("channels");
        QTest::newRow("one after another")
            << QStringList{"--channels", "1,Y01,3"} << QStringList{} << 3;
        QTest::newRow("together") << QStringList{"--together"} << QStringList{} << 8;
        // Replies lost and corrupt: the same verdict, and the rate still within 1 %.
        QTest::newRow("noisy line")
            << QStringList{"--channels", "1,2"}
            << QStringList{"--drop-every", "7", "--corrupt-every", "11"} << 2;
    }
    void healthyModulePasses() {
        QFETCH(QStringList, how);
        QFETCH(QStringList, line);
        QFETCH(int, channels);
        StateSim sim(kLeftBehind + line);
        CHECK_STARTED(sim);
        const Result r =
            runCli(QStringList{"test", "--yes", "--json", "--port", sim.device()} + how);
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        const QJsonObject m = lastJsonLine(r.out);
        QCOMPARE(m.value(QStringLiteral("pass")).toBool(), true);
        QCOMPARE(m.value(QStringLiteral("firmware")).toString(), QStringLiteral("1.50"));
        const QJsonArray list = m.value(QStringLiteral("channels")).toArray();
        QCOMPARE(list.size(), channels);
        for (const QJsonValue& v : list) {
            const QJsonObject c = v.toObject();
            QVERIFY2(c.value(QStringLiteral("pass")).toBool(),
                     qPrintable(QJsonDocument(c).toJson()));
            QCOMPARE(c.value(QStringLiteral("pulses_out")).toInt(), 2000);
            const double rate = c.value(QStringLiteral("rate_hz")).toDouble();
            QVERIFY2(std::abs(rate - 1000) <= 10, qPrintable(QString::number(rate)));
            if (line.isEmpty())
                QVERIFY(c.value(QStringLiteral("samples")).toInt() > 20);
        }
        checkLeftAsFound(sim.finalState());
    }

    // The text lines: one per channel as the help shows it, and the module's verdict.
    void resultLines() {
        Sim sim;
        CHECK_STARTED(sim);
        const Result r = runCli({"test", "--yes", "--channels", "Y05", "--port", sim.device()});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^Y05  PASS  2000 pulses in 2\\.\\d\\d s \\(expected "
                                    "2\\.09 s\\), \\d+ Hz \\(target 1000 Hz, [+-]\\d\\.\\d %\\)$"),
                     QRegularExpression::MultilineOption)
                     .match(r.out)
                     .hasMatch(),
                 qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral(": PASS, firmware 1.50, 1 of 1 channels passed")),
                 qPrintable(r.out));
    }

    // Each fault of the simulator fails exactly its channel, with the check it breaks; the
    // channel that stalls is stopped by the tool, and everything is put back.
    void faultsFailTheirChannel() {
        StateSim sim(kLeftBehind + QStringList{"--rate-off", "2:-5", "--stall", "3:800",
                                               "--ignore-run", "4", "--lose-count", "5:1500"});
        CHECK_STARTED(sim);
        const Result r =
            runCli({"test", "--yes", "--json", "--channels", "1,2,3,4,5", "--port", sim.device()});
        QVERIFY2(r.exitCode == 1, qPrintable(r.out + r.err));
        const QJsonObject m = lastJsonLine(r.out);
        const struct {
            const char* name;
            QJsonValue check;
        } expected[] = {{"Y00", QJsonValue()},
                        {"Y01", QStringLiteral("rate")},
                        {"Y02", QStringLiteral("all pulses")},
                        {"Y03", QStringLiteral("start")},
                        {"Y04", QStringLiteral("all pulses")}};
        for (const auto& e : expected) {
            const QJsonObject c = channelOf(m, QLatin1String(e.name));
            QVERIFY2(!c.isEmpty(), e.name);
            QVERIFY2(c.value(QStringLiteral("failed_check")) == e.check,
                     qPrintable(QJsonDocument(c).toJson()));
        }
        const QJsonObject slow = channelOf(m, QStringLiteral("Y01"));
        QVERIFY(std::abs(slow.value(QStringLiteral("rate_hz")).toDouble() - 950) < 10);
        // The stalled one never ended; the one that lost count ended with pulses left.
        QCOMPARE(channelOf(m, QStringLiteral("Y02")).value(QStringLiteral("ended")).toBool(),
                 false);
        QCOMPARE(
            channelOf(m, QStringLiteral("Y02")).value(QStringLiteral("remaining_at_end")).toInt(),
            1200);
        QCOMPARE(channelOf(m, QStringLiteral("Y04")).value(QStringLiteral("ended")).toBool(), true);
        QCOMPARE(
            channelOf(m, QStringLiteral("Y04")).value(QStringLiteral("remaining_at_end")).toInt(),
            500);
        checkLeftAsFound(sim.finalState());
    }

    // The faults that the counter alone would let by, and the modules that cannot be tested:
    // each fails exactly its channel with its check, or gives its outcome and exit code, and
    // the module is left as it was found.
    void verdictsAPlantCanTrust_data() {
        QTest::addColumn<QStringList>("simFlags");
        QTest::addColumn<QStringList>("testArgs");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("failedChecks"); // "Y00=count jump", "Y01=" for a pass
        QTest::addColumn<QString>("note");             // in the module's notes
        QTest::newRow("count jumps to 0 with 150 left")
            << QStringList{"--count-jump", "1:150"} << QStringList{"--channels", "1,2"} << 1
            << QStringList{"Y00=count jump", "Y01="} << QString();
        QTest::newRow("no ramp") << QStringList{"--no-ramp", "2"}
                                 << QStringList{"--channels", "1,2"} << 1
                                 << QStringList{"Y00=", "Y01=ramp"} << QString();
        QTest::newRow("no ramp, 1000 ms acceleration")
            << QStringList{"--no-ramp", "1"}
            << QStringList{"--channels", "1", "--acceleration", "1000"} << 1
            << QStringList{"Y00=ramp"} << QString();
        QTest::newRow("starts again by itself after its end")
            << QStringList{"--restart-after-end", "1:100"} << QStringList{"--channels", "1,2"} << 1
            << QStringList{"Y00=stays stopped", "Y01="} << QString();
        // The mover is blamed, not the channel that ran; one outside the test fails the module.
        QTest::newRow("a channel moves while another runs")
            << QStringList{"--creep", "3"} << QStringList{"--channels", "1,3"} << 1
            << QStringList{"Y00=", "Y02=keeps still"} << QString();
        QTest::newRow("a channel outside the test moves")
            << QStringList{"--creep", "3"} << QStringList{"--channels", "1"} << 1
            << QStringList{"Y00="} << QStringLiteral("Y02 moved while Y00 ran");
        QTest::newRow("restarts mid-run")
            << QStringList{"--restart-at-request", "25"} << QStringList{"--channels", "1,2"} << 1
            << QStringList{} << QStringLiteral("the module restarted during the test");
        QTest::newRow("never answers") << QStringList{"--silent"} << QStringList{"--channels", "1"}
                                       << 6 << QStringList{} << QStringLiteral("doctor");
        QTest::newRow("wrong firmware: nothing pulses")
            << QStringList{} << QStringList{"--channels", "1", "--expect-firmware", "9.99"} << 5
            << QStringList{} << QStringLiteral("firmware 1.50, expected 9.99");
    }
    void verdictsAPlantCanTrust() {
        QFETCH(QStringList, simFlags);
        QFETCH(QStringList, testArgs);
        QFETCH(int, exitCode);
        QFETCH(QStringList, failedChecks);
        QFETCH(QString, note);
        StateSim sim(kLeftBehind + simFlags);
        CHECK_STARTED(sim);
        const Result r =
            runCli(QStringList{"test", "--yes", "--json", "--port", sim.device()} + testArgs);
        QVERIFY2(r.exitCode == exitCode, qPrintable(r.out + r.err));
        const QJsonObject m = lastJsonLine(r.out);
        for (const QString& expected : failedChecks) {
            const QString name = expected.section(QLatin1Char('='), 0, 0);
            const QString check = expected.section(QLatin1Char('='), 1);
            const QJsonObject c = channelOf(m, name);
            QVERIFY2(!c.isEmpty(), qPrintable(name + r.out));
            QVERIFY2(c.value(QStringLiteral("failed_check")) ==
                         (check.isEmpty() ? QJsonValue() : QJsonValue(check)),
                     qPrintable(name + QLatin1Char(' ') + QJsonDocument(c).toJson()));
        }
        if (!note.isEmpty())
            QVERIFY2(QJsonDocument(m.value(QStringLiteral("notes")).toArray())
                         .toJson()
                         .contains(note.toUtf8()),
                     qPrintable(r.out));
        if (exitCode == 5 || exitCode == 6)
            QVERIFY2(!r.err.contains(QStringLiteral("running")), qPrintable(r.err));
        checkLeftAsFound(sim.finalState());
    }

    // A channel already running anywhere on the module means the module is not tested:
    // nothing is started, and the running channel is left alone.
    void aRunningChannelIsLeftAlone() {
        StateSim sim(kLeftBehind + QStringList{"--running", "4"});
        CHECK_STARTED(sim);
        const Result r = runCli({"test", "--yes", "--channels", "1", "--port", sim.device()});
        QVERIFY2(r.exitCode == 5, qPrintable(r.out + r.err));
        QVERIFY2(r.out.contains(QStringLiteral("NOT TESTED")), qPrintable(r.out));
        QVERIFY2(r.out.contains(QStringLiteral("Y03 already running")), qPrintable(r.out));
        QVERIFY2(!r.err.contains(QStringLiteral("running Y00")), qPrintable(r.err));
        const QJsonObject state = sim.finalState();
        QCOMPARE(reg(state, 0), 1234);    // Y00's parameters untouched
        QCOMPARE(reg(state, 90), 1 << 3); // Y03 still runs: not ours to stop
    }

    // Every way out while a channel runs (Ctrl-C, SIGTERM, a closed terminal, nobody left
    // reading the output): the channel is stopped, the parameters go back, the channel cut
    // short is not blamed, and the verdict says the test was aborted.
    void interruptStopsAndRestores_data() {
        QTest::addColumn<int>("signal"); // 0: the tool's standard error is closed instead
        QTest::newRow("Ctrl-C") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP: the terminal closed") << int(SIGHUP);
        QTest::newRow("output closed: | head -1") << 0;
    }
    void interruptStopsAndRestores() {
        QFETCH(int, signal);
        StateSim sim(kLeftBehind);
        CHECK_STARTED(sim);
        QProcess p;
        const QStringList args{"test", "--yes", "--channels", "1,2", "--port", sim.device()};
        if (signal == 0) {
            // As `k3vm5td-cli test ... 2>&1 | head -1` would: after its first line nobody
            // reads, and the next line the tool writes ("running Y01") meets a closed pipe.
            QTemporaryDir dir;
            QVERIFY(dir.isValid());
            const QString outFile = dir.filePath(QStringLiteral("out.txt"));
            const QString script =
                QStringLiteral("\"$0\" \"$@\" 2>&1 >'%1' | head -1 >/dev/null; exit "
                               "${PIPESTATUS[0]}")
                    .arg(outFile);
            p.start(QStringLiteral("bash"), QStringList{QStringLiteral("-c"), script,
                                                        binary(QStringLiteral("k3vm5td-cli"))} +
                                                args);
            QVERIFY(p.waitForFinished(kProcessTimeoutMs));
            QCOMPARE(p.exitCode(), 8);
            QFile out(outFile);
            QVERIFY(out.open(QIODevice::ReadOnly));
            const QString outText = QString::fromUtf8(out.readAll());
            QVERIFY2(outText.contains(QStringLiteral(": ABORTED")), qPrintable(outText));
            QVERIFY2(!outText.contains(QStringLiteral("FAIL")), qPrintable(outText));
            checkLeftAsFound(sim.finalState());
            return;
        }
        p.start(binary(QStringLiteral("k3vm5td-cli")), args);
        QByteArray errText;
        QElapsedTimer t;
        t.start();
        while (!errText.contains("running Y00") && t.elapsed() < kProcessTimeoutMs &&
               p.state() != QProcess::NotRunning) {
            p.waitForReadyRead(200);
            errText += p.readAllStandardError();
        }
        QVERIFY2(errText.contains("running Y00"), errText.constData());
        QTest::qWait(600); // well inside the 2.09 s run
        ::kill(static_cast<pid_t>(p.processId()), signal);
        QVERIFY(p.waitForFinished(kProcessTimeoutMs));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 8);
        const QString outText = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(outText.contains(QStringLiteral("stopped on request")), qPrintable(outText));
        QVERIFY2(outText.contains(QStringLiteral(": ABORTED")), qPrintable(outText));
        QVERIFY2(!outText.contains(QStringLiteral("FAIL")), qPrintable(outText));
        QVERIFY2(!outText.contains(QStringLiteral("Y01  ")), "Y01 must not have run");
        checkLeftAsFound(sim.finalState());
    }

    void twoModulesSideBySide() {
        StateSim a(kLeftBehind);
        StateSim b(kLeftBehind + QStringList{"--rate-off", "1:10"});
        CHECK_STARTED(a);
        CHECK_STARTED(b);
        const Result r = runCli({"test", "--yes", "--json", "--channels", "1", "--port", a.device(),
                                 "--port", b.device()});
        QCOMPARE(r.exitCode, 1);
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        const QJsonObject first = QJsonDocument::fromJson(lines[0].toUtf8()).object();
        const QJsonObject second = QJsonDocument::fromJson(lines[1].toUtf8()).object();
        QCOMPARE(first.value(QStringLiteral("port")).toString(), a.device());
        QCOMPARE(first.value(QStringLiteral("pass")).toBool(), true);
        QCOMPARE(second.value(QStringLiteral("port")).toString(), b.device());
        QCOMPARE(channelOf(second, QStringLiteral("Y00")).value(QStringLiteral("failed_check")),
                 QJsonValue(QStringLiteral("rate")));
        checkLeftAsFound(a.finalState());
        checkLeftAsFound(b.finalState());
    }

    // Without a terminal to ask on and without --yes nothing is sent at all; a port that
    // cannot be used is exit 3.
    void refusals() {
        StateSim sim;
        CHECK_STARTED(sim);
        const Result r = runCli({"test", "--port", sim.device()});
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains(QStringLiteral("--yes")), qPrintable(r.err));
        QCOMPARE(runCli({"test", "--yes", "--channels", "1,9", "--port", sim.device()}).exitCode,
                 2);
        QCOMPARE(runCli({"test", "--yes", "--pulses", "5", "--port", sim.device()}).exitCode, 2);
        QCOMPARE(sim.finalState().value(QStringLiteral("requests")).toInt(), 0);
        QCOMPARE(runCli({"test", "--yes", "--port", "/nonexistent/tty"}).exitCode, 3);
    }

    // The report opens in headless Chromium, offline, and every channel's chart is drawn:
    // the measured curves' colours are on each canvas.
    void reportDrawsInBrowser() {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        QVERIFY2(!chromium.isEmpty(), "chromium is not installed (scripts/setup installs it)");
        Sim sim;
        CHECK_STARTED(sim);
        QTemporaryDir dir;
        const QString report = dir.filePath(QStringLiteral("report.html"));
        const Result r = runCli(
            {"test", "--yes", "--channels", "1,2", "--report", report, "--port", sim.device()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray page = f.readAll();
        // Offline: nothing is loaded from elsewhere.
        QVERIFY(!page.contains("src=") && !page.contains("<link"));
        // The test's own probe, added to a copy: counts each chart's pixels in the colours
        // of the measured remaining pulses (#1f77b4) and rate (#d62728).
        page.replace("</body>", R"(<script>
window.addEventListener('load', function () { setTimeout(function () {
  var out = [];
  document.querySelectorAll('.chart').forEach(function (div) {
    var cv = div.querySelector('canvas'), blue = 0, red = 0;
    if (cv) {
      var d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
      for (var i = 0; i < d.length; i += 4) {
        if (d[i + 3] < 200) continue;
        if (Math.abs(d[i] - 0x1f) < 6 && Math.abs(d[i + 1] - 0x77) < 6 && Math.abs(d[i + 2] - 0xb4) < 6) blue++;
        if (Math.abs(d[i] - 0xd6) < 6 && Math.abs(d[i + 1] - 0x27) < 6 && Math.abs(d[i + 2] - 0x28) < 6) red++;
      }
    }
    out.push(div.id + ':' + blue + ':' + red);
  });
  var p = document.createElement('pre'); p.id = 'probe'; p.textContent = 'PROBE ' + out.join(' ') + ' END';
  document.body.appendChild(p);
}, 300); });
</script></body>)");
        const QString probed = dir.filePath(QStringLiteral("probed.html"));
        QFile pf(probed);
        QVERIFY(pf.open(QIODevice::WriteOnly));
        pf.write(page);
        pf.close();
        QProcess c;
        c.start(chromium,
                {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + dir.filePath(QStringLiteral("profile")),
                 "--virtual-time-budget=5000", "--dump-dom",
                 QUrl::fromLocalFile(probed).toString()});
        QVERIFY(c.waitForFinished(kProcessTimeoutMs));
        const QString dom = QString::fromUtf8(c.readAllStandardOutput());
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("<pre id=\"probe\">PROBE (.*?) END</pre>"))
                .match(dom);
        QVERIFY2(m.hasMatch(), qPrintable(QString::fromUtf8(c.readAllStandardError()).right(2000)));
        const QStringList charts = m.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QCOMPARE(charts.size(), 2);
        for (const QString& chart : charts) {
            const QStringList parts = chart.split(QLatin1Char(':'));
            QCOMPARE(parts.size(), 3);
            QVERIFY2(parts[1].toInt() > 100 && parts[2].toInt() > 100, qPrintable(chart));
        }
    }
};

QTEST_GUILESS_MAIN(TstCliModuleTest)
#include "tst_cli_moduletest.moc"
