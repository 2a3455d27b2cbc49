#include "cli/cli.h"

#include "cli/args.h"
#include "cli/clikit.h"
#include "cli/comports.h"
#include "cli/doctor.h"
#include "cli/flash.h"
#include "cli/poll.h"
#include "cli/sample.h"
#include "firmware/firmwareimages.h"
#include "firmware/imagefile.h"
#include "modbus/MODBUS_RTU.h"
#include "modbus/arrivalpoll.h"
#include "modbus/modulemap.h"
#include "modbus/pausedwrite.h"
#include "modbus/pollcycle.h"
#include "serial/VKR_ComDrv.h"
#include "serial/portmap.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

namespace k3vm5td::cli {

namespace {

using namespace std::chrono_literals;

constexpr int kWritableRegisters = module::kRegisters; // 0..99

// The help names the ports of the platform it runs on.
#ifdef _WIN32
const QString kPortExample = QStringLiteral("COM12");
const QString kPortHelp =
    QStringLiteral("  --port DEVICE   the serial port to use, by its Windows name (e.g. COM12)\n"
                   "  --com N         COM1..COM8: the system's own, or where the port map file\n"
                   "                  %APPDATA%\\k3vm5td\\ports.conf leads them; default COM1\n");
#else
const QString kPortExample = QStringLiteral("/dev/ttyUSB0");
const QString kPortHelp = QStringLiteral(
    "  --port DEVICE   the serial device to use (any path, e.g. /dev/ttyUSB0)\n"
    "  --com N         COM1..COM8 as the program maps them (see 'ports'); default COM1\n");
#endif
const QString kCommonHelp =
    kPortHelp +
    QStringLiteral(
        "  --trace FILE    write every byte sent and received to FILE, one frame per line:\n"
        "                  the time in microseconds, the port, the direction (TX/RX), the bytes\n"
        "  -h, --help      show this help\n");

// Which channel number is which output, for every help text that takes or shows one.
const QString kChannelNames =
    QStringLiteral("Channels are numbered 1..8 or named Y00..Y07 as in the window: 1 is Y00, 2 is "
                   "Y01, ... 8 is Y07.");

int cmdInfo(Context& ctx);
int cmdRead(Context& ctx);
int cmdWrite16(Context& ctx);
int cmdWrite32(Context& ctx);
int cmdRun(Context& ctx);
int cmdPorts(Context& ctx);

// Which ports a command talks to, read from --port and --com before it runs.
enum class Ports {
    None, // it opens no port
    One,
    Many, // --port may be given several times
    Own,  // it reads its port options itself (doctor: none means every port present)
};

struct Command {
    QString name;
    QString synopsis;
    QString description;
    QList<OptionSpec> options;
    QString optionHelp;
    Ports ports;
    int (*run)(Context&);
};

QList<OptionSpec> portOptions(bool manyPorts = false) {
    return {{QStringLiteral("port"), true, manyPorts},
            {QStringLiteral("com"), true, false},
            {QStringLiteral("trace"), true, false}};
}

QList<Command> commands() {
    QList<Command> list;
    list.append(
        {QStringLiteral("info"), QStringLiteral("info [--json]"),
         QStringLiteral("Polls the module once and prints whether its identity code "
                        "is right and its firmware version."),
         portOptions() + QList<OptionSpec>{{QStringLiteral("json"), false, false}},
         QStringLiteral("  --json          print one JSON object, also when the module fails\n") +
             kCommonHelp,
         Ports::One, cmdInfo});
    list.append(
        {QStringLiteral("read"),
         QStringLiteral("read [--samples N] [--interval MS] [--json | --csv] [--max-resends N]"),
         QStringLiteral("Polls registers 0..%1 and prints every accepted sample. The next "
                        "request goes out as soon as a reply is in,\nor --interval after the "
                        "previous request when that is later.\nAt the end, or on Ctrl-C, a "
                        "summary line goes to standard error.\nThe channels appear as Y00..Y07 "
                        "(in --json and --csv also numbered 1..8: 1 is Y00, ... 8 is Y07).")
             .arg(module::kRegisters - 1),
         portOptions() + QList<OptionSpec>{{QStringLiteral("samples"), true, false},
                                           {QStringLiteral("interval"), true, false},
                                           {QStringLiteral("json"), false, false},
                                           {QStringLiteral("csv"), false, false},
                                           {QStringLiteral("max-resends"), true, false}},
         QStringLiteral(
             "  --samples N     stop after N accepted samples (default 0: until Ctrl-C)\n"
             "  --interval MS   the least time from one request to the next, 1..%1 ms\n"
             "                  (default %2)\n"
             "  --json          one JSON object per sample and line\n"
             "  --csv           one CSV row per sample, after a header row\n"
             "  --max-resends N give up after N time-outs in a row without a sample\n"
             "                  (default %3; 0 gives up at the first)\n")
                 .arg(kMaxInterval)
                 .arg(kDefaultInterval)
                 .arg(kDefaultMaxResends) +
             kCommonHelp,
         Ports::One, cmdRead});
    list.append({QStringLiteral("write"), QStringLiteral("write REG VALUE"),
                 QStringLiteral("Writes a 16-bit VALUE (0..65535) to register REG (0..%1), "
                                "confirmed by the module's echo, up to six attempts.\nLike "
                                "write32 and run, it first reads the module once and writes only "
                                "to a K3VM-5TD.\nNumbers are decimal or hexadecimal after 0x "
                                "(write 14 0x10). Registers 10c..10c+9 belong to\nchannel c+1: "
                                "0..9 to channel 1 (Y00), 10..19 to channel 2 (Y01), ... 70..79 "
                                "to channel 8 (Y07).")
                     .arg(kWritableRegisters - 1),
                 portOptions(), kCommonHelp, Ports::One, cmdWrite16});
    list.append({QStringLiteral("write32"), QStringLiteral("write32 REG VALUE"),
                 QStringLiteral("Writes a signed 32-bit VALUE (-2147483648..2147483647) to "
                                "registers REG and REG+1 (REG 0..%1), low word first; the high "
                                "word only once the low word was confirmed.\nNumbers are "
                                "decimal or hexadecimal after 0x. Registers 10c..10c+9 belong to "
                                "channel c+1 (Y0c).")
                     .arg(kWritableRegisters - 2),
                 portOptions(), kCommonHelp, Ports::One, cmdWrite32});
    list.append({QStringLiteral("run"), QStringLiteral("run CH on|off"),
                 QStringLiteral("Starts (on) or stops (off) channel CH: writes 1 or 0 to its run "
                                "command register (10c+6 for\nchannel c+1). CH is 1..8 or "
                                "Y00..Y07: 1 is Y00, 2 is Y01, ... 8 is Y07, so 'run 3 on' and "
                                "'run Y02 on'\nstart the same output."),
                 portOptions(), kCommonHelp, Ports::One, cmdRun});
    list.append(
        {QStringLiteral("flash"),
         QStringLiteral("flash (--image 500k|250k [--allow-placeholder] | FILE [--force]) "
                        "[--verify] [--json]"),
         QStringLiteral(
             "Replaces the module's firmware through the controller's ROM bootloader, as the "
             "firmware window does\n(115200 8E1, DTR/RTS reset, three attempts, watchdog). "
             "Several --port options flash several\nmodules at once. Each port gets one result "
             "line on standard output, failed ones too, with the\nreason; progress goes to "
             "standard error. The exit code is that of the worst port: 3 when any port\ncould "
             "not be opened or vanished, else 1 when any update failed or did not verify, else "
             "0.\n"
             "Before the module is touched, the image's vector table must make sense for the "
             "module's controller:\ninitial stack pointer in its RAM (%1 to "
             "%2), reset handler odd and inside the image.")
             .arg(hexNumber(image::kRamStart, 8), hexNumber(image::kRamEnd, 8)),
         portOptions(true) + QList<OptionSpec>{{QStringLiteral("image"), true, false},
                                               {QStringLiteral("verify"), false, false},
                                               {QStringLiteral("allow-placeholder"), false, false},
                                               {QStringLiteral("force"), false, false},
                                               {QStringLiteral("json"), false, false}},
         QStringLiteral(
             "  --image 500k    the embedded image of \"CAN:500K\" (250k: \"CAN:250K\")\n"
             "  FILE            an image file instead: Intel HEX (.hex, or recognised by its\n"
             "                  content; data from %1 within the %2 KiB flash, gaps\n"
             "                  filled with 0xFF) or a raw binary written from %1\n"
             "                  (1 to %3 bytes)\n"
             "  --force         flash an image whose vector table fails the check (never a\n"
             "                  file that is plain text)\n"
             "  --verify        read the written range back (Read Memory) before the\n"
             "                  controller is released, and report the first difference\n"
             "  --allow-placeholder  flash --image even when this build carries placeholder\n"
             "                  images (not firmware; refused without it, exit 2)\n"
             "  --json          one JSON object per port instead of the result lines\n"
             "  (--port may be given several times)\n")
                 .arg(hexNumber(boot::kFlashStart, 8))
                 .arg(image::kFlashSize / 1024)
                 .arg(image::kFlashSize) +
             kCommonHelp,
         Ports::Many, cmdFlash});
    list.append(
        {QStringLiteral("ports"),
         QStringLiteral("ports [--json]"),
#ifdef _WIN32
         QStringLiteral("Lists the ports Windows has, their names in the Device Manager, and\n"
                        "which entry COM1..COM8 leads to each (the system's own COMn, or the "
                        "port map\nfile %APPDATA%\\k3vm5td\\ports.conf, e.g. COM1=COM12). "
                        "--port COM12 opens any port."),
#else
         QStringLiteral("Lists what COM1..COM8 mean on this machine: the device, where the "
                        "mapping comes from\n(environment K3VM5TD_COMn, the port map file "
                        "ports.conf, or detected), and the system's\ndescription and serial "
                        "number."),
#endif
         {{QStringLiteral("json"), false, false}},
         QStringLiteral("  --json          print one JSON array\n  -h, --help      show this "
                        "help\n"),
         Ports::None,
         cmdPorts});
    list.append(
        {QStringLiteral("doctor"), QStringLiteral("doctor [--json]"),
         QStringLiteral(
             "When a module does not answer: reads the marks that the usual faults leave on the "
             "line and says\nwhat is wrong and what to do next. Polls at 57600 8E1, then tries "
             "other speeds and parities, then\nasks for the controller's ROM bootloader (the "
             "sync byte, Get and Get ID). Never writes a register,\nnever resets the module. "
             "Without --port or --com it looks at every port present side by side, one\nline "
             "each. Exit codes: 0 a K3VM-5TD answers as it should; 1 a problem was found; 3 the "
             "port could not\nbe opened (without a port: no port could)."),
         portOptions(true) + QList<OptionSpec>{{QStringLiteral("json"), false, false}},
         QStringLiteral("  --json          one JSON object per port and line\n"
                        "  (--port may be given several times; without --port or --com, every "
                        "port present)\n") +
             kPortHelp,
         Ports::Own, cmdDoctor});
    return list;
}

QString overview() {
    QString text = QStringLiteral(
        "Usage: k3vm5td-cli COMMAND [ARGUMENTS] [OPTIONS]\n\n"
        "Talks to a K3VM-5TD module on a serial port as the test program does.\n\nCommands:\n");
    for (const Command& c : commands())
        text += QStringLiteral("  %1\n").arg(c.synopsis);
    text += QStringLiteral(
                "\nEvery command takes --port DEVICE or --com N (default COM1), --trace FILE and "
                "--help.\nflash and doctor take several --port; doctor without --port or --com "
                "looks at every port present.\nflash --image refuses a build's placeholder "
                "images unless --allow-placeholder is given.\nNumbers are decimal or hexadecimal "
                "after 0x. %1\n\nExamples:\n"
                "  k3vm5td-cli info --port %2\n"
                "  k3vm5td-cli read --samples 10 --json --com 2\n"
                "  k3vm5td-cli write 14 0x10 --port %2\n"
                "  k3vm5td-cli run Y02 on --port %2\n"
                "  k3vm5td-cli flash new-firmware.hex --verify --port %2\n"
                "\nExit codes: 0 success; 1 the module did not answer, answered wrongly or did not "
                "confirm;\n2 usage error, or an image file that is no firmware for the module; 3 "
                "the port could not be opened or vanished.\n'k3vm5td-cli --version' prints the "
                "version and the firmware images that this build carries.")
                .arg(kChannelNames, kPortExample);
    return text;
}

QString commandHelp(const Command& c) {
    const bool usesPort = std::any_of(c.options.begin(), c.options.end(), [](const OptionSpec& o) {
        return o.name == QLatin1String("port");
    });
    return QStringLiteral("Usage: k3vm5td-cli %1%2\n\n%3\n\nOptions:\n%4")
        .arg(c.synopsis,
             usesPort ? QStringLiteral(" [--port DEVICE | --com N] [--trace FILE]") : QString(),
             c.description, c.optionHelp)
        .trimmed();
}

// A number the user gave: "not a number: 'TEXT'" when it is none, rangeMessage when it
// lies outside [min, max]; both usage errors. kExitOk and value set when it is right.
int takeNumber(const Context& ctx, const QString& text, qint64 min, qint64 max,
               const QString& rangeMessage, qint64& value) {
    const std::optional<qint64> n = parseNumber(text);
    if (!n)
        return usage(ctx.command, QStringLiteral("not a number: '%1'").arg(text));
    if (*n < min || *n > max)
        return usage(ctx.command, rangeMessage);
    value = *n;
    return kExitOk;
}

int readPortOptions(Context& ctx, bool manyPorts) {
    const QStringList ports = ctx.args.values(QStringLiteral("port"));
    if (!ports.isEmpty() && ctx.args.has(QStringLiteral("com")))
        return usage(ctx.command, QStringLiteral("give either --port or --com, not both"));
    if (ports.size() > 1 && !manyPorts)
        return usage(ctx.command, QStringLiteral("--port given more than once"));
    for (const QString& p : ports) {
        if (p.isEmpty())
            return usage(ctx.command, QStringLiteral("--port needs a device path"));
        ctx.targets.append({p, 0});
    }
    if (ports.isEmpty()) {
        qint64 com = 1;
        if (ctx.args.has(QStringLiteral("com")))
            if (const int rc =
                    takeNumber(ctx, ctx.args.value(QStringLiteral("com")), 1, kPortCount,
                               QStringLiteral("--com takes a port number from 1 to 8"), com);
                rc != kExitOk)
                return rc;
        ctx.targets.append({QString(), static_cast<int>(com)});
        mappedPorts(); // the driver maps COMn again as it opens; this says what was ignored
    }
    if (ctx.args.has(QStringLiteral("trace"))) {
        ctx.trace = TraceSink::open(ctx.args.value(QStringLiteral("trace")));
        if (!ctx.trace)
            return usage(ctx.command, QStringLiteral("cannot write the trace file '%1'")
                                          .arg(ctx.args.value(QStringLiteral("trace"))));
    }
    return kExitOk;
}

int openModbus(TVKRCommDriver& drv, const PortTarget& t, QString& label) {
    if (t.device.isEmpty())
        drv.setComPort(static_cast<TComPortNumber>(t.com - 1));
    module::applyLineSettings(drv);
    drv.discardInput();
    const bool open = drv.OpenPort();
    label = t.label(drv.lastDevice());
    if (open)
        return kExitOk;
    if (t.device.isEmpty() && drv.lastDevice().empty())
        err(QStringLiteral("COM%1 maps to no device (see 'k3vm5td-cli ports')").arg(t.com));
    else
        err(cannotOpenText(label, drv.lastOpenError(), drv.lastDevice()));
    return kExitPort;
}

int cmdInfo(Context& ctx) {
    if (ctx.args.positional.size() > 1)
        return usage(ctx.command, QStringLiteral("info takes no arguments"));
    auto drv = makeDriver(ctx, ctx.targets[0]);
    QString label;
    if (const int rc = openModbus(*drv, ctx.targets[0], label); rc != kExitOk)
        return rc;
    PollRun run;
    run.samples = 1;
    run.maxResends = 1; // the request and one resend, as the window would make
    std::optional<Sample> got;
    run.onSample = [&](const Sample& s) { got = s; };
    ModbusRtu rtu(*drv);
    runPoll(rtu, run);
    if (ctx.args.has(QStringLiteral("json")) && !run.lost) {
        // One object whatever the module did, so that a script always has one to read:
        // "answered" false for silence, "identity_ok" false for a device of another kind.
        QJsonObject o;
        o[QStringLiteral("port")] = label;
        o[QStringLiteral("answered")] = got.has_value() || run.wrongIdentity.has_value();
        if (got || run.wrongIdentity) {
            const std::uint16_t identity = got ? got->identity : *run.wrongIdentity;
            const std::uint16_t version = got ? got->version : run.wrongVersion;
            o[QStringLiteral("identity")] = identity;
            o[QStringLiteral("identity_ok")] = identity == module::kIdentityCode;
            o[QStringLiteral("firmware")] = firmwareVersionText(version);
            o[QStringLiteral("version_register")] = version;
        } else {
            o[QStringLiteral("identity")] = QJsonValue::Null;
            o[QStringLiteral("identity_ok")] = false;
            o[QStringLiteral("requests")] = run.requests;
        }
        if (got)
            o[QStringLiteral("wait_ticks")] = got->waitTicks;
        out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    }
    if (!got)
        return failedPoll(run, label);
    if (!ctx.args.has(QStringLiteral("json"))) {
        out(QStringLiteral("port: %1").arg(label));
        out(QStringLiteral("identity: %1 (ok)").arg(got->identity));
        out(QStringLiteral("firmware: %1").arg(firmwareVersionText(got->version)));
    }
    return kExitOk;
}

int cmdRead(Context& ctx) {
    if (ctx.args.positional.size() > 1)
        return usage(ctx.command, QStringLiteral("read takes no arguments"));
    const bool json = ctx.args.has(QStringLiteral("json"));
    const bool csv = ctx.args.has(QStringLiteral("csv"));
    if (json && csv)
        return usage(ctx.command, QStringLiteral("give either --json or --csv, not both"));
    PollRun run;
    qint64 v = 0;
    struct NumberOption {
        const char* name;
        qint64 min, max;
        QString range;
        int* target;
    };
    const NumberOption numbers[] = {
        {"samples", 0, 1000000000, QStringLiteral("--samples takes a count from 0 to 1000000000"),
         &run.samples},
        {"interval", 1, kMaxInterval,
         QStringLiteral("--interval takes 1 to %1 ms").arg(kMaxInterval), &run.interval},
        {"max-resends", 0, 1000000, QStringLiteral("--max-resends takes a count from 0 to 1000000"),
         &run.maxResends}};
    for (const NumberOption& n : numbers) {
        const QString name = QLatin1String(n.name);
        if (!ctx.args.has(name))
            continue;
        if (const int rc = takeNumber(ctx, ctx.args.value(name), n.min, n.max, n.range, v);
            rc != kExitOk)
            return rc;
        *n.target = static_cast<int>(v);
    }
    auto drv = makeDriver(ctx, ctx.targets[0]);
    QString label;
    if (const int rc = openModbus(*drv, ctx.targets[0], label); rc != kExitOk)
        return rc;
    if (csv)
        out(sampleCsvHeader());
    run.onSample = [&](const Sample& s) {
        if (json)
            out(sampleJson(s));
        else if (csv)
            out(sampleCsv(s));
        else
            out(sampleTable(s) + QLatin1Char('\n'));
    };
    ModbusRtu rtu(*drv);
    {
        const InterruptWatch stopOnCtrlC;
        runPoll(rtu, run);
    }
    const std::optional<double> rate = run.rate();
    QString summary =
        QStringLiteral("summary: %1 accepted, %2, %3 refused")
            .arg(plural(run.accepted, QStringLiteral("sample"), QStringLiteral("samples")),
                 lineCounts(run))
            .arg(run.refusals);
    if (rate)
        summary += QStringLiteral(", %1 samples/s").arg(*rate, 0, 'f', 1);
    // On a line that is not clean, how long this module takes says whether it is the line
    // or a slow module.
    if (run.replyMs && run.lostReplies + run.corruptReplies + run.lateReplies > 0)
        summary += QStringLiteral(", replies take %1 ms").arg(*run.replyMs);
    print(stderr, summary);
    if (json) {
        // The same counts for scripts: silence (resends) and refusals kept apart.
        QJsonObject counts;
        counts[QStringLiteral("accepted")] = run.accepted;
        counts[QStringLiteral("resends")] = run.resends;
        counts[QStringLiteral("lost")] = run.lostReplies;
        counts[QStringLiteral("corrupt")] = run.corruptReplies;
        counts[QStringLiteral("late")] = run.lateReplies;
        counts[QStringLiteral("reply_ms")] =
            run.replyMs ? QJsonValue(static_cast<double>(*run.replyMs)) : QJsonValue();
        counts[QStringLiteral("refused")] = run.refusals;
        if (run.refusal)
            counts[QStringLiteral("last_exception")] = *run.refusal;
        counts[QStringLiteral("samples_per_s")] =
            rate ? QJsonValue(std::round(*rate * 10) / 10) : QJsonValue();
        QJsonObject line;
        line[QStringLiteral("summary")] = counts;
        print(stderr, QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact)));
    }
    if (run.lost)
        return portVanished(label);
    if (run.gaveUp)
        return failedPoll(run, label);
    return kExitOk;
}

