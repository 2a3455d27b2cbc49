// k3vm5td-bench: the program's own protocol classes on an event loop against a module on
// a serial device (the simulated one in scripts/bench), one JSON line per run.
//
//   k3vm5td-bench poll  --device DEV --interval MS --seconds S
//       PollCycle on a Qt::PreciseTimer at MS, as the main window drives it (without the
//       window): accepted samples per second, ticks per reply, CPU and memory.
//   k3vm5td-bench write --device DEV --count N
//       N confirmed 16-bit writes (WriteRegister), each timed from the request to the
//       confirmed result; the dialogs' fixed 50 ms pause is not part of it.

#include "benchutil.h"
#include "modbus/MODBUS_RTU.h"
#include "modbus/modulemap.h"
#include "modbus/pollcycle.h"
#include "serial/VKR_ComDrv.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QTimer>

#include <thread>

using namespace k3vm5td;
using namespace k3vm5td::bench;

namespace {

bool openModbusPort(TVKRCommDriver& drv, const std::string& device) {
    drv.setPortResolver([device](int) { return device; });
    drv.setComPort(pnCOM1);
    return module::openModuleLine(drv);
}

int runPoll(const std::string& device, int intervalMs, double seconds) {
    TVKRCommDriver drv;
    if (!openModbusPort(drv, device)) {
        std::fprintf(stderr, "k3vm5td-bench: cannot open %s\n", device.c_str());
        return 1;
    }
    ModbusRtu rtu(drv);
    PollState state;
    PollCycle cycle(rtu, state);
    const long rssStart = rssKiB();

    std::vector<double> acceptedAt; // seconds since the first accepted sample
    std::vector<double> ticksPerReply;
    Clock::time_point first;
    double cpuAtFirst = 0;
    QTimer timer1;
    timer1.setTimerType(Qt::PreciseTimer);
    timer1.setInterval(pollTickInterval(intervalMs));
    QObject::connect(&timer1, &QTimer::timeout, [&] {
        if (cycle.tick() != PollTick::Accepted)
            return;
        if (acceptedAt.empty()) {
            first = Clock::now();
            cpuAtFirst = cpuSeconds();
            acceptedAt.push_back(0);
            return; // the first sample only starts the clock
        }
        acceptedAt.push_back(secondsSince(first));
        ticksPerReply.push_back(state.WaitTicks);
        if (acceptedAt.back() >= seconds)
            QCoreApplication::quit();
    });
    // The run ends after the measuring time also when no sample (or no second one) comes:
    // below about 2.2 ms per tick the cycle gives up on every reply before it is complete.
    QTimer::singleShot(static_cast<int>(seconds * 1000) + 1000, [] { QCoreApplication::exit(3); });
    state.SendRequestPending = true;
    timer1.start();
    const bool timedOut = QCoreApplication::exec() != 0;
    timer1.stop();
    const double wall = acceptedAt.empty() ? 0 : secondsSince(first);
    const double cpu = cpuSeconds() - cpuAtFirst;
    drv.ClosePort();

    std::vector<double> periods;
    for (size_t i = 1; i < acceptedAt.size(); ++i)
        periods.push_back((acceptedAt[i] - acceptedAt[i - 1]) * 1000);
    // Samples that took a tick (or more) longer than the median: a reply that missed the
    // tick it would have been accepted on.
    const double typical = median(periods);
    const auto late = std::count_if(periods.begin(), periods.end(),
                                    [&](double v) { return v > typical + intervalMs / 2.0; });
    const double rate = acceptedAt.size() > 1 ? (acceptedAt.size() - 1) / acceptedAt.back() : 0;
    QJsonObject o{{"bench", "poll"},
                  {"interval_ms", intervalMs},
                  {"samples", std::max(0, static_cast<int>(acceptedAt.size()) - 1)},
                  {"seconds", acceptedAt.empty() ? 0 : acceptedAt.back()},
                  {"rate", rate},
                  {"period_ms_median", typical},
                  {"late_samples", static_cast<int>(late)},
                  {"wait_ticks_median", median(ticksPerReply)},
                  {"resends", cycle.resends()},
                  {"timed_out", timedOut},
                  {"cpu_per_wall", wall > 0 ? cpu / wall : 0},
                  {"rss_kib_start", static_cast<double>(rssStart)},
                  {"rss_kib_end", static_cast<double>(rssKiB())}};
    printJson(o);
    return 0;
}

int runWrite(const std::string& device, int count) {
    TVKRCommDriver drv;
    if (!openModbusPort(drv, device)) {
        std::fprintf(stderr, "k3vm5td-bench: cannot open %s\n", device.c_str());
        return 1;
    }
    ModbusRtu rtu(drv);
    int attempts = 0;
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        // Let the rest of the previous echo arrive and drop it, so that each write starts
        // on a quiet line as one from a dialog does.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        drv.PollInput();
        drv.discardInput();
        const auto t0 = Clock::now();
        // Start frequency of channel 1 (register 14), a plain 16-bit parameter.
        const WriteResult w = rtu.writeRegister(14, static_cast<std::uint16_t>(100 + i % 2));
        attempts += w.attempts;
        const bool ok = w.confirmed();
        ms.push_back(secondsSince(t0) * 1000);
        failed += ok ? 0 : 1;
    }
    drv.ClosePort();
    QJsonArray all;
    for (double v : ms)
        all.append(v);
    printJson(QJsonObject{{"bench", "write"},
                          {"count", count},
                          {"failed", failed},
                          {"attempts", attempts},
                          {"ms_median", median(ms)},
                          {"ms", all}});
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.addPositionalArgument("mode", "poll or write");
    p.addOption({"device", "serial device", "path"});
    p.addOption({"interval", "Timer1 interval in ms", "ms", "50"});
    p.addOption({"seconds", "measuring time after the first sample", "s", "5"});
    p.addOption({"count", "number of writes", "n", "20"});
    p.addHelpOption();
    p.process(app);
    const QStringList pos = p.positionalArguments();
    const std::string device = p.value("device").toStdString();
    if (pos.size() != 1 || device.empty()) {
        std::fprintf(stderr, "usage: k3vm5td-bench poll|write --device DEV [options]\n");
        return 2;
    }
    if (pos[0] == "poll")
        return runPoll(device, p.value("interval").toInt(), p.value("seconds").toDouble());
    if (pos[0] == "write")
        return runWrite(device, p.value("count").toInt());
    std::fprintf(stderr, "k3vm5td-bench: unknown mode %s\n", qPrintable(pos[0]));
    return 2;
}
