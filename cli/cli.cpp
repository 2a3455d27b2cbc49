#include "cli/cli.h"

#include "cli/args.h"
#include "cli/clikit.h"
#include "cli/comports.h"
#include "cli/doctor.h"
#include "cli/flash.h"
#include "cli/moduletest.h"
#include "cli/poll.h"
#include "cli/sample.h"
#include "firmware/firmwareimages.h"
#include "firmware/imagefile.h"
#include "modbus/MODBUS_RTU.h"
#include "modbus/arrivalpoll.h"
#include "modbus/exceptions.h"
#include "modbus/modulemap.h"
#include "modbus/pausedwrite.h"
#include "modbus/pollcycle.h"
#include "serial/VKR_ComDrv.h"
#include "serial/portmap.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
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
    QStringLiteral("  --port DEVICE   the serial port to use, by its Windows name (e.g. COM12);\n"
                   "                  -p DEVICE for short\n"
                   "  --com N         COM1..COM8: the system's own, or where the port map file\n"
                   "                  %APPDATA%\\k3vm5td\\ports.conf leads them; default COM1\n");
#else
const QString kPortExample = QStringLiteral("/dev/ttyUSB0");
const QString kPortHelp = QStringLiteral(
    "  --port DEVICE   the serial device to use (any path, e.g. /dev/ttyUSB0);\n"
    "                  -p DEVICE for short\n"
    "  --com N         COM1..COM8 as the program maps them (see 'ports'); default COM1\n");
#endif
const QString kCommonHelp =
    kPortHelp +
    QStringLiteral(
        "  --trace FILE    write every byte sent and received to FILE, one frame per line:\n"
        "                  the time in microseconds, the port, the direction (TX/RX), the bytes\n"
        "  -h, --help      show this help\n");

// How registers are numbered, wherever a help text takes or shows one.
const QString kRegisterNumbers =
    QStringLiteral("Registers are the protocol's addresses, counted from 0 (register 14 is address "
                   "14);\nmbpoll's -r counts from 1, so its -r 15 is register 14.");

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

// Every command that talks Modbus to the module also takes its slave address.
QList<OptionSpec> portOptions(bool manyPorts = false, bool modbus = true) {
    QList<OptionSpec> options = {
        {QStringLiteral("port"), true, manyPorts, QStringLiteral("a device")},
        {QStringLiteral("com"), true, false, QStringLiteral("a port number")},
        {QStringLiteral("trace"), true, false, QStringLiteral("a file name")}};
    if (modbus)
        options.append({QStringLiteral("address"), true, false, QStringLiteral("a slave address")});
    return options;
}

// The options of the writes: --force for the registers the module only reports, --json
// for a result per word.
const QList<OptionSpec> kWriteOptions = {{QStringLiteral("force"), false, false},
                                         {QStringLiteral("json"), false, false}};
const QString kForceHelp =
    QStringLiteral("  --force         write a register that the module only reports (90 outputs,\n"
                   "                  91 inputs, 98 identity, 99 version; refused without it)\n");
const QString kWriteJsonHelp =
    QStringLiteral("  --json          print one JSON object: the result for each register\n");
const QString kAddressHelp =
    QStringLiteral("  --address N     the module's Modbus slave address, 1..247; default 1 (the "
                   "window's)\n");