// --- writes ---

// The paused write without a poll to pause: the identity read is over before it starts.
class CliWriteHost final : public PollPauseHost {
public:
    CliWriteHost(ModbusRtu& rtu) : m_rtu(rtu) {
        m_rtu.onWriteAttempt = [this](const Frame8&) { ++m_attempts; };
    }
    void stopPoll() override {}
    void startPoll() override {}
    bool WriteRegister(std::int32_t reg, std::uint16_t value) override {
        m_attempts = 0;
        m_lastValue = value;
        return !m_rtu.port().lineLost() && m_rtu.WriteRegister(reg, value);
    }
    void pause(std::chrono::milliseconds ms) override { std::this_thread::sleep_for(ms); }
    int attempts() const { return m_attempts; } // of the last register written
    std::uint16_t lastValue() const { return m_lastValue; }

private:
    ModbusRtu& m_rtu;
    int m_attempts = 0;
    std::uint16_t m_lastValue = 0;
};

int writeWords(Context& ctx, int firstRegister, const std::vector<std::uint16_t>& words,
               const QString& what) {
    auto drv = makeDriver(ctx, ctx.targets[0]);
    QString label;
    if (const int rc = openModbus(*drv, ctx.targets[0], label); rc != kExitOk)
        return rc;
    ModbusRtu rtu(*drv);
    // One identity read first, as the window only writes once a poll was accepted: it makes
    // sure the device is a K3VM-5TD, and it teaches rtu whether the line echoes requests,
    // so that the line's copy of a write is never taken for the module's echo.
    PollRun identity;
    identity.samples = 1;
    identity.maxResends = 1;
    // What the read teaches of the module's reply time is how long a write attempt waits.
    ReplyWait wait = pollReplyWait(identity.interval);
    runPoll(rtu, identity, &wait);
    if (identity.accepted < 1)
        return failedPoll(identity, label);
    rtu.LearnedEchoWait = [&wait] { return wait.wait(); };
    // An exception reply is the module's answer, not a line fault: the first one ends it.
    rtu.StopOnRefusal = true;
    CliWriteHost host(rtu);
    const std::size_t confirmed = writeWordsPaused(host, firstRegister, words);
    if (drv->lineLost())
        return portVanished(label);
    if (confirmed < words.size() && rtu.LastRefusal) {
        const int reg = firstRegister + static_cast<int>(confirmed);
        QString why;
        if (*rtu.LastRefusal == kExIllegalDataAddress)
            why = QStringLiteral(" (register %1 is read-only)").arg(reg);
        else if (*rtu.LastRefusal == kExIllegalDataValue)
            why = QStringLiteral(" (register %1 does not take %2)").arg(reg).arg(host.lastValue());
        err(QStringLiteral("%1: the module refused: %2%3")
                .arg(what, exceptionText(*rtu.LastRefusal), why));
        return kExitModule;
    }
    if (confirmed < words.size()) {
        err(QStringLiteral("%1: the module on %2 did not confirm register %3 after %4")
                .arg(what, label)
                .arg(firstRegister + static_cast<int>(confirmed))
                .arg(plural(host.attempts(), QStringLiteral("attempt"),
                            QStringLiteral("attempts"))));
        return kExitModule;
    }
    out(QStringLiteral("%1: confirmed").arg(what));
    return kExitOk;
}

