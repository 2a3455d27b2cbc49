/*
 * Defines every k3vm5td-cli command as one row of a table, with its help texts, accepted options,
 * kind of port handling and run function, and dispatches a command line to one of them. runCli
 * answers --version first, expands the short options, and pools every command's options so that
 * findCommand can find the command word past option values. It then sends "help", a missing
 * command or an unknown one to help text or a usage error. A known command has the line parsed
 * against its own options only, gets its command word placed first among the positional arguments,
 * has --port, --com, --address and --trace read when its kind is One or Many, and then runs with
 * the filled Context. The help texts come from the same table and from the module's register
 * constants.
 */
#include "cli/cli.h"

#include "cli/args.h"
#include "cli/clikit.h"
#include "cli/commands.h"
#include "cli/comports.h"
#include "cli/doctor.h"
#include "cli/flash.h"
#include "cli/moduletest.h"
#include "cli/poll.h"
#include "cli/recordoptions.h"
#include "cli/results.h"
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

// The help names the ports of the platform it runs on.
#ifdef _WIN32
const QString kPortExample = QStringLiteral("COM12");
// On Windows a port is named by its COM name and a map file may redirect COM1..COM8; elsewhere
// --port takes any device path and the 'ports' command tells how COMn is mapped.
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
// Appended to the option help of every command that opens a port; the ports command builds its own
// shorter text instead.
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

// Which ports a command talks to, read from --port and --com before it runs.
enum class Ports {
    None, // it opens no port
    One,
    Many, // --port may be given several times
    Own,  // it reads its port options itself (doctor: none means every port present)
};

// One row of the command table: the texts that overview() and commandHelp() show, the option specs
// that parseArgs accepts for this command, how runCli reads its ports, and the function whose
// return value becomes runCli's exit code.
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
    // --port is repeatable only for the commands that take several ports. --address is left out
    // when modbus is false, which flash uses. commandHelp() looks for the names "port" and
    // "address" in these lists to add the port and address parts to a command's usage line.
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