QList<Command> commands() {
    QList<Command> list;
    list.append({QStringLiteral("info"), QStringLiteral("info [--json]"),
                 QStringLiteral("Polls the module once and prints whether its identity code "
                                "is right and its firmware version."),
                 portOptions() + QList<OptionSpec>{{QStringLiteral("json"), false, false}},
                 QStringLiteral(
                     "  -j, --json      print one JSON object, also when the module fails or the\n"
                     "                  port does not open\n") +
                     kCommonHelp,
                 Ports::One, cmdInfo});
    list.append(
        {QStringLiteral("read"),
         QStringLiteral("read [--samples N] [--interval MS] [--json | --csv] [--max-resends N]"),
         QStringLiteral("Polls registers 0..%1 and prints every accepted sample. The next "
                        "request goes out as soon as a reply is in,\nor --interval after the "
                        "previous request when that is later.\nAt the end, or on Ctrl-C, a "
                        "summary line goes to standard error.\nThe channels appear as Y00..Y07 "
                        "(in --json and --csv also numbered 1..8: 1 is Y00, ... 8 is Y07).\n%2")
             .arg(module::kRegisters - 1)
             .arg(kRegisterNumbers),
         portOptions() +
             QList<OptionSpec>{
                 {QStringLiteral("samples"), true, false, QStringLiteral("a number")},
                 {QStringLiteral("interval"), true, false, QStringLiteral("a number")},
                 {QStringLiteral("json"), false, false},
                 {QStringLiteral("csv"), false, false},
                 {QStringLiteral("max-resends"), true, false, QStringLiteral("a number")}},
         QStringLiteral(
             "  --samples N     stop after N accepted samples (default 0: until Ctrl-C)\n"
             "  --interval MS   the least time from one request to the next, 1..%1 ms\n"
             "                  (default %2)\n"
             "  -j, --json      one JSON object per sample and line\n"
             "  --csv           one CSV row per sample, after a header row\n"
             "  --max-resends N give up after N time-outs in a row without a sample\n"
             "                  (default %3; 0 gives up at the first)\n")
                 .arg(kMaxInterval)
                 .arg(kDefaultInterval)
                 .arg(kDefaultMaxResends) +
             kCommonHelp,
         Ports::One, cmdRead});
    list.append(
        {QStringLiteral("write"), QStringLiteral("write REG VALUE"),
         QStringLiteral(
             "Writes a 16-bit VALUE (0..65535) to register REG (0..%1), "
             "confirmed by the module's echo, up to six attempts.\nLike "
             "write32 and run, it first reads the module once and writes only "
             "to a K3VM-5TD.\nNumbers are decimal or hexadecimal after 0x "
             "(write 14 0x10). Registers 10c..10c+9 belong to\nchannel c+1: "
             "0..9 to channel 1 (Y00), 10..19 to channel 2 (Y01), ... 70..79 "
             "to channel 8 (Y07).\n'k3vm5td-cli help registers' shows what each register holds. %2")
             .arg(kWritableRegisters - 1)
             .arg(kRegisterNumbers),
         portOptions() + kWriteOptions, kForceHelp + kWriteJsonHelp + kCommonHelp, Ports::One,
         cmdWrite16});
    list.append(
        {QStringLiteral("write32"), QStringLiteral("write32 REG VALUE"),
         QStringLiteral("Writes a 32-bit VALUE to registers REG and REG+1 (REG 0..%1), low "
                        "word first; the high word only once the low word was "
                        "confirmed.\nVALUE is signed (-2147483648..2147483647) or "
                        "unsigned (0..4294967295, 0xFFFFFFFF): the same 32 bits either "
                        "way,\nwhich the module reads as a signed number (0xFFFFFFFF and "
                        "4294967295 are -1, -0x10 is -16).\nNumbers are decimal or "
                        "hexadecimal after 0x. Registers 10c..10c+9 belong to channel "
                        "c+1 (Y0c);\n'k3vm5td-cli help registers' shows what each holds. %2")
             .arg(kWritableRegisters - 2)
             .arg(kRegisterNumbers),
         portOptions() + kWriteOptions, kForceHelp + kWriteJsonHelp + kCommonHelp, Ports::One,
         cmdWrite32});
    list.append({QStringLiteral("run"), QStringLiteral("run CH on|off"),
                 QStringLiteral("Starts (on) or stops (off) channel CH: writes 1 or 0 to its run "
                                "command register (10c+6 for\nchannel c+1). CH is 1..8 or "
                                "Y00..Y07: 1 is Y00, 2 is Y01, ... 8 is Y07, so 'run 3 on' and "
                                "'run Y02 on'\nstart the same output."),
                 portOptions() + QList<OptionSpec>{{QStringLiteral("json"), false, false}},
                 kWriteJsonHelp + kCommonHelp, Ports::One, cmdRun});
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
             .arg(hexNumber(controller::kRamStart, 8), hexNumber(controller::kRamEnd, 8)),
         portOptions(true, false) +
             QList<OptionSpec>{
                 {QStringLiteral("image"), true, false, QStringLiteral("500k or 250k")},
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
             "  -j, --json      one JSON object per port instead of the result lines\n"
             "  (--port may be given several times)\n")
                 .arg(hexNumber(controller::kFlashStart, 8))
                 .arg(controller::kFlashSize / 1024)
                 .arg(controller::kFlashSize) +
             kCommonHelp,
         Ports::Many, cmdFlash});
    list.append(
        {QStringLiteral("test"),
         QStringLiteral("test [--channels LIST] [--pulses N] [--frequency HZ] "
                        "[--start-frequency HZ]\n                 [--acceleration MS] "
                        "[--tolerance PCT] [--together] [--expect-inputs MASK]\n"
                        "                 [--expect-firmware X.YY] [--json] [--report "
                        "FILE.html] [--yes]"),
         QStringLiteral(
             "Tests the module's pulse outputs: per channel it saves the registers it will "
             "change, writes the\nparameters and reads them back, starts the channel, polls "
             "as fast as the line allows until it\nends, stops it if it still runs, and "
             "restores the saved registers (also on Ctrl-C, a lost line or\nany failure). A "
             "channel passes when it starts at once, counts down without a rise, puts out\n"
             "exactly all its pulses and clears its running bit, keeps the target rate after "
             "the acceleration\ntime (a least-squares fit over the samples, within the "
             "tolerance), takes the time a linear ramp\nfrom the start to the target frequency "
             "predicts (within the tolerance, plus one sample period and\nwhat the ramp's "
             "shape may change), and, one after another, no other channel moves meanwhile.\n"
             "THE OUTPUTS REALLY PULSE: on a terminal the test asks first; without one it needs "
             "--yes.\nThe defaults (%1 pulses, %2 Hz rising to %3 Hz over %4 ms, %5 % "
             "tolerance) take about\n2.1 s per channel: a ramp and a long stretch at the target, "
             "so that both the rate and the time\nare measured well. Several --port test several "
             "modules side by side. Exit codes: 0 every\nchannel passed; 1 a channel or a check "
             "failed; 2 usage, or no --yes without a terminal; 3 a\nport could not be used or "
             "vanished. %6")
             .arg(kTestPulses)
             .arg(kTestStartFrequency)
             .arg(kTestFrequency)
             .arg(kTestAcceleration)
             .arg(kTestTolerancePercent)
             .arg(kChannelNames),
         portOptions(true) + QList<OptionSpec>{{QStringLiteral("channels"), true, false},
                                               {QStringLiteral("pulses"), true, false},
                                               {QStringLiteral("frequency"), true, false},
                                               {QStringLiteral("start-frequency"), true, false},
                                               {QStringLiteral("acceleration"), true, false},
                                               {QStringLiteral("tolerance"), true, false},
                                               {QStringLiteral("together"), false, false},
                                               {QStringLiteral("expect-inputs"), true, false},
                                               {QStringLiteral("expect-firmware"), true, false},
                                               {QStringLiteral("json"), false, false},
                                               {QStringLiteral("report"), true, false},
                                               {QStringLiteral("yes"), false, false}},
         QStringLiteral(
             "  --channels LIST   channels by number or name, separated by commas (1,2 or "
             "Y00,Y01);\n                    default all eight, one after another\n"
             "  --pulses N        pulses per channel (default %1)\n"
             "  --frequency HZ    target frequency (default %2)\n"
             "  --start-frequency HZ  the ramp's start (default %3)\n"
             "  --acceleration MS the ramp's time (default %4)\n"
             "  --tolerance PCT   of the rate and the run time, 1..50 (default %5)\n"
             "  --together        run the channels at once: faster, but whether the others keep "
             "still\n                    is no longer checked\n"
             "  --expect-inputs MASK  inputs X00..X07 must read MASK (bit 0 is X00)\n"
             "  --expect-firmware X.YY  the module's firmware version must be X.YY\n"
             "  --json            one JSON object per module, with every measured value and "
             "limit\n"
             "  --report FILE.html  a self-contained page with the verdicts and a chart per "
             "channel\n"
             "  --yes             start without asking (needed without a terminal)\n"
             "  (--port may be given several times)\n")
                 .arg(kTestPulses)
                 .arg(kTestFrequency)
                 .arg(kTestStartFrequency)
                 .arg(kTestAcceleration)
                 .arg(kTestTolerancePercent) +
             kCommonHelp,
         Ports::Many, cmdTest});
    list.append(
        {QStringLiteral("ports"),
         QStringLiteral("ports [--json]"),
#ifdef _WIN32
         QStringLiteral("Lists the ports Windows has, their names in the Device Manager, and\n"
                        "which entry COM1..COM8 leads to each (the system's own COMn, or the "
                        "port map\nfile %APPDATA%\\k3vm5td\\ports.conf, e.g. COM1=COM12). "
                        "--port COM12 opens any port.\nports opens no port: it takes no --port, "
                        "--com or --trace."),
#else
         QStringLiteral("Lists what COM1..COM8 mean on this machine: the device, where the "
                        "mapping comes from\n(environment K3VM5TD_COMn, the port map file "
                        "ports.conf, or detected), and the system's\ndescription and serial "
                        "number. ports opens no port: it takes no --port, --com or --trace."),
#endif
         {{QStringLiteral("json"), false, false}},
         QStringLiteral("  -j, --json      print one JSON array\n  -h, --help      show this "
                        "help\n"),
         Ports::None,
         cmdPorts});
    list.append(
        {QStringLiteral("doctor"), QStringLiteral("doctor [--json] [--no-bootloader]"),
         QStringLiteral(
             "When a module does not answer: reads the marks that the usual faults leave on the "
             "line and says\nwhat is wrong and what to do next. Polls at 57600 8E1, then asks "
             "other addresses, speeds and parities;\nonly when all of that met silence, the "
             "controller's ROM bootloader (the sync byte, Get, Get ID,\na read of the vector "
             "table), and restarts the program that the flash holds with Go. Never writes\na "
             "register or the flash, never drives DTR or RTS. "
             "Without --port or --com it looks at every port present side by side, one\nline "
             "each. Exit codes: 0 a K3VM-5TD answers as it should; 1 a problem was found; 3 the "
             "port could not\nbe opened (without a port: no port could)."),
         portOptions(true) + QList<OptionSpec>{{QStringLiteral("json"), false, false},
                                               {QStringLiteral("no-bootloader"), false, false}},
         QStringLiteral("  -j, --json      one JSON object per port and line\n"
                        "  --no-bootloader never send the sync byte to the bootloader\n"
                        "  (--port may be given several times; without --port or --com, every "
                        "port present)\n") +
             kCommonHelp,
         Ports::Own, cmdDoctor});
    return list;
}

