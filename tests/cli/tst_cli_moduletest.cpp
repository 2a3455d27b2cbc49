// k3vm5td-cli test against the simulated module: healthy channels pass one after another
// and together, each channel fault fails on its channel with its check named, Ctrl-C and
// every other way out leave the channels stopped and their parameters restored, several
// modules side by side, a noisy line, the report drawn in a real browser, and each
// module's record, read back through the records library.

#include "clitestkit.h"
#include "records/recordstore.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QtTest>

#include <algorithm>
#include <csignal>

#include <unistd.h>

using namespace clitest;
using namespace k3vm5td::records;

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

// Every record in the SQLite file at path, oldest first.
std::vector<Record> recordsIn(const QString& path) {
    StoreUrl url;
    url.path = path;
    StoreFailure why;
    auto store = RecordStore::open(url, why, RecordStore::Mode::Read);
    if (!store)
        return {};
    return store->list({}, why);
}

// The chart data block of a report page.
QJsonArray chartsIn(const QByteArray& page) {
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("<script type=\"application/json\" "
                                          "id=\"chart-data\">(.*?)</script>"),
                           QRegularExpression::DotMatchesEverythingOption)
            .match(QString::fromUtf8(page));
    return m.hasMatch() ? QJsonDocument::fromJson(m.captured(1).toUtf8()).array() : QJsonArray();
}