int cmdWrite(Context& ctx, bool wide) {
    const QStringList& p = ctx.args.positional;
    if (p.size() != 3)
        return usage(ctx.command, QStringLiteral("%1 takes REG and VALUE").arg(ctx.command));
    qint64 reg = 0, value = 0;
    const int lastReg = wide ? kWritableRegisters - 2 : kWritableRegisters - 1;
    if (const int rc =
            takeNumber(ctx, p[1], 0, lastReg,
                       QStringLiteral("REG must be a register from 0 to %1").arg(lastReg), reg);
        rc != kExitOk)
        return rc;
    if (wide) {
        if (const int rc =
                takeNumber(ctx, p[2], INT32_MIN, INT32_MAX,
                           QStringLiteral("VALUE must be from -2147483648 to 2147483647"), value);
            rc != kExitOk)
            return rc;
        const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
        return writeWords(
            ctx, static_cast<int>(reg),
            {static_cast<std::uint16_t>(bits & 0xFFFF), static_cast<std::uint16_t>(bits >> 16)},
            QStringLiteral("write %1 to registers %2/%3").arg(value).arg(reg).arg(reg + 1));
    }
    if (const int rc =
            takeNumber(ctx, p[2], 0, 65535, QStringLiteral("VALUE must be from 0 to 65535"), value);
        rc != kExitOk)
        return rc;
    return writeWords(ctx, static_cast<int>(reg), {static_cast<std::uint16_t>(value)},
                      QStringLiteral("write %1 to register %2").arg(value).arg(reg));
}