QString overview() {
    QString text = QStringLiteral(
        "Usage: k3vm5td-cli COMMAND [ARGUMENTS] [OPTIONS]\n\n"
        "Talks to a K3VM-5TD module on a serial port as the test program does.\n\nCommands:\n");
    for (const Command& c : commands())
        text += QStringLiteral("  %1\n").arg(c.synopsis);
    text +=
        QStringLiteral(
            "\nEvery command but ports takes --port DEVICE (-p DEVICE) or --com N (default "
            "COM1) and --trace FILE;\nevery command takes --help (-h), and those with --json "
            "take -j for it.\nflash, test and doctor take several --port; doctor without --port or "
            "--com looks at every port present.\nflash --image refuses a build's placeholder "
            "images unless --allow-placeholder is given.\nNumbers are decimal or hexadecimal "
            "after 0x. %1\n%3\n\nExamples:\n"
            "  k3vm5td-cli info --port %2\n"
            "  k3vm5td-cli read --samples 10 --json --com 2\n"
            "  k3vm5td-cli write 14 0x10 --port %2\n"
            "  k3vm5td-cli run Y02 on --port %2\n"
            "  k3vm5td-cli flash new-firmware.hex --verify --port %2\n"
            "  k3vm5td-cli test --channels 1,2 --report module.html --port %2\n"
            "  k3vm5td-cli doctor --port %2\n"
            "\nExit codes: 0 success; 1 the module did not answer, answered wrongly or did not "
            "confirm;\n2 usage error, or an image file that is no firmware for the module; 3 "
            "the port could not be opened or vanished.\n'k3vm5td-cli --version' prints the "
            "version and the firmware images that this build carries.\n'k3vm5td-cli help "
            "COMMAND' or 'k3vm5td-cli COMMAND --help' shows a command's help;\n'k3vm5td-cli help "
            "registers' shows the module's registers.")
            .arg(kChannelNames, kPortExample, kRegisterNumbers);
    return text;
}

