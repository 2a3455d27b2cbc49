// k3vm5td-bench-gui: the program's windows, offscreen, against a module on a serial
// device (the simulated one in scripts/bench); one JSON line per run. COM1 is the device:
// the caller sets K3VM5TD_COM1.
//
//   k3vm5td-bench-gui flash --image 0|1
//       The firmware window: start button to "上载完成！" (and to the end of the update,
//       after its closing pause).

#include "Firmware.h"
#include "benchutil.h"
#include "messagebox.h"
#include "updateattempt.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

using namespace k3vm5td;
using namespace k3vm5td::bench;

namespace {

int runFlash(int image) {
    RecordingMessageSink messages;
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
    QObject::connect(form.Updater, &UpdateAttempt::statusChanged, [&](const QString& text) {
        if (text == QStringLiteral("上载完成！"))
            statusAt = secondsSince(t0);
    });
    QObject::connect(form.Updater, &UpdateAttempt::attemptFailed, [&](int) { ++failedAttempts; });
    QObject::connect(form.Updater, &UpdateAttempt::finished, [&](bool good) {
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

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.addPositionalArgument("mode", "flash");
    p.addOption({"image", "image selector index", "n", "0"});
    p.addHelpOption();
    p.process(app);
    const QStringList pos = p.positionalArguments();
    if (pos.size() == 1 && pos[0] == "modes") {
        std::printf("flash\n");
        return 0;
    }
    if (pos.size() == 1 && pos[0] == "flash")
        return runFlash(p.value("image").toInt());
    std::fprintf(stderr, "usage: k3vm5td-bench-gui flash [--image N]\n");
    return 2;
}
