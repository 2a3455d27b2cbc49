// k3vm5td-bench-station: the test station's window, offscreen, with one slot per --port,
// every slot started as the operator starts it: a serial typed into the field that has the
// keyboard and Enter, one after another without waiting, so that the slots run side by
// side. One JSON line when every slot has its verdict: each slot's time from its Enter to
// its verdict (and the test's own time inside it), and the window process's CPU over the
// run, all threads and the window's own thread apart.
//
//   k3vm5td-bench-station --db sqlite:FILE --report-dir DIR [--channels 1,2] --port DEV...
//
// The test is `k3vm5td-cli test`'s defaults (every channel, one after another); --channels
// narrows it as the CLI's option does. Records go to --db, reports to --report-dir, as the
// station writes them. bench/station_time.py runs it against simulated modules.

#include "benchutil.h"

#include "app/fonts.h"
#include "cli/args.h"
#include "cli/testreport.h"
#include "dialogs/messagebox.h"
#include "records/reportname.h"
#include "records/storeurl.h"
#include "stationui/profile.h"
#include "stationui/slotwidget.h"
#include "stationui/stationwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>

using namespace k3vm5td;
using namespace k3vm5td::bench;
using namespace k3vm5td::stationui;

namespace {

constexpr int kTimeoutMs = 300000;

// Nothing should be asked (the run starts as with --yes, every serial is new); whatever is
// asked is answered yes and counted, so that the run says so.
class CountingSink final : public MessageSink {
public:
    int shown = 0;
    int asked = 0;
    void show(QWidget*, const QString&, const QString& text, MessageIcon, bool) override {
        ++shown;
        std::fprintf(stderr, "k3vm5td-bench-station: message: %s\n", qUtf8Printable(text));
    }
    bool ask(QWidget*, const QString&, const QString& text, MessageIcon) override {
        ++asked;
        std::fprintf(stderr, "k3vm5td-bench-station: question: %s (yes)\n", qUtf8Printable(text));
        return true;
    }
};

// CPU seconds of the calling thread alone.
double threadCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The report as the station's own program writes it (its main.cpp): the CLI's page, in a
// file named after the module and its outcome.
bool writeReport(const QString& dir, const records::Record& record, const station::ModuleTest& test,
                 const station::TestPlan& plan, QString& pathOrWhy) {
    QString path, why;
    if (!cli::writeModuleReport(dir, cli::ReportedModule{&test, record, {}}, plan, path, why)) {
        pathOrWhy = why;
        return false;
    }
    pathOrWhy = path;
    return true;
}

// What the operator's scanner does: the serial's characters and Enter, as key events into
// the widget that has the keyboard.
void scanInto(QWidget* field, const QString& serial) {
    for (const QChar ch : serial) {
        const int key = ch.toUpper().unicode(); // Qt's key codes for ASCII are its capitals
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(field, &release);
    }
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(field, &enter);
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(field, &up);
}

int fail(const QString& why) {
    std::fprintf(stderr, "k3vm5td-bench-station: %s\n", qUtf8Printable(why));
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"port", "a slot's port (once per slot)", "DEV"});
    parser.addOption({"db", "record store URL", "URL"});
    parser.addOption({"report-dir", "report folder", "DIR"});
    parser.addOption({"channels", "channels 1..8, comma-separated (default all)", "LIST"});
    parser.process(app);
    const QStringList ports = parser.values("port");
    if (ports.isEmpty() || ports.size() > kMaxSlots)
        return fail(QStringLiteral("give 1 to %1 --port").arg(kMaxSlots));
    installFontSubstitutions();

    auto ctx = std::make_shared<StationContext>();
    ctx->profile.plan = defaultPlan();
    if (parser.isSet("channels")) {
        ctx->profile.plan.channels.clear();
        for (const QString& part : parser.value("channels").split(QLatin1Char(','))) {
            const std::optional<int> c = cli::parseChannel(part.trimmed());
            if (!c)
                return fail(QStringLiteral("not a channel: '%1'").arg(part));
            ctx->profile.plan.channels.push_back(*c);
        }
    }
    ctx->profile.ports = ports;
    ctx->profile.reportDir = parser.value("report-dir");
    records::UrlProblem why = records::UrlProblem::None;
    const std::optional<QString> db =
        parser.isSet("db") ? std::optional<QString>(parser.value("db")) : std::nullopt;
    const std::optional<records::StoreUrl> store = records::chooseStore(db, why, nullptr);
    if (!store)
        return fail(QStringLiteral("not a record store URL"));
    ctx->store = *store;
    ctx->stationName = QStringLiteral("bench");
    ctx->toolVersion = QStringLiteral("bench");
    ctx->writeReport = writeReport;

    CountingSink messages;
    StationWindow window(ctx, messages, false); // as with --yes
    window.resize(1280, 800);
    window.show();
    const int count = window.slotCount();

    struct SlotTiming {
        Clock::time_point entered;
        double seconds = -1;     // Enter to the verdict shown
        double testSeconds = -1; // the module test's own time, inside it
        QString state;
        QString serial;
        bool started = false;
    };
    std::vector<SlotTiming> timing(static_cast<std::size_t>(count));
    int finished = 0;
    double cpu0 = 0, mainCpu0 = 0, cpuAll = 0, mainCpu = 0, wall = 0;
    Clock::time_point t0;

    for (int i = 0; i < count; ++i) {
        QObject::connect(&window.slot(i), &SlotWidget::runFinished, [&, i](const SlotRun& run) {
            SlotTiming& t = timing[static_cast<std::size_t>(i)];
            t.seconds = secondsSince(t.entered);
            t.testSeconds = run.test ? run.test->seconds : -1;
            t.state = window.slot(i).stateText();
            if (++finished == count) {
                wall = secondsSince(t0);
                cpuAll = cpuSeconds() - cpu0;
                mainCpu = threadCpuSeconds() - mainCpu0;
                // The window's refresh of today's records goes on; it is not measured.
                QTimer::singleShot(0, [] { QApplication::quit(); });
            }
        });
    }

    // Once the window is up and painted: the serials, one after another, each into the
    // field the keyboard went to after the one before.
    QTimer::singleShot(200, [&] {
        cpu0 = cpuSeconds();
        mainCpu0 = threadCpuSeconds();
        t0 = Clock::now();
        for (int k = 0; k < count; ++k) {
            QWidget* field = window.focusWidget();
            int slot = -1;
            for (int i = 0; i < count; ++i)
                if (field == window.slot(i).serialEdit())
                    slot = i;
            if (slot < 0 || timing[static_cast<std::size_t>(slot)].started) {
                std::fprintf(stderr, "k3vm5td-bench-station: the keyboard is not in a free "
                                     "slot's field\n");
                QApplication::exit(2);
                return;
            }
            SlotTiming& t = timing[static_cast<std::size_t>(slot)];
            t.serial = QStringLiteral("BENCH-%1").arg(slot + 1);
            t.entered = Clock::now();
            t.started = true;
            scanInto(field, t.serial);
            if (!window.slot(slot).running()) {
                std::fprintf(stderr, "k3vm5td-bench-station: slot %d did not start: %s\n", slot + 1,
                             qUtf8Printable(window.slot(slot).detailText()));
                QApplication::exit(2);
                return;
            }
        }
    });
    QTimer::singleShot(kTimeoutMs, [] { QApplication::exit(3); });
    const int rc = QApplication::exec();
    if (rc != 0) {
        for (int i = 0; i < count; ++i) {
            window.slot(i).runner().stop();
            window.slot(i).runner().wait();
        }
        return rc;
    }

    QJsonArray slotList;
    for (int i = 0; i < count; ++i) {
        const SlotTiming& t = timing[static_cast<std::size_t>(i)];
        QJsonObject o;
        o["slot"] = i + 1;
        o["port"] = ports[i];
        o["serial"] = t.serial;
        o["seconds"] = t.seconds;
        o["test_seconds"] = t.testSeconds;
        o["state"] = t.state;
        o["pass"] = window.slot(i).state() == SlotState::Pass;
        slotList.append(o);
    }
    QJsonObject out;
    out["slots"] = slotList;
    out["wall_s"] = wall;
    out["cpu_s"] = cpuAll;
    out["main_thread_cpu_s"] = mainCpu;
    out["cpu_share"] = wall > 0 ? cpuAll / wall : 0;
    out["main_thread_share"] = wall > 0 ? mainCpu / wall : 0;
    out["questions"] = messages.asked;
    out["messages"] = messages.shown;
    out["banner"] = window.bannerShown() ? window.bannerText() : QString();
    printJson(out);
    return 0;
}