// The module's registers as a user of write, write32 and run needs them: which register of
// which channel holds what, and an example that sets up and starts one channel.
QString registersHelp() {
    using namespace module;
    const int k = 2; // the example's channel: Y02
    const auto reg = [k](int offset) { return channelRegister(k, offset); };
    return QStringLiteral(
               "The K3VM-5TD's holding registers 0..%1 (read polls them all at once).\n%2\n\n"
               "Output Y0k (channel k+1 in run and test) has a block of %3 registers from %3k: "
               "Y00 0..9,\nY01 10..19, ... Y07 70..79. A 32-bit value takes two registers, low "
               "word first: write it\nwith write32 at the lower one. 32-bit values are signed. A "
               "channel "
               "whose target frequency\nis 0 never moves.\n\n"
               "  Register      Holds                                            Write with\n"
               "  %3k, %3k+1    set pulses (32-bit)                              write32\n"
               "  %3k+2, %3k+3  target frequency in Hz (32-bit)                  write32\n"
               "  %3k+4         start frequency in Hz                            write\n"
               "  %3k+5         acceleration time in ms (start to target)        write\n"
               "  %3k+6         run command: 1 starts the channel, 0 stops it    run (or write)\n"
               "  %3k+7         unused\n"
               "  %3k+8, %3k+9  remaining pulses (32-bit), counted down          read only\n"
               "  %4..%5        encoders 1..4 (32-bit each)                      read only\n"
               "  %6, %7        further encoder values                           read only\n"
               "  %8            run state: bit k set while Y0k runs              reported only\n"
               "  %9            inputs X00..X07, bit 0 is X00                    reported only\n"
               "  %10            identity code %11                              reported only\n"
               "  %12            firmware version: 150 is 1.50                    reported only\n\n"
               "Reported only: write, write32 and run refuse these before the port opens "
               "(exit 2),\nunless --force is given. Read only: the module keeps them and "
               "refuses a write (exception 02).\n\n"
               "Example, output Y02 (channel 3, registers %13..%14): 5000 pulses, rising from "
               "100 Hz to 1000 Hz\nover 200 ms, then started:\n"
               "  k3vm5td-cli write32 %15 5000 --port %21\n"
               "  k3vm5td-cli write32 %16 1000 --port %21\n"
               "  k3vm5td-cli write %17 100 --port %21\n"
               "  k3vm5td-cli write %18 200 --port %21\n"
               "  k3vm5td-cli run Y02 on --port %21     # register %19 := 1\n"
               "  k3vm5td-cli read --samples 1 --port %21   # Y02's remaining pulses, registers "
               "%20 and %22")
        .arg(kRegisters - 1)
        .arg(kRegisterNumbers)
        .arg(kChannelBlock)
        .arg(kFirstEncoder)
        .arg(kFirstEncoder + 2 * kEncoders - 1)
        .arg(kFirstAuxValue)
        .arg(kFirstAuxValue + 1)
        .arg(kRunStateBits)
        .arg(kInputBits)
        .arg(kIdentity)
        .arg(kIdentityCode)
        .arg(kVersion)
        .arg(reg(0))
        .arg(reg(kChannelBlock - 1))
        .arg(reg(kSetPulses))
        .arg(reg(kTargetFrequency))
        .arg(reg(kStartFrequency))
        .arg(reg(kAcceleration))
        .arg(reg(kRunCommand))
        .arg(reg(kRemainingPulses))
        .arg(kPortExample)
        .arg(reg(kRemainingPulses) + 1);
}