// The list is rebuilt on each call. Its order is the order of the overview's synopses and of the
// names in the "no command given" message. runCli's lookup takes the first row with a given name,
// so each name appears once.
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
    // The placeholders are filled from the read module's limits and defaults, so the help always
    // shows the values the code uses.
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
    // The top register in the text is kWritableRegisters - 1, the last one a 16-bit write may
    // target without --force.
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
    // REG goes only up to kWritableRegisters - 2 so that REG+1, which takes the high word, is
    // still a writable register.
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
    // portOptions(true, false): several --port, and no --address. The record options come from
    // recordOptionSpecs(false), whose help, from recordOptionHelp(false), is appended further
    // down.
    list.append(
        {QStringLiteral("flash"),
         QStringLiteral("flash (--image 500k|250k [--allow-placeholder] | FILE [--force]) "
                        "[--verify] [--json]\n                  [--serial SN] [--operator NAME] "
                        "[--station NAME] [--db URL]"),
         QStringLiteral(
             "Replaces the module's firmware through the controller's ROM bootloader, as the "
             "firmware window does\n(115200 8E1, DTR/RTS reset, three attempts, watchdog). "
             "Several --port options flash several\nmodules at once. Each port gets one result "
             "line on standard output, failed ones too, with the\nreason; progress goes to "
             "standard error. The exit code is that of the worst port: 3 when any port\ncould "
             "not be opened or vanished, else 1 when any update failed or did not verify, else "
             "0;\n4 when every update went well but a record could not be saved.\n"
             "Each port's flash leaves a record (FLASHED or FAILED, the image's name, size and "
             "SHA-256, whether it\nwas read back) in the record store (see 'help results').\n"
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
                 {QStringLiteral("json"), false, false}} +
             recordOptionSpecs(false),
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
             "  -j, --json      one JSON object per port instead of the result lines\n")
                 .arg(hexNumber(controller::kFlashStart, 8))
                 .arg(controller::kFlashSize / 1024)
                 .arg(controller::kFlashSize) +
             recordOptionHelp(false) + QStringLiteral("  (--port may be given several times)\n") +
             kCommonHelp,
         Ports::Many, cmdFlash});
    // Unlike the other commands, test's own option specs carry no value name, so a missing value
    // is reported as "a value". The --channels list is split by the command itself, not here.
    list.append(
        {QStringLiteral("test"),
         QStringLiteral("test [--channels LIST] [--pulses N] [--frequency HZ] "
                        "[--start-frequency HZ]\n                 [--acceleration MS] "
                        "[--tolerance PCT] [--together] [--expect-inputs MASK]\n"
                        "                 [--expect-firmware X.YY] [--json] [--report "
                        "FILE.html] [--yes]\n                 [--serial SN] [--operator NAME] "
                        "[--station NAME] [--db URL] [--report-dir DIR]"),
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
             "modules side by side, each with a record in the record store (see 'help results').\n"
             "Outcomes and exit codes (several modules: the worst): PASS 0; FAIL 1 (a channel or "
             "a check failed);\n2 usage, or no --yes without a terminal; PORT ERROR 3 (the port "
             "could not be used); 4 the test\npassed but its record could not be saved; NOT "
             "TESTED 5 (a channel already ran, other firmware or\ninputs); NO ANSWER 6; LINE LOST "
             "7 (the port went during the test); ABORTED 8 (Ctrl-C, SIGTERM).\n%6")
             .arg(kTestPulses)
             .arg(kTestStartFrequency)
             .arg(kTestFrequency)
             .arg(kTestAcceleration)
             .arg(kTestTolerancePercent)
             .arg(kChannelNames),
         portOptions(true) +
             QList<OptionSpec>{{QStringLiteral("channels"), true, false},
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
                               {QStringLiteral("yes"), false, false}} +
             recordOptionSpecs(),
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
             "  --yes             start without asking (needed without a terminal)\n")
                 .arg(kTestPulses)
                 .arg(kTestFrequency)
                 .arg(kTestStartFrequency)
                 .arg(kTestAcceleration)
                 .arg(kTestTolerancePercent) +
             recordOptionHelp() + QStringLiteral("  (--port may be given several times)\n") +
             kCommonHelp,
         Ports::Many, cmdTest});
    // ports gets no port options at all. A --port, --com or --trace on its line is therefore an
    // unknown option to parseArgs, and runCli replaces that message with one saying that ports
    // opens no port.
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
    // doctor lists the port and address options so that parseArgs accepts them, but its kind is
    // Own: runCli reads none of them, and doctor decides on its own what a missing --port means.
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
    // Every text and option of results comes from the results module; like ports it opens no port.
    list.append({QStringLiteral("results"), resultsSynopsis(), resultsDescription(),
                 resultsOptions(), resultsOptionHelp(), Ports::None, cmdResults});
    return list;
}

// QString::arg with several strings fills %1, %2 and %3 in order: kChannelNames, then the
// platform's port example, then kRegisterNumbers.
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
            "  k3vm5td-cli flash new-firmware.hex --verify --serial SN-0421 --port %2\n"
            "  k3vm5td-cli test --serial SN-0421 --report-dir reports --port %2\n"
            "  k3vm5td-cli doctor --port %2\n"
            "\nExit codes: 0 success; 1 the module did not answer, answered wrongly or did not "
            "confirm;\n2 usage error, or an image file that is no firmware for the module; 3 "
            "the port could not be opened or vanished;\n4 the record store could not be read or "
            "written; test only: 5 NOT TESTED, 6 NO ANSWER, 7 LINE LOST, 8 ABORTED.\n"
            "'k3vm5td-cli --version' prints the "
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
    // k is a 0-based output index: 2 is Y02, which run and test call channel 3.
    const int k = 2; // the example's channel: Y02
    const auto reg = [k](int offset) { return channelRegister(k, offset); };
    // Each .arg() fills the lowest placeholder still unfilled, so the chain below must follow %1
    // to %22 in order; %21 (the port example) comes before %22 even though %22 shows the register
    // after %20. The example's register numbers come from channelRegister() for output k, so they
    // stay right if the layout constants change.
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