int cmdWrite16(Context& ctx) {
    return cmdWrite(ctx, false);
}

int cmdWrite32(Context& ctx) {
    return cmdWrite(ctx, true);
}

int cmdRun(Context& ctx) {
    const QStringList& p = ctx.args.positional;
    if (p.size() != 3)
        return usage(ctx.command, QStringLiteral("run takes CH and on|off"));
    const std::optional<int> ch = parseChannel(p[1]);
    if (!ch)
        return usage(ctx.command,
                     QStringLiteral("CH must be a channel from 1 to 8 or Y00 to Y07, not '%1' "
                                    "(1 is Y00, 2 is Y01, ... 8 is Y07)")
                         .arg(p[1]));
    const QString state = p[2].toLower();
    if (state != QLatin1String("on") && state != QLatin1String("off"))
        return usage(ctx.command, QStringLiteral("the run command is 'on' or 'off'"));
    const int reg = module::channelRegister(*ch, module::kRunCommand);
    return writeWords(ctx, reg, {static_cast<std::uint16_t>(state == QLatin1String("on"))},
                      QStringLiteral("run channel %1 (%2) %3 (register %4)")
                          .arg(*ch + 1)
                          .arg(channelName(*ch), state)
                          .arg(reg));
}

int cmdPorts(Context& ctx) {
    if (ctx.args.positional.size() > 1)
        return usage(ctx.command, QStringLiteral("ports takes no arguments"));
    const auto ports = mappedPorts();
#ifdef _WIN32
    // Windows numbers its ports itself: list those it has, and the entries that reach them.
    const auto system = systemComPorts();
    const QString listing = systemPortsListing(ports, system, ctx.args.has(QStringLiteral("json")));
    if (!listing.isEmpty())
        out(listing);
    if (const QString note =
            unreachedPortsNote(ports, system, QString::fromStdString(portMapFilePath()));
        !note.isEmpty() && !ctx.args.has(QStringLiteral("json")))
        err(note);
    return kExitOk;
#endif
    if (ctx.args.has(QStringLiteral("json"))) {
        QJsonArray list;
        for (int i = 0; i < kPortCount; ++i) {
            const PortMapping& m = ports[static_cast<size_t>(i)];
            QJsonObject o;
            o[QStringLiteral("port")] = QStringLiteral("COM%1").arg(i + 1);
            o[QStringLiteral("device")] = QString::fromStdString(m.device);
            o[QStringLiteral("source")] = QString::fromStdString(m.source);
            o[QStringLiteral("description")] = QString::fromStdString(m.description);
            o[QStringLiteral("serial")] = QString::fromStdString(m.serial);
            list.append(o);
        }
        out(QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
        return kExitOk;
    }
    for (int i = 0; i < kPortCount; ++i) {
        const PortMapping& m = ports[static_cast<size_t>(i)];
        QString line =
            QStringLiteral("COM%1  %2  %3")
                .arg(i + 1)
                .arg(m.device.empty() ? QStringLiteral("-") : QString::fromStdString(m.device), -28)
                .arg(QString::fromStdString(m.source), -11);
        if (!m.description.empty())
            line += QStringLiteral("  ") + QString::fromStdString(m.description);
        if (!m.serial.empty())
            line += QStringLiteral("  serial ") + QString::fromStdString(m.serial);
        out(line.trimmed());
    }
    return kExitOk;
}

} // namespace

