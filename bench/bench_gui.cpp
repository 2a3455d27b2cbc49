// k3vm5td-bench-gui: the program's windows, offscreen, against a module on a serial
// device (the simulated one in scripts/bench); one JSON line per run. COM1 is the device:
// the caller sets K3VM5TD_COM1.
//
//   k3vm5td-bench-gui flash --image 0|1
//       The firmware window: start button to "上载完成！" (and to the end of the update,
//       after its closing pause).
//   k3vm5td-bench-gui poll --interval MS --seconds S [--samples N] [--rss-every S]
//       The main window connected to COM1 with the sampling interval MS (as stored in the
//       settings): accepted samples per second as Edit4 counts them, CPU and memory.
//   k3vm5td-bench-gui startup
//       Process start (K3VM5TD_BENCH_T0_NS, CLOCK_MONOTONIC, set by the caller just before
//       it starts this program) to the end of the main window's first paint.
//   k3vm5td-bench-gui repaint --count N
//       One full repaint of the channel grid, N times.
//   k3vm5td-bench-gui modes
//       The modes this build has.

#include "benchutil.h"
#include "dialogs/messagebox.h"
#include "firmware/Firmware.h"
#include "firmware/firmwareupdate.h"

#include "app/Main.h"
#include "app/Program.h"
#include "app/StringGrid.h"
#include "app/fonts.h"
#include "app/settingsstore.h"

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <map>

using namespace k3vm5td;
using namespace k3vm5td::bench;

namespace {

int runFlash(int image) {
    RecordingMessageSink messages;
    messages.answer = true; // the placeholder question, if any: yes, into the simulator
    TFirmwareFrm form(messages);
    form.show();
    form.Serial_Port->setCurrentIndex(0);
    form.ComboBox1->setCurrentIndex(image);
    QApplication::processEvents();

    const long rssStart = rssKiB();
    double statusAt = -1;
    double doneAt = -1;
    bool ok = false;
    int failedAttempts = 0;
    Clock::time_point t0;
    QObject::connect(form.Updater, &FirmwareUpdate::stageChanged, [&](const UpdateStage& stage) {
        if (stage.kind == UpdateStage::Done)
            statusAt = secondsSince(t0);
    });
    QObject::connect(form.Updater, &FirmwareUpdate::attemptFailed, [&](int) { ++failedAttempts; });
    QObject::connect(form.Updater, &FirmwareUpdate::finished, [&](bool good) {
        ok = good;
        // Once the message loop runs again the window can show the final state.
        QTimer::singleShot(0, [&] {
            doneAt = secondsSince(t0);
            QApplication::quit();
        });
    });
    QTimer::singleShot(60000, [] { QApplication::exit(2); });
    const double cpu0 = cpuSeconds();
    QTimer::singleShot(0, [&] {
        t0 = Clock::now();
        form.BitBtn1->click();
    });
    const int rc = QApplication::exec();
    const double cpu = cpuSeconds() - cpu0;
    printJson(QJsonObject{{"bench", "flash_gui"},
                          {"image", image},
                          {"ok", ok && rc == 0},
                          {"failed_attempts", failedAttempts},
                          {"status_s", statusAt},
                          {"seconds", doneAt},
                          {"cpu_per_wall", doneAt > 0 ? cpu / doneAt : 0},
                          {"rss_kib_start", static_cast<double>(rssStart)},
                          {"rss_kib_end", static_cast<double>(rssKiB())},
                          {"messages", static_cast<int>(messages.shown.size())}});
    return ok && rc == 0 ? 0 : 1;
}

// The two settings in memory, so that a run neither reads nor changes the user's.
struct MemoryStore final : SettingsStore {
    std::map<std::string, std::string> values;
    bool keyExists() override { return true; }
    bool openKey() override { return true; }
    bool createKey() override { return true; }
    bool readString(const std::string& name, std::string& value) override {
        const auto it = values.find(name);
        value = it == values.end() ? std::string() : it->second;
        return true;
    }
    bool writeString(const std::string& name, const std::string& value) override {
        values[name] = value;
        return true;
    }
    void closeKey() override {}
};

// Counts paint events by widget class while it is installed on the application.
class PaintCounter : public QObject {
public:
    std::map<QString, int> counts;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++counts[QString::fromLatin1(watched->metaObject()->className())];
        return QObject::eventFilter(watched, event);
    }
};

