// The station window offscreen against simulated modules: a serial scanned with Enter tests
// its slot's module to 合格 and records it; a module fault gives 不合格 naming the channel;
// a module that goes away mid-test gives 通讯中断 and a LINE LOST record, kept in the local
// spool when the server cannot be reached; closing while slots run stops and restores the
// modules. Also the options and the profile as the engineer writes them.

#include "records/recordstore.h"
#include "stationui/profile.h"
#include "stationui/slotwidget.h"
#include "stationui/stationoptions.h"
#include "stationui/stationwindow.h"
#include "support/simprocess.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

using namespace k3vm5td;
using namespace k3vm5td::stationui;

namespace {

constexpr int kRunTimeoutMs = 60000;

// Parameters a technician left in channels 1 and 4 (Y00, Y03), which every run must put
// back: Y00 set pulses 1234, target 567 Hz, start 89 Hz, 321 ms; Y03 set pulses 4321.
const QStringList kLeftBehind{"--set", "0=1234", "--set", "2=567", "--set",
                              "4=89",  "--set",  "5=321", "--set", "30=4321"};

// A simulated module whose registers can be read after it ends.
class StateSim {
public:
    explicit StateSim(const QStringList& flags = {}) {
        m_state = m_dir.filePath(QStringLiteral("state.json"));
        m_started = m_sim.start(QStringList{"--state", m_state} + kLeftBehind + flags);
    }
    bool started() const { return m_started; }
    QString device() const { return m_sim.device(); }
    void stop() { m_sim.stop(); }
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
    bool m_started = false;
};

int reg(const QJsonObject& state, int r) {
    return state.value(QStringLiteral("registers")).toArray().at(r).toInt(-1);
}

// Every channel stopped and the parameters of kLeftBehind back where they were.
void checkLeftAsFound(const QJsonObject& state) {
    QVERIFY2(!state.isEmpty(), "no state from the simulator");
    QCOMPARE(reg(state, 90), 0);
    for (int c = 0; c < 8; ++c)
        QCOMPARE(reg(state, 10 * c + 6), 0);
    QCOMPARE(reg(state, 0), 1234);
    QCOMPARE(reg(state, 2), 567);
    QCOMPARE(reg(state, 4), 89);
    QCOMPARE(reg(state, 5), 321);
    QCOMPARE(reg(state, 30), 4321);
}

// A station on the given ports: channels Y00 and Y03, 1000 pulses each (about 1.1 s a run).
std::shared_ptr<StationContext> stationOn(const QStringList& ports, const records::StoreUrl& store,
                                          const QString& reportDir = {}) {
    auto ctx = std::make_shared<StationContext>();
    ctx->profile.plan = defaultPlan();
    ctx->profile.plan.channels = {0, 3};
    ctx->profile.plan.parameters.pulses = 1000;
    ctx->profile.ports = ports;
    ctx->profile.reportDir = reportDir;
    ctx->store = store;
    ctx->stationName = QStringLiteral("bench-1");
    ctx->toolVersion = QStringLiteral("test");
    // The report's page belongs to the command-line tool; here a file that names the module.
    ctx->writeReport = [](const QString& dir, const records::Record& r, const station::ModuleTest&,
                          const station::TestPlan&, QString& pathOrWhy) {
        pathOrWhy = QDir(dir).filePath(r.serial + QStringLiteral(".html"));
        QFile f(pathOrWhy);
        return f.open(QIODevice::WriteOnly) && f.write("<html></html>") > 0;
    };
    return ctx;
}

records::StoreUrl sqliteAt(const QString& path) {
    records::StoreUrl url;
    url.path = path;
    return url;
}

std::vector<records::Record> recordsIn(const records::StoreUrl& url) {
    records::StoreFailure why;
    const auto store = records::RecordStore::open(url, why, records::RecordStore::Mode::Read);
    if (!store)
        return {};
    return store->list({}, why);
}

// What the operator does: the serial into the field that has the keyboard, then Enter.
void scan(QWidget& window, const QString& serial) {
    QWidget* field = window.focusWidget();
    QVERIFY(field);
    QTest::keyClicks(field, serial);
    QTest::keyClick(field, Qt::Key_Return);
}

bool anyRunning(StationWindow& w) {
    for (int i = 0; i < w.slotCount(); ++i)
        if (w.slot(i).running())
            return true;
    return false;
}

} // namespace