QString commandHelp(const Command& c) {
    const bool usesPort = std::any_of(c.options.begin(), c.options.end(), [](const OptionSpec& o) {
        return o.name == QLatin1String("port");
    });
    const bool usesAddress =
        std::any_of(c.options.begin(), c.options.end(),
                    [](const OptionSpec& o) { return o.name == QLatin1String("address"); });
    return QStringLiteral("Usage: k3vm5td-cli %1%2%3\n\n%4\n\nOptions:\n%5%6")
        .arg(c.synopsis,
             usesPort ? QStringLiteral(" [--port DEVICE | --com N] [--trace FILE]") : QString(),
             usesAddress ? QStringLiteral(" [--address N]") : QString(), c.description,
             usesAddress ? kAddressHelp : QString(), c.optionHelp)
        .trimmed();
}

int readPortOptions(Context& ctx, bool manyPorts) {
    if (const int rc = readPortTargets(ctx, manyPorts, ctx.targets); rc != kExitOk)
        return rc;
    if (ctx.targets.isEmpty())
        ctx.targets.append({QString(), 1}); // COM1 unless told otherwise
    if (ctx.targets.front().device.isEmpty())
        mappedPorts(); // the driver maps COMn again as it opens; this says what was ignored
    if (const int rc = readAddressOption(ctx); rc != kExitOk)
        return rc;
    if (const int rc = readTraceOption(ctx); rc != kExitOk)
        return rc;
    return kExitOk;
}

// Opens the port; on failure says why on standard error, and in *why too when given.
int openModbus(TVKRCommDriver& drv, const PortTarget& t, QString& label, QString* why = nullptr) {
    if (t.device.isEmpty())
        drv.setComPort(static_cast<TComPortNumber>(t.com - 1));
    const bool open = module::openModuleLine(drv);
    label = t.label(drv.lastDevice());
    if (open)
        return kExitOk;
    const QString text =
        t.device.isEmpty() && drv.lastDevice().empty()
            ? QStringLiteral("COM%1 maps to no device (see 'k3vm5td-cli ports')").arg(t.com)
            : cannotOpenText(label, drv.lastOpenError(), drv.lastDevice());
    err(text);
    if (why)
        *why = text;
    return kExitPort;
}

int cmdInfo(Context& ctx) {
    if (ctx.args.positional.size() > 1)
        return usage(ctx.command, QStringLiteral("info takes no arguments"));
    auto drv = makeDriver(ctx, ctx.targets[0]);
    QString label, why;
    if (const int rc = openModbus(*drv, ctx.targets[0], label, &why); rc != kExitOk) {
        if (ctx.args.has(QStringLiteral("json"))) {
            // A script reads one object here too, as from doctor and flash.
            QJsonObject o;
            o[QStringLiteral("port")] = label;
            o[QStringLiteral("opened")] = false;
            o[QStringLiteral("answered")] = false;
            o[QStringLiteral("identity")] = QJsonValue::Null;
            o[QStringLiteral("identity_ok")] = false;
            o[QStringLiteral("error")] = why;
            out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        }
        return rc;
    }
    PollRun run;
    run.samples = 1;
    run.maxResends = 1; // the request and one resend, as the window would make
    std::optional<Sample> got;
    run.onSample = [&](const Sample& s) { got = s; };
    ModbusRtu rtu(*drv);
    rtu.SlaveAddress = ctx.address;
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
            o[QStringLiteral("firmware")] = firmwareText(version);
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
        out(QStringLiteral("firmware: %1").arg(firmwareText(got->version)));
    }
    return kExitOk;
}