QByteArray fileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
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
        // Its record, in the default store without any record option: ABORTED, under the
        // port's name, with the channel that ran.
        const std::vector<Record> all = recordsIn(kRecordSandbox.defaultStore());
        // The newest under this port: a pseudo-terminal's name comes back in a later row.
        const auto rec = std::find_if(all.rbegin(), all.rend(),
                                      [&](const Record& r) { return r.port == sim.device(); });
        QVERIFY(rec != all.rend());
        QCOMPARE(rec->outcome, kAborted);
        QCOMPARE(rec->exitCode, 8);
        QVERIFY(!rec->hasSerial());
        QVERIFY(std::any_of(rec->checks.begin(), rec->checks.end(),
                            [](const CheckRow& c) { return c.channel == 0; }));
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
        // The record's options, checked before the port opens.
        for (const QStringList& record :
             {QStringList{"--serial", "A", "--serial", "B"}, QStringList{"--serial", "A\tB"},
              QStringList{"--db", "postgresql://u:secret@host/db"}})
            QCOMPARE(runCli(QStringList{"test", "--yes", "--port", sim.device()} + record).exitCode,
                     2);
        QCOMPARE(sim.finalState().value(QStringLiteral("requests")).toInt(), 0);
        QCOMPARE(runCli({"test", "--yes", "--port", "/nonexistent/tty"}).exitCode, 3);
    }

    // The report of two modules opens in headless Chromium, offline: its script draws every
    // channel's chart without an error (the page says so on its body), the measured curves'
    // colours are on each canvas, and the summary leads to each module.
    void reportDrawsInBrowser() {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        QVERIFY2(!chromium.isEmpty(), "chromium is not installed (scripts/setup installs it)");
        Sim sim, other;
        CHECK_STARTED(sim);
        CHECK_STARTED(other);
        QTemporaryDir dir;
        const QString report = dir.filePath(QStringLiteral("report.html"));
        const Result r =
            runCli({"test", "--yes", "--channels", "1", "--serial", "SN-<b>1</b>", "--serial",
                    "SN-2", "--report", report, "--port", sim.device(), "--port", other.device()});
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
        QVERIFY2(dom.contains(QStringLiteral("data-charts-drawn=\"2 of 2\"")),
                 qPrintable(dom.left(3000)));
        const QRegularExpressionMatch scriptError =
            QRegularExpression(QStringLiteral("data-script-error=\"[^\"]*\"")).match(dom);
        QVERIFY2(!scriptError.hasMatch(), qPrintable(scriptError.captured(0)));
        // The legends name the curves and hold no "--" for a value under no cursor.
        QVERIFY(dom.contains(QStringLiteral("remaining, model")) &&
                !dom.contains(QStringLiteral("class=\"u-value\"")));
        QVERIFY(dom.contains(QStringLiteral("href=\"#module-2\"")) &&
                dom.contains(QStringLiteral("id=\"module-2\"")));
        QVERIFY(dom.contains(QStringLiteral("SN-&lt;b&gt;1&lt;/b&gt;")) &&
                !dom.contains(QStringLiteral("SN-<b>")));
        const QStringList charts = m.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QCOMPARE(charts.size(), 2);
        for (const QString& chart : charts) {
            const QStringList parts = chart.split(QLatin1Char(':'));
            QCOMPARE(parts.size(), 3);
            QVERIFY2(parts[1].toInt() > 100 && parts[2].toInt() > 100, qPrintable(chart));
        }
    }

    // One module's run leaves one whole record: who, where, when with the station's offset,
    // the module, every check of every channel, and the JSON as printed. A serial with
    // quotes and a semicolon goes in as typed; without --serial the port names the record.
    void recordOfTheRun_data() {
        QTest::addColumn<QStringList>("who");
        QTest::addColumn<QString>("serial");
        QTest::newRow("serial with quotes and a semicolon")
            << QStringList{"--serial", "SN;\"7'\"", "--operator", "李明", "--station", "line-2"}
            << QStringLiteral("SN;\"7'\"");
        QTest::newRow("no serial") << QStringList{} << QString();
    }
    void recordOfTheRun() {
        QFETCH(QStringList, who);
        QFETCH(QString, serial);
        Sim sim;
        CHECK_STARTED(sim);
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("line.sqlite"));
        const Result r = runCli(QStringList{"test", "--yes", "--json", "--channels", "1,2", "--db",
                                            "sqlite:" + db, "--port", sim.device()} +
                                who);
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        const QJsonObject printed = lastJsonLine(r.out);
        // The keys flash and doctor share, and the who and when.
        QCOMPARE(printed.value(QStringLiteral("exit_code")).toInt(-1), 0);
        QCOMPARE(printed.value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(printed.value(QStringLiteral("outcome")).toString(), QStringLiteral("PASS"));
        QVERIFY(!printed.value(QStringLiteral("tool_version")).toString().isEmpty());
        QVERIFY2(QRegularExpression(
                     QStringLiteral("T\\d\\d:\\d\\d:\\d\\d\\.\\d{3}([+-]\\d\\d:\\d\\d|Z)$"))
                     .match(printed.value(QStringLiteral("started")).toString())
                     .hasMatch(),
                 qPrintable(printed.value(QStringLiteral("started")).toString()));
        QCOMPARE(printed.value(QStringLiteral("serial")),
                 serial.isEmpty() ? QJsonValue() : QJsonValue(serial));
        QCOMPARE(printed.value(QStringLiteral("record")).toObject().value(QStringLiteral("saved")),
                 QJsonValue(QStringLiteral("store")));

        const std::vector<Record> got = recordsIn(db);
        QCOMPARE(got.size(), std::size_t(1));
        const Record& rec = got[0];
        QCOMPARE(rec.kind, Kind::Test);
        QCOMPARE(rec.serial, serial);
        QCOMPARE(rec.port, sim.device());
        QCOMPARE(rec.moduleName(), serial.isEmpty() ? sim.device() : serial);
        QCOMPARE(rec.outcome, kPass);
        QCOMPARE(rec.exitCode, 0);
        QCOMPARE(rec.identity, std::optional<quint16>(18080));
        QCOMPARE(rec.firmware, QStringLiteral("1.50"));
        QCOMPARE(rec.id.toString(QUuid::WithoutBraces),
                 printed.value(QStringLiteral("record_id")).toString());
        QCOMPARE(rec.started.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc());
        QVERIFY(rec.ended > rec.started);
        if (!serial.isEmpty()) {
            QCOMPARE(rec.operatorName, QStringLiteral("李明"));
            QCOMPARE(rec.station, QStringLiteral("line-2"));
        }
        QCOMPARE(rec.parameters.value(QStringLiteral("pulses")).toInt(), 2000);
        // Every check the tool printed is a row of the record, with its unit and result.
        int printedChecks = 0;
        for (const QJsonValue& ch : printed.value(QStringLiteral("channels")).toArray()) {
            const QJsonObject c = ch.toObject();
            const int channel = c.value(QStringLiteral("channel")).toInt() - 1;
            for (const QJsonValue& cv : c.value(QStringLiteral("checks")).toArray()) {
                const QJsonObject check = cv.toObject();
                ++printedChecks;
                const auto row =
                    std::find_if(rec.checks.begin(), rec.checks.end(), [&](const CheckRow& x) {
                        return x.channel == channel &&
                               x.check == check.value(QStringLiteral("key")).toString();
                    });
                QVERIFY2(row != rec.checks.end(), qPrintable(QJsonDocument(check).toJson()));
                QCOMPARE(row->result, kCheckPass);
                QCOMPARE(row->unit, check.value(QStringLiteral("unit")).toString());
                QVERIFY(row->measured.has_value());
            }
        }
        QVERIFY(printedChecks >= 10);
        for (const char* key : {"rate", "time", "all_pulses"})
            QCOMPARE(
                std::count_if(rec.checks.begin(), rec.checks.end(),
                              [&](const CheckRow& x) { return x.check == QLatin1String(key); }),
                2);
        for (const char* key : {"firmware", "inputs", "restored"})
            QVERIFY2(std::any_of(rec.checks.begin(), rec.checks.end(),
                                 [&](const CheckRow& x) {
                                     return x.channel == kModuleLevel &&
                                            x.check == QLatin1String(key);
                                 }),
                     key);
        // The detail is what was printed, but for where the record went.
        QJsonObject detail = printed;
        detail.remove(QStringLiteral("record"));
        QCOMPARE(rec.detail, detail);
        // Nothing went into the default store.
        const std::vector<Record> elsewhere = recordsIn(kRecordSandbox.defaultStore());
        QVERIFY(std::none_of(elsewhere.begin(), elsewhere.end(),
                             [&](const Record& x) { return x.id == rec.id; }));
    }

    // A store that cannot be written: the verdict is still printed and says so, the JSON
    // still comes, and a test that passed exits 4; a failed test keeps its own code.
    void storeThatCannotBeWritten_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("sim");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("read-only file, passed")
            << QStringLiteral("read-only") << QStringList{} << 4;
        QTest::newRow("folder is a file, passed")
            << QStringLiteral("no folder") << QStringList{} << 4;
        QTest::newRow("folder is a file, failed")
            << QStringLiteral("no folder") << QStringList{"--rate-off", "1:-10"} << 1;
    }
    void storeThatCannotBeWritten() {
        QFETCH(QString, how);
        QFETCH(QStringList, sim);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        QString db;
        bool immutable = false;
        const auto undo = qScopeGuard([&] {
            if (immutable)
                QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), db});
        });
        if (how == QLatin1String("read-only")) {
            db = dir.filePath(QStringLiteral("ro.sqlite"));
            StoreUrl url;
            url.path = db;
            StoreFailure why;
            QVERIFY(RecordStore::open(url, why)); // an up-to-date store: opening writes nothing
            QVERIFY(QFile::setPermissions(db, QFileDevice::ReadOwner));
            // Root writes whatever the mode says: make the file immutable for it instead.
            if (::geteuid() == 0)
                immutable =
                    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), db}) == 0;
            QFile probe(db);
            if (probe.open(QIODevice::ReadWrite))
                QSKIP("no read-only file can be made here (root, and chattr +i failed)");
        } else {
            QFile file(dir.filePath(QStringLiteral("plain")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            db = dir.filePath(QStringLiteral("plain/records.sqlite"));
        }
        for (const bool json : {false, true}) {
            Sim module(sim);
            CHECK_STARTED(module);
            QStringList args{"test",  "--yes", "--channels",   "1",      "--serial",
                             "SN-RO", "--db",  "sqlite:" + db, "--port", module.device()};
            if (json)
                args << "--json";
            const Result r = runCli(args);
            QVERIFY2(r.exitCode == exitCode, qPrintable(r.out + r.err));
            if (json) {
                const QJsonObject o = lastJsonLine(r.out);
                QCOMPARE(
                    o.value(QStringLiteral("record")).toObject().value(QStringLiteral("saved")),
                    QJsonValue(QStringLiteral("not saved")));
                QVERIFY2(r.err.contains(QStringLiteral("RECORD NOT SAVED")), qPrintable(r.err));
            } else {
                QVERIFY2(QRegularExpression(QStringLiteral("serial SN-RO: (PASS|FAIL), firmware "
                                                           "1\\.50.*RECORD NOT SAVED: the record "
                                                           "store sqlite:"))
                             .match(r.out)
                             .hasMatch(),
                         qPrintable(r.out));
            }
        }
    }

    // --report-dir: one page per module, named after its serial, start and outcome; a name
    // that is taken gets "-2" and the file there is left as it was.
    void reportDirNeverOverwrites() {
        Sim a, b;
        CHECK_STARTED(a);
        CHECK_STARTED(b);
        QTemporaryDir dir;
        // Every name the run could take in the next minute, already there.
        const QDateTime now = QDateTime::currentDateTime();
        for (int s = 0; s < 60; ++s) {
            QFile f(
                dir.filePath(QStringLiteral("SN-A_%1_PASS.html")
                                 .arg(now.addSecs(s).toString(QStringLiteral("yyyyMMdd-HHmmss")))));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("kept");
        }
        const Result r =
            runCli({"test", "--yes", "--channels", "1", "--serial", "SN-A", "--serial", "SN-B",
                    "--report-dir", dir.path(), "--port", a.device(), "--port", b.device()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        const QStringList pages = QDir(dir.path()).entryList({"*.html"}, QDir::Files, QDir::Name);
        QCOMPARE(pages.size(), 62);
        const QStringList second =
            pages.filter(QRegularExpression(QStringLiteral("^SN-A_\\d{8}-\\d{6}_PASS-2\\.html$")));
        QCOMPARE(second.size(), 1);
        QCOMPARE(
            pages.filter(QRegularExpression(QStringLiteral("^SN-B_\\d{8}-\\d{6}_PASS\\.html$")))
                .size(),
            1);
        for (const QString& page : pages)
            if (page.startsWith(QLatin1String("SN-A")) && page != second.first())
                QCOMPARE(fileText(dir.filePath(page)), QByteArray("kept"));
        // Each page holds its own module only.
        const QByteArray own = fileText(dir.filePath(second.first()));
        QVERIFY(own.contains("SN-A") && !own.contains("SN-B"));
        QVERIFY2(r.err.contains(dir.filePath(second.first())), qPrintable(r.err));
    }

    // The rate curve of a healthy run shows no slowdown at the end and no rush at the start,
    // and the axes reach the whole expected run: checked in the page's own chart data.
    void reportCurvesTellTheTruth() {
        Sim sim;
        CHECK_STARTED(sim);
        QTemporaryDir dir;
        const QString report = dir.filePath(QStringLiteral("r.html"));
        const Result r = runCli(
            {"test", "--yes", "--channels", "1,2", "--report", report, "--port", sim.device()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        const QJsonArray charts = chartsIn(fileText(report));
        QCOMPARE(charts.size(), 2);
        for (const QJsonValue& v : charts) {
            const QJsonObject c = v.toObject();
            QVERIFY(c.value(QStringLiteral("x_max")).toDouble() >= 2.09 * 1.05);
            QVERIFY(c.value(QStringLiteral("pulses_max")).toDouble() >= 2000);
            QVERIFY(c.value(QStringLiteral("hz_max")).toDouble() >= 1000);
            const QJsonArray x = c.value(QStringLiteral("x")).toArray();
            const QJsonArray rate = c.value(QStringLiteral("rate")).toArray();
            QCOMPARE(rate.size(), x.size());
            QList<double> measured, after; // every rate; those after the ramp
            for (qsizetype i = 0; i < rate.size(); ++i)
                if (!rate[i].isNull()) {
                    measured << rate[i].toDouble();
                    // Past the ramp (0.2 s after a start within 0.1 s) and the half
                    // window of samples the rate is measured over.
                    if (x[i].toDouble() > 0.5)
                        after << rate[i].toDouble();
                }
            QVERIFY2(after.size() > 20, qPrintable(QString::number(after.size())));
            // At the target from the ramp's end to the last sample, within 5 %.
            for (double hz : after)
                QVERIFY2(std::abs(hz - 1000) <= 50, qPrintable(QJsonDocument(rate).toJson()));
            // The start is the ramp's, never above the target.
            QVERIFY2(measured.first() <= 1050, qPrintable(QString::number(measured.first())));
        }
    }
};

QTEST_GUILESS_MAIN(TstCliModuleTest)
#include "tst_cli_moduletest.moc"