int runCli(const QStringList& args) {
    if (args.contains(QStringLiteral("--version"))) {
        out(QStringLiteral("k3vm5td-cli " K3VM5TD_VERSION "\n") + firmwareImagesDescription());
        return kExitOk;
    }
    const QList<Command> all = commands();
    QList<OptionSpec> everyOption;
    for (const Command& c : all)
        everyOption += c.options;
    const QString name = findCommand(args, everyOption);
    if (name.isEmpty() || name == QLatin1String("help")) {
        const bool asked = name == QLatin1String("help") ||
                           args.contains(QStringLiteral("--help")) ||
                           args.contains(QStringLiteral("-h"));
        if (asked) {
            out(overview());
            return kExitOk;
        }
        print(stderr, overview());
        return kExitUsage;
    }
    const Command* command = nullptr;
    for (const Command& c : all)
        if (c.name == name)
            command = &c;
    if (!command)
        return usage({}, QStringLiteral("unknown command '%1'").arg(name));

    Context ctx;
    ctx.command = name;
    ctx.args = parseArgs(args, command->options);
    if (ctx.args.help) {
        out(commandHelp(*command));
        return kExitOk;
    }
    if (!ctx.args.error.isEmpty())
        return usage(name, ctx.args.error);
    // The command word is the first positional argument.
    ctx.args.positional.removeOne(name);
    ctx.args.positional.prepend(name);

    if (command->ports == Ports::One || command->ports == Ports::Many)
        if (const int rc = readPortOptions(ctx, command->ports == Ports::Many); rc != kExitOk)
            return rc;
    return command->run(ctx);
}

} // namespace k3vm5td::cli