int runPoll(int intervalMs, double seconds, int maxSamples, double rssEvery) {
    RecordingMessageSink messages;
    MemoryStore store;
    store.values = {{"Port", "0"}, {"Spacing", std::to_string(intervalMs)}};
    Program program(messages, store);
    program.showMainForm();
    QApplication::processEvents();
    TMainForm& form = *program.MainForm;

    std::vector<double> acceptedAt;
    QJsonArray rssSeries;
    Clock::time_point first;
    double cpuAtFirst = 0;
    long rssAtFirst = 0;
    QTimer rssTimer;
    QObject::connect(&rssTimer, &QTimer::timeout, [&] {
        rssSeries.append(QJsonArray{secondsSince(first), static_cast<double>(rssKiB())});
    });
    // Edit4 shows SampleCount after every accepted reply.
    QObject::connect(form.Edit4, &QLineEdit::textChanged, [&] {
        if (acceptedAt.empty()) {
            first = Clock::now();
            cpuAtFirst = cpuSeconds();
            rssAtFirst = rssKiB();
            acceptedAt.push_back(0);
            if (rssEvery > 0)
                rssTimer.start(static_cast<int>(rssEvery * 1000));
            return;
        }
        acceptedAt.push_back(secondsSince(first));
        if (acceptedAt.back() >= seconds ||
            (maxSamples > 0 && static_cast<int>(acceptedAt.size()) > maxSamples))
            QApplication::quit();
    });
    QTimer::singleShot(static_cast<int>(seconds * 1000) + 1000, [] { QApplication::exit(3); });
    PaintCounter paints;
    qApp->installEventFilter(&paints);
    form.SpeedButton1->click();
    const bool timedOut = QApplication::exec() != 0;
    const double wall = acceptedAt.empty() ? 0 : secondsSince(first);
    const double cpu = cpuSeconds() - cpuAtFirst;
    rssTimer.stop();
    qApp->removeEventFilter(&paints);
    QJsonObject paintCounts;
    for (const auto& [cls, n] : paints.counts)
        paintCounts[cls] = n;
    const int samples = std::max(0, static_cast<int>(acceptedAt.size()) - 1);
    printJson(QJsonObject{{"bench", "poll_gui"},
                          {"interval_ms", intervalMs},
                          {"connected", form.SpeedButton1->isChecked()},
                          {"samples", samples},
                          {"seconds", acceptedAt.empty() ? 0 : acceptedAt.back()},
                          {"rate", samples > 0 ? samples / acceptedAt.back() : 0},
                          {"timed_out", timedOut},
                          {"cpu_per_wall", wall > 0 ? cpu / wall : 0},
                          {"rss_kib_start", static_cast<double>(rssAtFirst)},
                          {"rss_kib_end", static_cast<double>(rssKiB())},
                          {"rss_series", rssSeries},
                          {"paints", paintCounts},
                          {"messages", static_cast<int>(messages.shown.size())}});
    if (form.SpeedButton1->isChecked())
        form.SpeedButton1->click();
    return 0;
}

// Ends the run at the end of the main window's first paint.
class FirstPaint : public QObject {
public:
    std::function<void()> onPainted;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && onPainted) {
            // The paint runs after this filter; the zero timer fires once it is done.
            QTimer::singleShot(0, onPainted);
            onPainted = nullptr;
        }
        return QObject::eventFilter(watched, event);
    }
};

int runStartup(Clock::time_point processStart, Clock::time_point appReady) {
    auto msSince = [&](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - processStart).count();
    };
    installFontSubstitutions();
    RecordingMessageSink messages;
    MemoryStore store;
    Program program(messages, store);
    const Clock::time_point created = Clock::now();
    FirstPaint filter;
    double ms = -1;
    filter.onPainted = [&] {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - processStart).count();
        // Resident memory once the window stands, after the start-up work settles.
        QTimer::singleShot(500, [] { QApplication::quit(); });
    };
    program.MainForm->installEventFilter(&filter);
    program.showMainForm();
    QTimer::singleShot(30000, [] { QApplication::exit(3); });
    const int rc = QApplication::exec();
    printJson(QJsonObject{{"bench", "startup"},
                          {"ms", ms},
                          {"app_ms", msSince(appReady)},
                          {"windows_ms", msSince(created)},
                          {"rss_kib", static_cast<double>(rssKiB())}});
    return rc == 0 ? 0 : 1;
}

int runRepaint(int count) {
    installFontSubstitutions();
    RecordingMessageSink messages;
    MemoryStore store;
    Program program(messages, store);
    program.showMainForm();
    // Every cell with something to draw: numbers of several digits, inputs and run bits.
    auto& image = program.state.RegisterImage;
    for (int i = 0; i < 100; ++i)
        image[static_cast<size_t>(i)] = static_cast<std::uint16_t>(1000 + 37 * i);
    image[90] = 0x55;
    image[91] = 0xAA;
    QApplication::processEvents();
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        program.MainForm->StringGrid1->repaint();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    printJson(QJsonObject{{"bench", "repaint"}, {"count", count}, {"ms_median", median(ms)}});
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    const Clock::time_point processStart = [] {
        // The caller's CLOCK_MONOTONIC reading just before it started this process.
        const QByteArray t0 = qgetenv("K3VM5TD_BENCH_T0_NS");
        if (t0.isEmpty())
            return Clock::now();
        return Clock::time_point(std::chrono::nanoseconds(t0.toLongLong()));
    }();
    QApplication app(argc, argv);
    const Clock::time_point appReady = Clock::now();
    QCommandLineParser p;
    p.addPositionalArgument("mode", "flash");
    p.addOption({"image", "image selector index", "n", "0"});
    p.addOption({"interval", "sampling interval in ms", "ms", "50"});
    p.addOption({"seconds", "measuring time after the first sample", "s", "5"});
    p.addOption({"samples", "stop after this many samples (0: no limit)", "n", "0"});
    p.addOption({"rss-every", "sample the resident memory every S seconds", "s", "0"});
    p.addOption({"count", "repaints", "n", "200"});
    p.addHelpOption();
    p.process(app);
    const QStringList pos = p.positionalArguments();
    const QString mode = pos.size() == 1 ? pos[0] : QString();
    if (mode == "modes") {
        std::printf("flash poll startup repaint\n");
        return 0;
    }
    if (mode == "flash")
        return runFlash(p.value("image").toInt());
    if (mode == "poll")
        return runPoll(p.value("interval").toInt(), p.value("seconds").toDouble(),
                       p.value("samples").toInt(), p.value("rss-every").toDouble());
    if (mode == "startup")
        return runStartup(processStart, appReady);
    if (mode == "repaint")
        return runRepaint(p.value("count").toInt());
    std::fprintf(stderr, "usage: k3vm5td-bench-gui modes|flash|poll|startup|repaint [options]\n");
    return 2;
}