// read's summary on standard error: a line for the technician, and with --json the same
// counts as a JSON line for scripts.
void printReadSummary(const PollRun& run, bool json) {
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
    rtu.SlaveAddress = ctx.address;
    {
        const InterruptWatch stopOnCtrlC;
        runPoll(rtu, run);
    }
    printReadSummary(run, json);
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
    // A lost line ends the pause at once: the write that follows could not go out.
    void pause(std::chrono::milliseconds ms) override { m_rtu.port().PauseUnlessLost(ms); }
    int attempts() const { return m_attempts; } // of the last register written
    std::uint16_t lastValue() const { return m_lastValue; }

private:
    ModbusRtu& m_rtu;
    int m_attempts = 0;
    std::uint16_t m_lastValue = 0;
};

// What a register of the module only reports, for the refusal of a write to it.
QString readOnlyRole(int reg) {
    switch (reg) {
    case module::kRunStateBits:
        return QStringLiteral("the run state of the outputs Y00..Y07");
    case module::kInputBits:
        return QStringLiteral("the inputs X00..X07");
    case module::kIdentity:
        return QStringLiteral("the module's identity code");
    case module::kVersion:
        break;
    }
    return QStringLiteral("the module's firmware version");
}

// How far the write of one word got.
enum class WordEnd {
    Confirmed,   // the module echoed it
    Refused,     // the module answered with an exception: not stored
    Unconfirmed, // sent, no echo: the module may or may not hold it
    NotSent,     // an earlier word failed, so this one never went out
};

QString wordEndWord(WordEnd e) {
    switch (e) {
    case WordEnd::Confirmed:
        return QStringLiteral("confirmed");
    case WordEnd::Refused:
        return QStringLiteral("refused");
    case WordEnd::Unconfirmed:
        return QStringLiteral("unconfirmed");
    case WordEnd::NotSent:
        break;
    }
    return QStringLiteral("not_sent");
}

// After a 32-bit write whose low word went in and whose high word did not: what the
// module holds now. A refused high word was not stored; one that went unconfirmed may
// have been.
QString partialWriteText(int firstRegister, const std::vector<std::uint16_t>& words,
                         bool highRefused) {
    return QStringLiteral("register %1 (low word %2) was written and confirmed, register %3 "
                          "(high word %4) %5 the new low word with the old high word, a value "
                          "that was not asked for; write the value again")
        .arg(firstRegister)
        .arg(words[0])
        .arg(firstRegister + 1)
        .arg(words[1])
        .arg(highRefused ? QStringLiteral("was refused: the module now holds")
                         : QStringLiteral("was not confirmed: the module may now hold"));
}

// A write of consecutive words, as far as it got.
struct WordsWrite {
    int firstRegister = 0;
    std::vector<std::uint16_t> words;
    std::vector<WordEnd> ends;           // one for each word
    std::size_t confirmed = 0;           // the words the module echoed, from the first on
    std::optional<std::uint8_t> refusal; // the exception reply that ended it
    int attempts = 0;                    // for the last word sent
    std::uint16_t lastValue = 0;         // the last word sent
};

// A write that has not sent a word yet.
WordsWrite unsentWrite(int firstRegister, const std::vector<std::uint16_t>& words) {
    WordsWrite w;
    w.firstRegister = firstRegister;
    w.words = words;
    w.ends.assign(words.size(), WordEnd::NotSent);
    return w;
}

// The register from firstRegister on, of `count`, that the module only reports; nothing when
// there is none.
std::optional<int> firstReadOnly(int firstRegister, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (const int reg = firstRegister + static_cast<int>(i); module::isReadOnly(reg))
            return reg;
    return std::nullopt;
}