class TstStationWindow : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_home;

private slots:
    void initTestCase() {
        // The local spool and the remembered profile go into a folder of the test's own.
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_home.filePath(QStringLiteral("config")).toUtf8());
        QVERIFY2(QFile::exists(SimProcess::binary()), "k3vm5td-sim not built");
    }

    // Two modules, one healthy and one whose Y03 ignores its run command, scanned one after
    // the other: the keyboard moves on, the first start asks once naming the ports, each
    // slot shows its verdict, each module has its record and report and is left as found.
    // The serial that passed asks before it is tested again.
    void scannedSerialsTestSideBySide() {
        StateSim good, bad({"--ignore-run", "4"});
        QVERIFY(good.started() && bad.started());
        QTemporaryDir dir;
        const records::StoreUrl store = sqliteAt(dir.filePath(QStringLiteral("records.sqlite")));
        const QString reports = dir.filePath(QStringLiteral("reports"));
        QVERIFY(QDir().mkpath(reports));
        RecordingMessageSink messages;
        messages.answer = true;
        StationWindow w(stationOn({good.device(), bad.device()}, store, reports), messages, true);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.focusWidget(), static_cast<QWidget*>(w.slot(0).serialEdit()));

        scan(w, QStringLiteral("SN-GOOD"));
        QCOMPARE(messages.asked.size(), std::size_t(1));
        QVERIFY(messages.asked[0].text.contains(good.device()));
        QVERIFY(messages.asked[0].text.contains(bad.device()));
        QVERIFY(w.slot(0).running());
        QCOMPARE(w.focusWidget(), static_cast<QWidget*>(w.slot(1).serialEdit()));
        scan(w, QStringLiteral("SN-BAD"));
        QCOMPARE(messages.asked.size(), std::size_t(1)); // asked once a session
        QVERIFY(w.slot(1).running());
        QCOMPARE(w.slot(1).stateText(), QStringLiteral("测试中"));

        QTRY_VERIFY_WITH_TIMEOUT(!anyRunning(w), kRunTimeoutMs);
        QCOMPARE(w.slot(0).stateText(), QStringLiteral("合格"));
        QCOMPARE(w.slot(1).stateText(), QStringLiteral("不合格"));
        QVERIFY2(w.slot(1).detailText().contains(QStringLiteral("Y03 未启动")),
                 qPrintable(w.slot(1).detailText()));
        QCOMPARE(w.slot(0).bars().mark(0), ChannelBars::Mark::Pass);
        QCOMPARE(w.slot(1).bars().mark(3), ChannelBars::Mark::Fail);
        QCOMPARE(w.slot(1).bars().mark(0), ChannelBars::Mark::Pass);
        QVERIFY(!w.bannerShown());

        const std::vector<records::Record> recs = recordsIn(store);
        QCOMPARE(recs.size(), std::size_t(2));
        for (const records::Record& r : recs) {
            QCOMPARE(r.station, QStringLiteral("bench-1"));
            QCOMPARE(r.outcome,
                     r.serial == QLatin1String("SN-GOOD") ? records::kPass : records::kFail);
            QCOMPARE(r.port, r.serial == QLatin1String("SN-GOOD") ? good.device() : bad.device());
            QCOMPARE(r.firmware, QStringLiteral("1.50"));
            QVERIFY(std::any_of(r.checks.begin(), r.checks.end(), [&](const records::CheckRow& c) {
                return c.channel == 3 && c.check == QLatin1String("start") &&
                       c.result == (r.outcome == records::kPass ? records::kCheckPass
                                                                : records::kCheckFail);
            }));
        }
        QCOMPARE(QDir(reports).entryList({"*.html"}, QDir::Files),
                 (QStringList{"SN-BAD.html", "SN-GOOD.html"}));
        QTRY_COMPARE_WITH_TIMEOUT(w.recentRows(), 2, 10000);
        QVERIFY2(w.todayText().contains(QStringLiteral("合格 1 个")), qPrintable(w.todayText()));
        QVERIFY2(w.todayText().contains(QStringLiteral("一次合格率 50.0%")),
                 qPrintable(w.todayText()));

        // The serial that passed today: asked first, and "否" starts nothing.
        messages.answer = false;
        w.slot(0).serialEdit()->setFocus();
        scan(w, QStringLiteral("SN-GOOD"));
        QCOMPARE(messages.asked.size(), std::size_t(2));
        QVERIFY(messages.asked[1].text.contains(QStringLiteral("SN-GOOD")));
        QVERIFY(!w.slot(0).running());
        QCOMPARE(w.slot(0).stateText(), QStringLiteral("合格"));

        checkLeftAsFound(good.finalState());
        checkLeftAsFound(bad.finalState());
    }

    // A module that goes away mid-test shows 通讯中断 while the other slot goes on to its
    // verdict; with the server unreachable, the records wait in the local spool and a red
    // banner says so.
    void moduleGoneAndStoreDown() {
        StateSim gone, other;
        QVERIFY(gone.started() && other.started());
        records::UrlProblem why;
        const std::optional<records::StoreUrl> server =
            records::parseStoreUrl(QStringLiteral("postgresql://nobody@127.0.0.1:1/records"), why);
        QVERIFY(server);
        RecordingMessageSink messages;
        messages.answer = true;
        StationWindow w(stationOn({gone.device(), other.device()}, *server), messages, false);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        scan(w, QStringLiteral("SN-GONE"));
        scan(w, QStringLiteral("SN-OTHER"));
        QVERIFY(messages.asked.empty()); // --yes: no question
        QTRY_VERIFY_WITH_TIMEOUT(w.slot(0).detailText().contains(QStringLiteral("Y00")), 10000);
        QTest::qWait(300);
        gone.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!anyRunning(w), kRunTimeoutMs);
        QCOMPARE(w.slot(0).stateText(), QStringLiteral("通讯中断"));
        QCOMPARE(w.slot(1).stateText(), QStringLiteral("合格"));
        QVERIFY(w.bannerShown());
        QVERIFY2(w.bannerText().contains(QStringLiteral("暂存在本机")), qPrintable(w.bannerText()));

        records::StoreFailure failure;
        const auto spool = records::RecordStore::open(records::defaultStore(), failure);
        QVERIFY(spool);
        const std::vector<records::Pending> waiting = spool->unsent(failure);
        QStringList outcomes;
        for (const records::Pending& p : waiting)
            outcomes << p.record.serial + QLatin1Char('=') + p.record.outcome;
        QVERIFY2(outcomes.contains(QStringLiteral("SN-GONE=LINE LOST")),
                 qPrintable(outcomes.join(' ')));
        QVERIFY2(outcomes.contains(QStringLiteral("SN-OTHER=PASS")),
                 qPrintable(outcomes.join(' ')));
        checkLeftAsFound(other.finalState());
    }

    // Closing while a slot runs asks; on 是 the slot stops its channels and restores the
    // module before the window closes, and the run is recorded.
    void closingWhileRunningRestores() {
        StateSim sim;
        QVERIFY(sim.started());
        QTemporaryDir dir;
        const records::StoreUrl store = sqliteAt(dir.filePath(QStringLiteral("records.sqlite")));
        RecordingMessageSink messages;
        messages.answer = true;
        StationWindow w(stationOn({sim.device()}, store), messages, false);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        scan(w, QStringLiteral("SN-CLOSE"));
        QTRY_VERIFY_WITH_TIMEOUT(w.slot(0).detailText().contains(QStringLiteral("Y00")), 10000);
        QTest::qWait(300); // inside the 1.1 s run
        w.close();
        QCOMPARE(messages.asked.size(), std::size_t(1));
        QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), kRunTimeoutMs);
        // A stop is an abort, never a pass nor the cut channel's fault, and always a record.
        QVERIFY2(w.slot(0).stateText() == QStringLiteral("已中止"),
                 qPrintable(w.slot(0).stateText() + ": " + w.slot(0).detailText()));
        const std::vector<records::Record> recs = recordsIn(store);
        QCOMPARE(recs.size(), std::size_t(1));
        QCOMPARE(recs[0].outcome, records::kAborted);
        checkLeftAsFound(sim.finalState());
    }

    void options_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::newRow("quick start") << QStringList{"--port", "/dev/ttyUSB0",         "--port=COM2",
                                                    "--db",   "sqlite:/tmp/r.sqlite", "--yes"}
                                     << QString();
        QTest::newRow("toolkit's own")
            << QStringList{"-platform", "offscreen", "--style=fusion"} << QString();
        QTest::newRow("unknown") << QStringList{"--prot", "x"} << "unknown option '--prot'";
        QTest::newRow("argument") << QStringList{"COM3"} << "unexpected argument 'COM3'";
        QTest::newRow("no value") << QStringList{"--port"} << "--port needs a value";
        QTest::newRow("twice") << QStringList{"--profile", "a", "--profile", "b"}
                               << "--profile given more than once";
        QTest::newRow("nine slots") << QStringList{"--port", "1", "--port", "2", "--port", "3",
                                                   "--port", "4", "--port", "5", "--port", "6",
                                                   "--port", "7", "--port", "8", "--port", "9"}
                                    << "--port given 9 times; a station has 1 to 8 slots";
    }
    void options() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const StationOptions o = parseStationOptions(args);
        QCOMPARE(o.error, error);
    }

    // A profile as the engineer writes it, and the mistakes it refuses before any window.
    void profile_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error"); // a part of the reason; empty: accepted
        QTest::newRow("whole") << "[station]\nname=Line 3 A\n[test]\nchannels=1,Y02,4-5\n"
                                  "pulses=3000\nfrequency=2000\ntolerance=1.5\ntogether=true\n"
                                  "expect_firmware=1.50\nexpect_inputs=0x05\n[slots]\n1=COM3\n"
                                  "2=/dev/ttyS7\n"
                               << QString();
        QTest::newRow("channel twice") << "[test]\nchannels=1,Y00\n"
                                       << "names Y00 twice";
        QTest::newRow("pulses") << "[test]\npulses=0\n"
                                << "pulses takes 1 to 10000000";
        QTest::newRow("too short") << "[test]\npulses=20\n"
                                   << "give more pulses";
        QTest::newRow("tolerance") << "[test]\ntolerance=80\n"
                                   << "tolerance takes 0.1 to 50";
        QTest::newRow("firmware") << "[test]\nexpect_firmware=1.5\n"
                                  << "X.YY";
        QTest::newRow("slot 9") << "[slots]\n9=COM3\n"
                                << "slots 1 to 8";
        QTest::newRow("no image") << "[flash]\nimage=missing.bin\n"
                                  << "cannot be read";
    }
    void profile() {
        QFETCH(QString, text);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("station.ini"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
        f.close();
        StationProfile p;
        QString why;
        const bool ok = loadProfile(path, p, why);
        if (!error.isEmpty()) {
            QVERIFY2(!ok && why.contains(error), qPrintable(why));
            return;
        }
        QVERIFY2(ok, qPrintable(why));
        QCOMPARE(p.station, QStringLiteral("Line 3 A"));
        QCOMPARE(p.plan.channels, (std::vector<int>{0, 2, 3, 4}));
        QCOMPARE(p.plan.parameters.pulses, 3000);
        QCOMPARE(p.plan.parameters.frequency, 2000);
        QCOMPARE(p.plan.parameters.startFrequency, station::kTestStartFrequency);
        QCOMPARE(p.plan.tolerance, 0.015);
        QVERIFY(p.plan.together);
        QCOMPARE(p.plan.expectFirmware, std::optional<std::uint16_t>(150));
        QCOMPARE(p.plan.expectInputs, std::optional<std::uint8_t>(5));
        QCOMPARE(p.ports, (QStringList{"COM3", "/dev/ttyS7"}));
        // --port replaces the profile's slots; a port given to two slots is refused.
        QFile port(dir.filePath(QStringLiteral("ttyX")));
        QVERIFY(port.open(QIODevice::WriteOnly));
        StationOptions o;
        o.ports = QStringList{port.fileName(), dir.path() + QStringLiteral("/./ttyX")};
        QVERIFY(!applyOptions(o, p, why));
        QVERIFY2(why.contains(QStringLiteral("two slots")), qPrintable(why));
    }
};

QTEST_MAIN(TstStationWindow)
#include "tst_stationwindow.moc"