// Usage line, description, then options. The port part of the synopsis appears only when the
// option list has "port", and the --address line only when it has "address". trimmed() removes the
// trailing newline of the last help line. For info this reads "Usage: k3vm5td-cli info [--json]
// [--port DEVICE | --com N] [--trace FILE] [--address N]".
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

// The order matters: the targets are read first, then the default, then the address and the trace
// file; the first nonzero exit code stops the rest and is returned.
int readPortOptions(Context& ctx, bool manyPorts) {
    if (const int rc = readPortTargets(ctx, manyPorts, ctx.targets); rc != kExitOk)
        return rc;
    // With neither --port nor --com there is one target: no device, COM number 1.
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

} // namespace

namespace {

// A command line without a command: the overview when it asks for help or is empty, else
// which option is wrong or that the command is missing.
int withoutCommand(const QStringList& args, const QList<Command>& all,
                   const QList<OptionSpec>& everyOption) {
    // --help or -h anywhere prints the overview and succeeds; an empty line prints it to standard
    // error as a usage error.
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
        // Words without a dash here can only be values that findCommand skipped, such as COM3 in
        // "--port COM3", since any other word would have been the command.
        if (!a.startsWith(QLatin1Char('-')) || a == QLatin1String("--"))
            continue;
        // "--port=COM3" is checked as "--port".
        const QString option = a.section(QLatin1Char('='), 0, 0);
        const bool known =
            std::any_of(everyOption.begin(), everyOption.end(), [&option](const OptionSpec& o) {
                return QStringLiteral("--") + o.name == option;
            });
        // The first word not found among any command's options is reported. A single-dash word
        // such as "-x" is never found, and -V gets a hint towards --version. When every option is
        // known, e.g. "--port COM3" alone, the message falls through to the missing command.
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

// --version is looked for before anything else and anywhere in the line, so "info --version"
// prints the version. --verbose adds the build hint only when the images are placeholders.
int runCli(const QStringList& givenArgs) {
    if (givenArgs.contains(QStringLiteral("--version"))) {
        QString text =
            QStringLiteral("k3vm5td-cli " K3VM5TD_VERSION "\n") + firmwareImagesDescription();
        if (givenArgs.contains(QStringLiteral("--verbose")) && firmwareImagesArePlaceholders())
            text += QLatin1Char('\n') + firmwareImagesBuildHint();
        out(text);
        return kExitOk;
    }
    // Expanding first lets findCommand see "-p COM3" as "--port COM3" and skip COM3 as its value.
    const QStringList args = expandShortOptions(givenArgs);
    const QList<Command> all = commands();
    // The union of all commands' options lets findCommand skip the values of options that the
    // command found later accepts, e.g. "--samples 5 read" still finds read.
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
    // Only this command's options are accepted, so an option that belongs to another command is
    // reported as unknown.
    ctx.args = parseArgs(args, command->options);
    // Help is checked before the error, but parseArgs stops at its first error, so a -h only wins
    // when it came before the faulty word.
    if (ctx.args.help) {
        out(commandHelp(*command));
        return kExitOk;
    }
    if (!ctx.args.error.isEmpty()) {
        // The match is on the exact text parseArgs builds, "unknown option --port" and so on;
        // "--port=X" yields the same text, since the name is taken before the '='.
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

    // None and Own skip this: ports and results open no port, and doctor reads its port options
    // itself.
    if (command->ports == Ports::One || command->ports == Ports::Many)
        if (const int rc = readPortOptions(ctx, command->ports == Ports::Many); rc != kExitOk)
            return rc;
    return command->run(ctx);
}

} // namespace k3vm5td::cli