// One JSON object whatever happened once the port is open: each word's end.
void printWriteJson(const WordsWrite& w, const QString& label, int rc) {
    QJsonArray list;
    for (std::size_t i = 0; i < w.words.size(); ++i) {
        QJsonObject word;
        word[QStringLiteral("register")] = w.firstRegister + static_cast<int>(i);
        word[QStringLiteral("value")] = w.words[i];
        word[QStringLiteral("result")] = wordEndWord(w.ends[i]);
        if (w.ends[i] == WordEnd::Refused && w.refusal)
            word[QStringLiteral("exception")] = *w.refusal;
        list.append(word);
    }
    QJsonObject o;
    o[QStringLiteral("port")] = label;
    o[QStringLiteral("confirmed")] = rc == kExitOk;
    o[QStringLiteral("words")] = list;
    o[QStringLiteral("exit_code")] = rc;
    out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

// The words through host, after the identity read taught rtu the line: how far they got.
WordsWrite writeConfirmed(ModbusRtu& rtu, CliWriteHost& host, int firstRegister,
                          const std::vector<std::uint16_t>& words) {
    WordsWrite w = unsentWrite(firstRegister, words);
    // An exception reply is the module's answer, not a line fault: the first one ends it.
    rtu.StopOnRefusal = true;
    w.confirmed = writeWordsPaused(host, firstRegister, words);
    for (std::size_t i = 0; i < w.confirmed; ++i)
        w.ends[i] = WordEnd::Confirmed;
    w.attempts = host.attempts();
    w.lastValue = host.lastValue();
    if (w.confirmed < words.size()) {
        w.refusal = rtu.LastRefusal;
        w.ends[w.confirmed] = w.refusal        ? WordEnd::Refused
                              : w.attempts > 0 ? WordEnd::Unconfirmed
                                               : WordEnd::NotSent;
    }
    return w;
}

// What stopped a write short, said on standard error, and the exit code for it; kExitOk
// when every word was confirmed.
int sayWriteEnd(const WordsWrite& w, const QString& what, const QString& label, bool lineLost) {
    const std::size_t n = w.words.size();
    int rc = kExitOk;
    if (lineLost) {
        rc = portVanished(label);
    } else if (w.confirmed < n && w.refusal) {
        const int reg = w.firstRegister + static_cast<int>(w.confirmed);
        QString why;
        if (isException(*w.refusal, ModbusException::IllegalDataAddress))
            why = module::isReadOnly(reg) ? QStringLiteral(" (register %1 is read-only)").arg(reg)
                                          : QStringLiteral(" (register %1)").arg(reg);
        else if (isException(*w.refusal, ModbusException::IllegalDataValue))
            why = QStringLiteral(" (register %1 does not take %2)").arg(reg).arg(w.lastValue);
        err(QStringLiteral("%1: the module refused: %2%3")
                .arg(what, exceptionText(*w.refusal), why));
        rc = kExitModule;
    } else if (w.confirmed < n) {
        err(QStringLiteral("%1: the module on %2 did not confirm register %3 after %4")
                .arg(what, label)
                .arg(w.firstRegister + static_cast<int>(w.confirmed))
                .arg(plural(w.attempts, QStringLiteral("attempt"), QStringLiteral("attempts"))));
        rc = kExitModule;
    }
    // The low word of a 32-bit value went in and the high word did not: say so, whatever
    // ended the write.
    if (w.confirmed > 0 && w.confirmed < n)
        err(QStringLiteral("%1: %2").arg(
            what,
            partialWriteText(w.firstRegister, w.words, w.ends[w.confirmed] == WordEnd::Refused)));
    return rc;
}

int writeWords(Context& ctx, int firstRegister, const std::vector<std::uint16_t>& words,
               const QString& what) {
    const bool json = ctx.args.has(QStringLiteral("json"));
    // Registers the module only reports are refused before the port opens: the module
    // echoes a write to its identity without storing it, so "confirmed" would say nothing.
    if (const auto reg = firstReadOnly(firstRegister, words.size());
        reg && !ctx.args.has(QStringLiteral("force")))
        return usage(ctx.command, QStringLiteral("register %1 is %2, which the module only "
                                                 "reports; nothing was written. Give --force "
                                                 "to write it anyway")
                                      .arg(*reg)
                                      .arg(readOnlyRole(*reg)));
    auto drv = makeDriver(ctx, ctx.targets[0]);
    QString label;
    if (const int rc = openModbus(*drv, ctx.targets[0], label); rc != kExitOk)
        return rc;
    const auto report = [&](const WordsWrite& w, int rc) {
        if (json)
            printWriteJson(w, label, rc);
        return rc;
    };
    ModbusRtu rtu(*drv);
    rtu.SlaveAddress = ctx.address;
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
        return report(unsentWrite(firstRegister, words), failedPoll(identity, label));
    rtu.LearnedEchoWait = [&wait] { return wait.wait(); };
    CliWriteHost host(rtu);
    const WordsWrite written = writeConfirmed(rtu, host, firstRegister, words);
    const int rc = sayWriteEnd(written, what, label, drv->lineLost());
    if (rc == kExitOk && !json)
        out(QStringLiteral("%1: confirmed").arg(what));
    return report(written, rc);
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
        // Both spellings of the 32 bits: signed, or unsigned as in 0xFFFFFFFF.
        if (const int rc = takeNumber(ctx, p[2], INT32_MIN, UINT32_MAX,
                                      QStringLiteral("VALUE must be from -2147483648 to "
                                                     "4294967295 (a signed or an unsigned "
                                                     "32-bit value)"),
                                      value);
            rc != kExitOk)
            return rc;
        const auto bits = static_cast<std::uint32_t>(value & 0xFFFFFFFF);
        const auto asSigned = static_cast<std::int32_t>(bits);
        if (value < 0 || value > INT32_MAX)
            err(QStringLiteral("%1: the module gets %2, which it reads as %3")
                    .arg(p[2], hexNumber(bits, 8))
                    .arg(asSigned));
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

namespace {

// A command line without a command: the overview when it asks for help or is empty, else
// which option is wrong or that the command is missing.
int withoutCommand(const QStringList& args, const QList<Command>& all,
                   const QList<OptionSpec>& everyOption) {
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        out(overview());
        return kExitOk;
    }
    if (args.isEmpty()) {
        print(stderr, overview());
        return kExitUsage;
    }
    // Options without a command: say which one is wrong rather than the whole usage.
    for (const QString& a : args) {
        if (!a.startsWith(QLatin1Char('-')) || a == QLatin1String("--"))
            continue;
        const QString option = a.section(QLatin1Char('='), 0, 0);
        const bool known =
            std::any_of(everyOption.begin(), everyOption.end(), [&option](const OptionSpec& o) {
                return QStringLiteral("--") + o.name == option;
            });
        if (!known)
            return usage({}, option == QLatin1String("-V")
                                 ? QStringLiteral("unknown option -V (the version is "
                                                  "--version)")
                                 : QStringLiteral("unknown option %1").arg(option));
    }
    return usage({}, QStringLiteral("no command given; one of: %1").arg([&all] {
        QStringList names;
        for (const Command& c : all)
            names << c.name;
        return names.join(QStringLiteral(", "));
    }()));
}

} // namespace

int runCli(const QStringList& givenArgs) {
    if (givenArgs.contains(QStringLiteral("--version"))) {
        QString text =
            QStringLiteral("k3vm5td-cli " K3VM5TD_VERSION "\n") + firmwareImagesDescription();
        if (givenArgs.contains(QStringLiteral("--verbose")) && firmwareImagesArePlaceholders())
            text += QLatin1Char('\n') + firmwareImagesBuildHint();
        out(text);
        return kExitOk;
    }
    const QStringList args = expandShortOptions(givenArgs);
    const QList<Command> all = commands();
    QList<OptionSpec> everyOption;
    for (const Command& c : all)
        everyOption += c.options;
    const auto find = [&all](const QString& commandName) -> const Command* {
        for (const Command& c : all)
            if (c.name == commandName)
                return &c;
        return nullptr;
    };
    const QString name = findCommand(args, everyOption);
    if (name == QLatin1String("help")) {
        // "help read": read's own help.
        const QString topic = findCommand(args.mid(args.indexOf(name) + 1), everyOption);
        if (topic.isEmpty()) {
            out(overview());
            return kExitOk;
        }
        if (topic == QLatin1String("registers")) {
            out(registersHelp());
            return kExitOk;
        }
        if (const Command* c = find(topic)) {
            out(commandHelp(*c));
            return kExitOk;
        }
        return usage({}, QStringLiteral("unknown command '%1'").arg(topic));
    }
    if (name.isEmpty())
        return withoutCommand(args, all, everyOption);
    const Command* command = find(name);
    if (!command)
        return usage({}, QStringLiteral("unknown command '%1'").arg(name));

    Context ctx;
    ctx.command = name;
    ctx.args = parseArgs(args, command->options);
    if (ctx.args.help) {
        out(commandHelp(*command));
        return kExitOk;
    }
    if (!ctx.args.error.isEmpty()) {
        if (command->ports == Ports::None)
            for (const char* portOption : {"--port", "--com", "--trace"})
                if (ctx.args.error ==
                    QStringLiteral("unknown option %1").arg(QLatin1String(portOption)))
                    return usage(name, QStringLiteral("%1 opens no port: it takes no --port, --com "
                                                      "or --trace")
                                           .arg(name));
        return usage(name, ctx.args.error);
    }
    // The command word is the first positional argument.
    ctx.args.positional.removeOne(name);
    ctx.args.positional.prepend(name);

    if (command->ports == Ports::One || command->ports == Ports::Many)
        if (const int rc = readPortOptions(ctx, command->ports == Ports::Many); rc != kExitOk)
            return rc;
    return command->run(ctx);
}

} // namespace k3vm5td::cli
