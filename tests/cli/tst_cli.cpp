// k3vm5td-cli end to end: the tool against the simulated module over a pty.

#include "clitestkit.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace clitest;

// Each slot that needs a module starts its own simulator and runs the tool as separate processes.
// Nothing but the simulator carries state from one tool call to the next, and writesReadBack
// relies on that.
class TestCli : public QObject {
    Q_OBJECT

private slots:
    // Ends the run at once when either program is absent from K3VM5TD_BIN_DIR, so no row fails on
    // a process that never started.
    void initTestCase() { CHECK_PROGRAMS_BUILT(); }

    // One command line against a fresh module: exit code and fragments of the output.
    void commands_data() {
        // simFlags reach the simulator only when args contain {PORT}; other rows run with no
        // module at all.
        QTest::addColumn<QStringList>("simFlags");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("outHas");
        QTest::addColumn<QString>("errHas");
        // Counts non-empty lines of standard output only; standard error, where summaries and
        // messages go, is matched by errHas alone.
        QTest::addColumn<int>("outLines"); // -1: any

        // {PORT} is replaced by the simulator's pty in commands(), through withPort.
        const QStringList port{QStringLiteral("--port"), QStringLiteral("{PORT}")};
        // Exit codes across these rows: 0 success, 1 a module that does not answer or answers as
        // another kind of device, 2 a bad command line, 3 a port that cannot be opened or goes
        // away. Plain info prints 3 lines, firmware among them.
        QTest::newRow("info") << QStringList{} << QStringList{"info"} + port << 0
                              << "firmware: 1.50"
                              << "" << 3;
        // --json turns the same information into one line.
        QTest::newRow("info json")
            << QStringList{} << QStringList{"info", "--json"} + port << 0 << "\"identity_ok\":true"
            << "" << 1;
        // Each sample is one JSON line on standard output, so 3 samples give 3 lines, while the
        // summary goes to standard error.
        QTest::newRow("read 3 samples as JSON")
            << QStringList{} << QStringList{"read", "--samples", "3", "--json"} + port << 0
            << "\"registers\":["
            << "summary: 3 samples accepted" << 3;
        // CSV is a header line plus one line per sample: 2 samples make 3 lines. The header starts
        // with the bookkeeping columns, then the channel columns named by Y name.
        QTest::newRow("read 2 samples as CSV")
            << QStringList{}
            << QStringList{"read", "--samples", "2", "--csv", "--interval", "20"} + port << 0
            << "sample,ms,wait_ticks,identity,firmware,ch1_Y00_set_pulses,"
            << "" << 3;
        // The tick never runs faster than 10 ms, so even a 1 ms interval gets its samples.
        QTest::newRow("read at a 1 ms interval")
            << QStringList{} << QStringList{"read", "--samples", "2", "--interval", "1"} + port << 0
            << ""
            << "summary: 2 samples accepted" << -1;
        // Without --json or --csv the samples print as a table, with the word 'running' in it.
        QTest::newRow("read as a table")
            << QStringList{} << QStringList{"read", "--samples", "1"} + port << 0 << "running"
            << "" << -1;
        // A confirmed write prints a single line naming the value and the register.
        QTest::newRow("write") << QStringList{} << QStringList{"write", "14", "4321"} + port << 0
                               << "write 4321 to register 14: confirmed"
                               << "" << 1;
        // --silent keeps the simulator from answering; the message counts the 2 requests the tool
        // sent before giving up.
        QTest::newRow("silent module, info")
            << QStringList{"--silent"} << QStringList{"info"} + port << 1 << ""
            << "did not answer (2 requests)" << 0;
        // A write starts with one identity read: nothing is written to a silent module or
        // to a device of another kind.
        QTest::newRow("silent module, write")
            << QStringList{"--silent"} << QStringList{"write", "6", "1"} + port << 1 << ""
            << "did not answer (2 requests)" << 0;
        // --set puts 18081 into the simulator's register 98, one off the 18080 the tool expects as
        // identity, so the write is refused with exit 1.
        QTest::newRow("another kind of device, write")
            << QStringList{"--set", "98=18081"} << QStringList{"write", "6", "1"} + port << 1 << ""
            << "identity code 18081, expected 18080" << 0;
        // The line hands back every request, the module is gone: its copy confirms nothing.
        QTest::newRow("line echoes, module silent, write")
            << QStringList{"--local-echo", "--silent"} << QStringList{"write", "6", "1"} + port << 1
            << ""
            << "did not answer (2 requests)" << 0;

        // With --max-resends 0 a single unanswered request ends the read with exit 1.
        QTest::newRow("silent module, read gives up")
            << QStringList{"--silent"}
            << QStringList{"read", "--samples", "1", "--max-resends", "0", "--interval", "5"} + port
            << 1 << ""
            << "did not answer" << 0;
        // --disconnect-after takes the pty away during the read; the samples printed before stay
        // on standard output, and the exit is 3, as for a port that never opened.
        QTest::newRow("port vanishes while reading")
            << QStringList{"--disconnect-after", "3"}
            << QStringList{"read", "--json", "--max-resends", "1000"} + port << 3 << "\"registers\""
            << "vanished" << -1;
        // A path that does not exist gives exit 3; no simulator is started since the args hold no
        // {PORT}.
        QTest::newRow("missing device")
            << QStringList{} << QStringList{"info", "--port", "/dev/k3vm5td-no-such-tty"} << 3 << ""
            << "no such device" << 0;
        // Registers run from 0 to 99; 100 is one past the end and the check gives exit 2.
        QTest::newRow("register out of range")
            << QStringList{} << QStringList{"write", "100", "1"} + port << 2 << ""
            << "REG must be a register from 0 to 99" << 0;
        // 65536 is one past 0xFFFF, the largest value a single register takes.
        QTest::newRow("value out of range")
            << QStringList{} << QStringList{"write", "5", "65536"} + port << 2 << ""
            << "VALUE must be from 0 to 65535" << 0;
        // 0x10000 is the same 65536 in hex and gets the same message.
        QTest::newRow("hex value out of range")
            << QStringList{} << QStringList{"write", "5", "0x10000"} + port << 2 << ""
            << "VALUE must be from 0 to 65535" << 0;
        // Numbers: decimal, or hexadecimal after 0x; anything else is named as no number.
        QTest::newRow("hex value") << QStringList{} << QStringList{"write", "14", "0x10"} + port
                                   << 0 << "write 16 to register 14: confirmed"
                                   << "" << 1;
        // The prefix is taken in either case and the digits in any case: 0X0E is register 14,
        // 0xFfFf is 65535.
        QTest::newRow("hex register, upper case")
            << QStringList{} << QStringList{"write", "0X0E", "0xFfFf"} + port << 0
            << "write 65535 to register 14: confirmed"
            << "" << 1;
        // A leading zero does not mean octal: 014 stays 14 and 010 stays 10.
        QTest::newRow("leading zeros stay decimal")
            << QStringList{} << QStringList{"write", "014", "010"} + port << 0
            << "write 10 to register 14: confirmed"
            << "" << 1;
        // 0x14 is register 20 and 0x7FFFFFFF is 2147483647, written across registers 20 and 21.
        QTest::newRow("hex write32")
            << QStringList{} << QStringList{"write32", "0x14", "0x7FFFFFFF"} + port << 0
            << "write 2147483647 to registers 20/21: confirmed"
            << "" << 1;
        // Each text is refused whole: trailing letters, a decimal point, a plus sign, a leading or
        // trailing space, a bare or broken 0x, the empty string and non-ASCII digits. The message
        // quotes the text exactly and ends the line; the row names are built from the text so each
        // stays unique.
        for (const char* text : {"12abc", "1.5", "+5", " 12", "12 ", "0x", "0x1g", "", "١٢"})
            QTest::newRow(qPrintable(QStringLiteral("value '%1'").arg(QString::fromUtf8(text))))
                << QStringList{} << QStringList{"write", "14", text} + port << 2 << ""
                << QStringLiteral("k3vm5td-cli: not a number: '%1'\n").arg(QString::fromUtf8(text))
                << 0;
        // Exponent notation is no number either, and the register argument is checked the same way
        // as the value.
        QTest::newRow("register not a number")
            << QStringList{} << QStringList{"write32", "1e1", "5"} + port << 2 << ""
            << "not a number: '1e1'" << 0;
        // Option values go through the same number check as positional arguments.
        QTest::newRow("samples not a number")
            << QStringList{} << QStringList{"read", "--samples", "ten"} + port << 2 << ""
            << "not a number: 'ten'" << 0;
        // --com takes only the number, so COM2 is refused as no number.
        QTest::newRow("com not a number")
            << QStringList{} << QStringList{"info", "--com", "COM2"} << 2 << ""
            << "not a number: 'COM2'" << 0;
        // write32 fills REG and REG+1, so the highest register it can start at is 98.
        QTest::newRow("write32 high register past the end")
            << QStringList{} << QStringList{"write32", "99", "1"} + port << 2 << ""
            << "from 0 to 98" << 0;
        // The accepted range joins the signed and the unsigned 32-bit ranges; 4294967296 is 2^32,
        // one past the top.
        QTest::newRow("write32 value out of range")
            << QStringList{} << QStringList{"write32", "10", "4294967296"} + port << 2 << ""
            << "VALUE must be from -2147483648 to 4294967295 (a signed or an unsigned 32-bit "
               "value)"
            << 0;
        // -0x80000001 is -2147483649, one below the bottom; a minus sign may lead a hex number.
        QTest::newRow("write32 below the signed range")
            << QStringList{} << QStringList{"write32", "10", "-0x80000001"} + port << 2 << ""
            << "VALUE must be from -2147483648 to 4294967295" << 0;
        // Both spellings of the 32 bits, and what the module makes of them.
        QTest::newRow("write32 negative hex")
            << QStringList{} << QStringList{"write32", "10", "-0x10"} + port << 0
            << "write -16 to registers 10/11: confirmed"
            << "k3vm5td-cli: -0x10: the module gets 0xFFFFFFF0, which it reads as -16\n"
            << 1;
        // Values above 2147483647 are written as given, while standard error shows how the module
        // reads the same bits as signed: 0xFFFFFFFF reads as -1.
        QTest::newRow("write32 unsigned hex")
            << QStringList{} << QStringList{"write32", "10", "0xFFFFFFFF"} + port << 0
            << "write 4294967295 to registers 10/11: confirmed"
            << "k3vm5td-cli: 0xFFFFFFFF: the module gets 0xFFFFFFFF, which it reads as -1\n"
            << 1;
        // 2147483648 is 0x80000000, which read as signed is the smallest 32-bit value.
        QTest::newRow("write32 unsigned decimal")
            << QStringList{} << QStringList{"write32", "10", "2147483648"} + port << 0
            << "write 2147483648 to registers 10/11: confirmed"
            << "the module gets 0x80000000, which it reads as -2147483648\n"
            << 1;
        // Channel 9 is one past the 8 channels; the message gives both ways of naming a channel
        // and how they pair.
        QTest::newRow("run channel 9")
            << QStringList{} << QStringList{"run", "9", "on"} + port << 2 << ""
            << "CH must be a channel from 1 to 8 or Y00 to Y07, not '9' (1 is Y00, 2 is Y01, "
               "... 8 is Y07)"
            << 0;
        // Channels by number (1 is Y00) or by the name the window and read give them.
        QTest::newRow("run by number") << QStringList{} << QStringList{"run", "3", "on"} + port << 0
                                       << "run channel 3 (Y02) on (register 26): confirmed"
                                       << "" << 1;
        // Y02 and 3 name the same channel; its run register 26 fits blocks of 10 registers per
        // channel with the run command at offset 6: 10 × 2 + 6 = 26.
        QTest::newRow("run by Y name") << QStringList{} << QStringList{"run", "Y02", "on"} + port
                                       << 0 << "run channel 3 (Y02) on (register 26): confirmed"
                                       << "" << 1;
        // Lower case and a single digit are both taken: y7 is Y07, channel 8, whose run register
        // is 10 × 7 + 6 = 76.
        QTest::newRow("run by short y name")
            << QStringList{} << QStringList{"run", "y7", "off"} + port << 0
            << "run channel 8 (Y07) off (register 76): confirmed"
            << "" << 1;
        // Refused spellings: past Y07 in two forms, 0, a wrong letter, a sign, and three digits;
        // each is quoted in the message.
        for (const char* ch : {"Y08", "Y8", "0", "X00", "Y-1", "Y002"})
            QTest::newRow(qPrintable(QStringLiteral("run channel %1").arg(QLatin1String(ch))))
                << QStringList{} << QStringList{"run", ch, "on"} + port << 2 << ""
                << QStringLiteral("or Y00 to Y07, not '%1'").arg(QLatin1String(ch)) << 0;
        // Each channel's JSON object carries its number and its Y name side by side.
        QTest::newRow("read names the channels")
            << QStringList{} << QStringList{"read", "--samples", "1", "--json"} + port << 0
            << "\"channel\":1,\"name\":\"Y00\","
            << "" << 1;
        // The table heads each column with both names.
        QTest::newRow("read as a table names both")
            << QStringList{} << QStringList{"read", "--samples", "1"} + port << 0
            << "    Y00 (1)     Y01 (2)"
            << "" << -1;
        // One sample spans no interval: no rate; and the counts take their singular.
        QTest::newRow("summary of one sample")
            << QStringList{} << QStringList{"read", "--samples", "1", "--json"} + port << 0 << ""
            << "summary: 1 sample accepted, 0 resends, 0 refused\n"
            << 1;
        // With no resends one request is sent, and the count takes the singular.
        QTest::newRow("one request")
            << QStringList{"--silent"}
            << QStringList{"read", "--samples", "1", "--max-resends", "0", "--interval", "5"} + port
            << 1 << ""
            << "did not answer (1 request)\n"
            << 0;
        // info --json gives one object whatever the module does.
        QTest::newRow("info json, another kind of device")
            << QStringList{"--set", "98=18081"} << QStringList{"info", "--json"} + port << 1
            << "\"answered\":true,\"firmware\":\"1.50\",\"identity\":18081,\"identity_ok\":false"
            << "identity code 18081, expected 18080" << 1;
        // A silent module still yields a JSON object, with identity null, and exit 1.
        QTest::newRow("info json, silent module")
            << QStringList{"--silent"} << QStringList{"info", "--json"} + port << 1
            << "\"answered\":false,\"identity\":null,\"identity_ok\":false"
            << "did not answer (2 requests)" << 1;
        // The state word must be exactly 'on' or 'off'.
        QTest::newRow("run neither on nor off")
            << QStringList{} << QStringList{"run", "1", "go"} + port << 2 << ""
            << "'on' or 'off'" << 0;
        // --com accepts 1 to 8 only.
        QTest::newRow("com 9") << QStringList{} << QStringList{"info", "--com", "9"} << 2 << ""
                               << "from 1 to 8" << 0;
        // A number past COM8 points at what reaches it; a Windows name at --com.
        QTest::newRow("com 12")
            << QStringList{} << QStringList{"info", "--com", "12"} << 2 << ""
            << "--com takes a port number from 1 to 8; give --port DEVICE, or lead COM1..COM8 to "
               "the device in the port map file "
            << 0;
        // com3 is tried as a path on Linux and fails to open with exit 3; the message adds the
        // hint to use --com 3.
        QTest::newRow("a Windows name on Linux")
            << QStringList{} << QStringList{"info", "--port", "com3"} << 3 << ""
            << "cannot open com3: no such device (COM3 is a Windows name: on Linux give --com 3"
            << 0;
        // Every command gives the hint, not only info.
        QTest::newRow("a Windows name on Linux, test")
            << QStringList{} << QStringList{"test", "--yes", "--channels", "1", "--port", "COM3"}
            << 3 << "on Linux give --com 3"
            << "" << 1;
        // For test and flash the hint goes to standard output, as one line, rather than to
        // standard error as with info.
        QTest::newRow("a Windows name on Linux, flash")
            << QStringList{}
            << QStringList{"flash", "--image", "500k", "--allow-placeholder", "--port", "COM3"} << 3
            << "on Linux give --com 3"
            << "" << 1;
        // The tolerance is a percentage with decimals; anything else is no number.
        QTest::newRow("tolerance not a number")
            << QStringList{} << QStringList{"test", "--yes", "--tolerance", "1,5"} + port << 2 << ""
            << "not a number: '1,5'" << 0;
        // 0.05 is below the 0.1 floor of the percentage.
        QTest::newRow("tolerance out of range")
            << QStringList{} << QStringList{"test", "--yes", "--tolerance", "0.05"} + port << 2
            << ""
            << "--tolerance takes 0.1 to 50" << 0;
        // --pulses is checked like every other number.
        QTest::newRow("pulses not a number")
            << QStringList{} << QStringList{"test", "--yes", "--pulses", "12abc"} + port << 2 << ""
            << "not a number: '12abc'" << 0;
        // info --json: an object also when the port does not open.
        QTest::newRow("info json, missing device")
            << QStringList{} << QStringList{"info", "--json", "--port", "/dev/k3vm5td-no-such-tty"}
            << 3
            << "{\"answered\":false,\"error\":\"cannot open /dev/k3vm5td-no-such-tty: no such "
               "device\",\"identity\":null,\"identity_ok\":false,\"opened\":false,\"port\":\"/"
               "dev/k3vm5td-no-such-tty\"}"
            << "no such device" << 1;
        // Short options for the most used.
        QTest::newRow("-j and -p") << QStringList{} << QStringList{"info", "-j", "-p", "{PORT}"}
                                   << 0 << "\"identity_ok\":true"
                                   << "" << 1;
        // -h after a command prints that command's usage, with exit 0.
        QTest::newRow("-h") << QStringList{} << QStringList{"read", "-h"} << 0
                            << "Usage: k3vm5td-cli read"
                            << "" << -1;
        // help COMMAND prints the same usage as COMMAND --help.
        QTest::newRow("help COMMAND") << QStringList{} << QStringList{"help", "write32"} << 0
                                      << "Usage: k3vm5td-cli write32 REG VALUE"
                                      << "" << -1;
        // An unknown name after help is a usage error with exit 2.
        QTest::newRow("help of an unknown command")
            << QStringList{} << QStringList{"help", "poke"} << 2 << ""
            << "unknown command 'poke'" << 0;
        // A wrong line names what is wrong, in two lines, not the whole usage.
        QTest::newRow("unknown option without a command")
            << QStringList{} << QStringList{"--bogus"} << 2 << ""
            << "k3vm5td-cli: unknown option --bogus\nk3vm5td-cli: try 'k3vm5td-cli --help'\n"
            << 0;
        // -V is refused, and the message points to --version.
        QTest::newRow("-V") << QStringList{} << QStringList{"-V"} << 2 << ""
                            << "k3vm5td-cli: unknown option -V (the version is --version)\n"
                               "k3vm5td-cli: try 'k3vm5td-cli --help'\n"
                            << 0;
        // Options alone, with no command, list the commands rather than running one.
        QTest::newRow("options without a command")
            << QStringList{} << QStringList{"--port", "/dev/x"} << 2 << ""
            << "k3vm5td-cli: no command given; one of: info, read, write, write32, run, flash, "
               "test, ports, doctor, results\n"
            << 0;
        // An option taken as another option's value is caught and both are named.
        QTest::newRow("a value forgotten")
            << QStringList{} << QStringList{"read", "--samples", "--port", "/dev/x"} << 2 << ""
            << "k3vm5td-cli: --samples needs a number, not the option --port\n"
            << 0;
        // --port as the last word has no device to take.
        QTest::newRow("a value missing at the end")
            << QStringList{} << QStringList{"info", "--port"} << 2 << ""
            << "k3vm5td-cli: --port needs a device\n"
            << 0;
        // ports lists the mapping without opening anything, so the port options are refused.
        QTest::newRow("ports takes no port")
            << QStringList{} << QStringList{"ports", "--port", "/dev/x"} << 2 << ""
            << "ports opens no port: it takes no --port, --com or --trace" << 0;
        // --port and --com together are refused, since both name the port.
        QTest::newRow("port and com")
            << QStringList{} << QStringList{"info", "--com", "1"} + port << 2 << ""
            << "either --port or --com" << 0;
        QTest::newRow("unknown option") << QStringList{} << QStringList{"info", "--fast"} << 2 << ""
                                        << "unknown option --fast" << 0;
        QTest::newRow("unknown command") << QStringList{} << QStringList{"poke"} << 2 << ""
                                         << "unknown command 'poke'" << 0;
        // No arguments at all print the top usage to standard error with exit 2.
        QTest::newRow("no command") << QStringList{} << QStringList{} << 2 << ""
                                    << "Usage: k3vm5td-cli COMMAND" << 0;
        // --help exits 0 and prints to standard output, unlike the usage printed on an error.
        QTest::newRow("help") << QStringList{} << QStringList{"--help"} << 0 << "Exit codes"
                              << "" << -1;
        // What the help says of placeholders, channels, numbers, and the platform's ports.
        QTest::newRow("help: placeholders")
            << QStringList{} << QStringList{"--help"} << 0
            << "flash --image refuses a build's placeholder images unless --allow-placeholder"
            << "" << -1;
        // The flash usage shows its two forms: a built-in image by name, or a file.
        QTest::newRow("help: flash usage")
            << QStringList{} << QStringList{"flash", "--help"} << 0
            << "Usage: k3vm5td-cli flash (--image 500k|250k [--allow-placeholder] | FILE "
               "[--force]) [--verify] [--json]"
            << "" << -1;
        // The pairing of channel numbers and Y names appears in the general help and in the help
        // of read and run.
        for (const char* c : {"--help", "read", "run"})
            QTest::newRow(qPrintable(QStringLiteral("channel names in %1 help").arg(c)))
                << QStringList{} << QStringList{c, "--help"} << 0 << "1 is Y00"
                << "" << -1;
        // Registers 0..9 belong to channel 1, 10..19 to channel 2 and so on: the block layout that
        // the run registers 26 and 76 above follow.
        QTest::newRow("write help: registers by channel")
            << QStringList{} << QStringList{"write", "--help"} << 0
            << "0..9 to channel 1 (Y00), 10..19 to channel 2 (Y01)"
            << "" << -1;
        QTest::newRow("help: hex") << QStringList{} << QStringList{"write", "--help"} << 0
                                   << "hexadecimal after 0x (write 14 0x10)"
                                   << "" << -1;
        // On this platform the examples name a Linux device path.
        QTest::newRow("help: examples name this platform's ports")
            << QStringList{} << QStringList{"--help"} << 0
            << "  k3vm5td-cli info --port /dev/ttyUSB0\n"
            << "" << -1;
        QTest::newRow("help: which commands take a port")
            << QStringList{} << QStringList{"--help"} << 0
            << "Every command but ports takes --port DEVICE (-p DEVICE) or --com N"
            << "" << -1;
        // doctor lists --trace among its own options, not only the general help.
        QTest::newRow("doctor help: --trace among its options")
            << QStringList{} << QStringList{"doctor", "--help"} << 0
            << "  --trace FILE    write every byte sent and received"
            << "" << -1;
        // The note ties register numbers to mbpoll's one-based -r, in the general help and in
        // three commands' help.
        for (const char* c : {"--help", "read", "write", "write32"})
            QTest::newRow(qPrintable(QStringLiteral("register numbers in %1 help").arg(c)))
                << QStringList{} << QStringList{c, "--help"} << 0
                << "Registers are the protocol's addresses, counted from 0 (register 14 is "
                   "address 14);\nmbpoll's -r counts from 1"
                << "" << -1;
        // The ports help names the three sources of the mapping.
        QTest::newRow("ports help: the mapping")
            << QStringList{} << QStringList{"ports", "--help"} << 0
            << "(environment K3VM5TD_COMn, the port map file ports.conf, or detected)"
            << "" << -1;
        // The version, then which images the build carries: a notice and one line each.
        QTest::newRow("version") << QStringList{} << QStringList{"--version"} << 0
                                 << "\"CAN:250K\" can250k.bin: 12564 bytes, SHA-256 "
                                 << "" << 4;
        // Each command's help starts with its own usage line.
        for (const char* c : {"info", "read", "write", "write32", "run", "ports", "doctor"})
            QTest::newRow(qPrintable(QStringLiteral("%1 --help").arg(QLatin1String(c))))
                << QStringList{} << QStringList{c, "--help"} << 0
                << QStringLiteral("Usage: k3vm5td-cli %1").arg(QLatin1String(c)) << "" << -1;
        // The program name and version come first, the image list starts on the second line; four
        // lines in all.
        QTest::newRow("version line") << QStringList{} << QStringList{"--version"} << 0
                                      << "k3vm5td-cli 1.50\nFirmware images: "
                                      << "" << 4;
    }
    void commands() {
        QFETCH(QStringList, simFlags);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, outHas);
        QFETCH(QString, errHas);
        QFETCH(int, outLines);
        // Lines that never reach a port run without a module.
        std::optional<Sim> sim;
        // Rows with literal paths, or with no port at all, run with no simulator; their errors
        // come before any port is used.
        if (args.join(QLatin1Char(' ')).contains(QStringLiteral("{PORT}"))) {
            sim.emplace(simFlags);
            // Fails the row when the simulator printed no device.
            CHECK_STARTED(*sim);
        }
        // Without a simulator the empty device replaces nothing, since such args hold no {PORT}.
        const Result r = runCli(withPort(args, sim ? sim->device() : QString()));
        // Both streams go into every failure message, so a failing row shows the whole output.
        const QString context = QStringLiteral("out: %1\nerr: %2").arg(r.out, r.err);
        QVERIFY2(r.exitCode == exitCode, qPrintable(context));
        QVERIFY2(r.out.contains(outHas), qPrintable(context));
        QVERIFY2(r.err.contains(errHas), qPrintable(context));
        // Empty lines are dropped before counting, so a trailing newline adds nothing.
        if (outLines >= 0)
            QCOMPARE(r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), outLines);
    }

    // --version is for users: how to build with the real images only with --verbose.
    void versionBuildHintOnlyVerbose() {
        // Plain --version must not mention K3VM5TD_FIRMWARE_DIR.
        const Result plain = runCli({"--version"});
        QCOMPARE(plain.exitCode, 0);
        QVERIFY2(!plain.out.contains(QStringLiteral("K3VM5TD_FIRMWARE_DIR")),
                 qPrintable(plain.out));
        const Result verbose = runCli({"--version", "--verbose"});
        QCOMPARE(verbose.exitCode, 0);
        // The verbose output begins with the whole plain output; trimming drops the trailing
        // newline, so the extra text may follow on the same line or after it.
        QVERIFY(verbose.out.startsWith(plain.out.trimmed()));
        // The build hint is required only when the version text mentions PLACEHOLDERS; with real
        // images neither output has to carry it.
        if (plain.out.contains(QStringLiteral("PLACEHOLDERS")))
            QVERIFY2(
                verbose.out.contains(QStringLiteral("build with -DK3VM5TD_FIRMWARE_DIR=<dir>")),
                qPrintable(verbose.out));
    }

    // The rate counts the intervals between samples: two samples at least 200 ms apart
    // make at most 5 per second, however long the first reply took to come.
    void summaryRateCountsIntervals() {
        Sim sim;
        CHECK_STARTED(sim);
        // Two samples 200 ms apart make one interval of at least 0.2 s, so at most 1 / 0.2 = 5
        // samples/s; a slow first reply falls outside the interval and cannot change that bound.
        const Result r = runCli(
            {"read", "--samples", "2", "--interval", "200", "--json", "--port", sim.device()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("summary: 2 samples accepted, 0 resends, 0 refused, "
                                              "([0-9.]+) samples/s\n"))
                .match(r.err);
        QVERIFY2(m.hasMatch(), qPrintable(r.err));
        const double rate = m.captured(1).toDouble();
        // 5.1 sits just over 5, leaving room for the rounding of the printed rate; the rate must
        // also be above 0.
        QVERIFY2(rate > 0 && rate <= 5.1, qPrintable(r.err));
    }

    // Ctrl-C ends an endless read with the summary and success.
    void interruptedRead() {
        Sim sim;
        CHECK_STARTED(sim);
        QProcess p;
        // No --samples, so the read runs until it is stopped.
        p.start(binary(QStringLiteral("k3vm5td-cli")), {"read", "--json", "--port", sim.device()});
        QByteArray outText;
        QElapsedTimer t;
        t.start();
        // Reads standard output until the first full line, the timeout or the end of the process,
        // whichever comes first; each wait lasts at most one second.
        while (!outText.contains('\n') && t.elapsed() < kProcessTimeoutMs &&
               p.state() != QProcess::NotRunning) {
            p.waitForReadyRead(1000);
            outText += p.readAllStandardOutput();
        }
        // The first line must be a sample, so the signal arrives while the read is under way
        // rather than before it starts.
        QVERIFY2(outText.contains("\"registers\""), outText.constData());
        ::kill(static_cast<pid_t>(p.processId()), SIGINT);
        // SIGINT, as Ctrl-C sends, must end the process normally with code 0 rather than kill it
        // by the signal.
        QVERIFY(p.waitForFinished(kProcessTimeoutMs));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY(p.readAllStandardError().contains("summary: "));
    }

    // Writes reach the module's registers: read back through the tool's own poll, on a
    // quiet line, one that echoes every request and one with stray bytes before answers.
    void writesReadBack_data() {
        // Each row is the simulator flags that give the line condition its name.
        QTest::addColumn<QStringList>("line");
        QTest::newRow("quiet line") << QStringList{};
        QTest::newRow("line echoes every request") << QStringList{"--local-echo"};
        // --garbage-before takes the hex bytes put ahead of each answer.
        QTest::newRow("00 FF before each answer") << QStringList{"--garbage-before", "00ff"};
        QTest::newRow("both") << QStringList{"--local-echo", "--garbage-before", "00ff"};
    }
    void writesReadBack() {
        QFETCH(QStringList, line);
        // One simulator serves every call below; each write is a separate tool process, so what
        // the read finds is held in the simulator's registers.
        Sim sim(line);
        CHECK_STARTED(sim);
        const QString dev = sim.device();
        QCOMPARE(runCli({"write", "14", "4321", "--port", dev}).exitCode, 0);
        // -5 as 32 bits is 0xFFFFFFFB: register 10 gets the low word 0xFFFB, register 11 the high
        // word 0xFFFF.
        QCOMPARE(runCli({"write32", "10", "-5", "--port", dev}).exitCode, 0);
        // 1000000000 is 0x3B9ACA00: register 20 gets 0xCA00, register 21 gets 0x3B9A.
        QCOMPARE(runCli({"write32", "20", "1000000000", "--port", dev}).exitCode, 0);
        // Channel 3 is Y02, whose run register is 26.
        QCOMPARE(runCli({"run", "3", "on", "--port", dev}).exitCode, 0);
        const Result r = runCli({"read", "--samples", "3", "--json", "--port", dev});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        // 0 resends on every row: echoed requests and stray leading bytes must not cost a resend.
        QVERIFY2(r.err.contains(QStringLiteral("summary: 3 samples accepted, 0 resends")),
                 qPrintable(r.err));
        const QJsonObject s = lastJsonLine(r.out);
        const QJsonArray regs = s.value(QStringLiteral("registers")).toArray();
        // The sample carries the whole map of 100 registers, indexed from 0.
        QCOMPARE(regs.size(), 100);
        QCOMPARE(regs[14].toInt(), 4321);
        QCOMPARE(regs[10].toInt(), 0xFFFB);
        QCOMPARE(regs[11].toInt(), 0xFFFF);
        QCOMPARE(regs[20].toInt(), 0xCA00);
        QCOMPARE(regs[21].toInt(), 0x3B9A);
        QCOMPARE(regs[26].toInt(), 1);
        const QJsonArray ch = s.value(QStringLiteral("channels")).toArray();
        // channels is indexed from 0: index 1 is channel 2 with registers 10..19, index 2 is
        // channel 3 with 20..29, and set_pulses joins the two words back into a signed value.
        QCOMPARE(ch[1].toObject().value(QStringLiteral("set_pulses")).toInt(), -5);
        QCOMPARE(ch[2].toObject().value(QStringLiteral("set_pulses")).toInt(), 1000000000);
        QCOMPARE(ch[2].toObject().value(QStringLiteral("run_command")).toInt(), 1);
        // 18080 is the identity code the tool expects.
        QCOMPARE(s.value(QStringLiteral("identity")).toInt(), 18080);
    }

    // The example of 'help registers' runs as printed and sets up and starts the channel
    // that it names, each value in the register that the table gives it.
    void registersHelpExampleRuns() {
        // The examples are read from the help itself, so they are checked as printed.
        const Result help = runCli({"help", "registers"});
        QCOMPARE(help.exitCode, 0);
        Sim sim;
        CHECK_STARTED(sim);
        QStringList commands;
        // Only lines indented by two spaces and starting with the program name count as example
        // commands.
        for (QString line : help.out.split(QLatin1Char('\n'))) {
            if (!line.startsWith(QStringLiteral("  k3vm5td-cli ")))
                continue;
            // Text after # is a comment in the help and is cut off before splitting.
            line = line.section(QLatin1Char('#'), 0, 0).trimmed();
            // Split on single spaces with empty parts dropped, then the program name removed, so
            // each example must be plain space-separated words.
            QStringList args = line.split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(1);
            const qsizetype port = args.indexOf(QStringLiteral("--port"));
            // Each example must name --port followed by a device; that device is replaced by the
            // simulator's.
            QVERIFY2(port >= 0 && port + 1 < args.size(), qPrintable(line));
            args[port + 1] = sim.device();
            const Result r = runCli(args);
            QVERIFY2(r.exitCode == 0, qPrintable(line + QLatin1Char('\n') + r.out + r.err));
            // The command names are collected for the check that a run is among them.
            commands << args.first();
        }
        // At least one example must start a channel, or the running check below has nothing to
        // test.
        QVERIFY2(commands.contains(QStringLiteral("run")), qPrintable(help.out));
        const Result r = runCli({"read", "--samples", "1", "--json", "--port", sim.device()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        // Index 2 is channel 3, Y02, the channel the example names; its values must be those the
        // example wrote.
        const QJsonObject y02 =
            lastJsonLine(r.out).value(QStringLiteral("channels")).toArray().at(2).toObject();
        QCOMPARE(y02.value(QStringLiteral("name")).toString(), QStringLiteral("Y02"));
        QCOMPARE(y02.value(QStringLiteral("set_pulses")).toInt(), 5000);
        QCOMPARE(y02.value(QStringLiteral("target_frequency")).toInt(), 1000);
        QCOMPARE(y02.value(QStringLiteral("start_frequency")).toInt(), 100);
        QCOMPARE(y02.value(QStringLiteral("acceleration")).toInt(), 200);
        QCOMPARE(y02.value(QStringLiteral("run_command")).toInt(), 1);
        // running being true shows the simulator acted on the run command, not just stored the
        // register.
        QVERIFY(y02.value(QStringLiteral("running")).toBool());
    }

    // A rejected value never opens the port: the trace holds no frame at all.
    void rejectedValueSendsNothing() {
        Sim sim;
        CHECK_STARTED(sim);
        QTemporaryDir dir;
        const QString trace = dir.filePath(QStringLiteral("trace.txt"));
        // 70000 is over 65535, so the write is refused with exit 2.
        const Result r = runCli({"write", "5", "70000", "--port", sim.device(), "--trace", trace});
        QCOMPARE(r.exitCode, 2);
        QFile f(trace);
        // The file must exist, so the tool created it in the new folder, and it must be empty.
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray());
    }

    // Every frame on one line: its time in microseconds, the port, its direction, its bytes.
    void traceFrames() {
        Sim sim;
        CHECK_STARTED(sim);
        QTemporaryDir dir;
        const QString trace = dir.filePath(QStringLiteral("trace.txt"));
        // Two runs with a trace file each, so the frames of info and those of write are checked
        // apart.
        QCOMPARE(runCli({"info", "--port", sim.device(), "--trace", trace}).exitCode, 0);
        QCOMPARE(
            runCli({"write", "6", "1", "--port", sim.device(), "--trace", trace + "2"}).exitCode,
            0);
        QFile f(trace), g(trace + "2");
        QVERIFY(f.open(QIODevice::ReadOnly) && g.open(QIODevice::ReadOnly));
        const QString poll = QString::fromLatin1(f.readAll());
        const QString write = QString::fromLatin1(g.readAll());
        // Escaped so that any character special to regular expressions in the device path matches
        // literally.
        const QString port = QRegularExpression::escape(sim.device());
        // info's poll request must appear as one TX line, bytes in upper-case hex separated by
        // single spaces.
        QVERIFY2(
            QRegularExpression(QStringLiteral("(?m)^\\d+ %1 TX 01 03 00 00 00 64 44 21$").arg(port))
                .match(poll)
                .hasMatch(),
            qPrintable(poll));
        // The whole 205-byte reply stands on one line.
        QVERIFY2(QRegularExpression(
                     QStringLiteral("(?m)^\\d+ %1 RX 01 03 C8( [0-9A-F]{2}){202}$").arg(port))
                     .match(poll)
                     .hasMatch(),
                 qPrintable(poll));
        // One format for every line, notes too: time, source, then the rest.
        for (const QString& line : poll.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            QVERIFY2(QRegularExpression(QStringLiteral("^\\d+ %1 (TX|RX|--) ").arg(port))
                         .match(line)
                         .hasMatch(),
                     qPrintable(line));
        // The write: after the identity read, the request and then its whole echo (in one
        // or more reads).
        const QStringList lines = write.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // indexOf with a regular expression finds the first whole line that matches, or -1 when
        // none does.
        const qsizetype read = lines.indexOf(
            QRegularExpression(QStringLiteral("^\\d+ \\S+ TX 01 03 00 00 00 64 44 21$")));
        const qsizetype sent = lines.indexOf(
            QRegularExpression(QStringLiteral("^\\d+ \\S+ TX 01 06 00 06 00 01 A8 0B$")));
        // The identity read must come first and the write request after it.
        QVERIFY2(read >= 0 && sent > read, qPrintable(write));
        QStringList echo;
        // Every RX line after the request is collected; joined, they must equal the request
        // exactly, so the echo may be split over reads but nothing else may arrive.
        for (qsizetype i = sent + 1; i < lines.size(); ++i)
            if (lines[i].contains(QStringLiteral(" RX ")))
                echo << lines[i].section(QStringLiteral(" RX "), 1);
        QVERIFY2(echo.join(QLatin1Char(' ')) == QStringLiteral("01 06 00 06 00 01 A8 0B"),
                 qPrintable(write));
    }

    // A port that another process holds: exit 3, nothing written.
    void busyPort() {
        Sim sim;
        CHECK_STARTED(sim);
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
        const int fd = ::open(sim.device().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(fd >= 0);
        // The exclusive lock, taken without waiting, is held for the whole tool run and released
        // only afterwards.
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const Result r = runCli({"write", "6", "1", "--port", sim.device()});
        ::close(fd);
        // Exit 3, as for any port that cannot be opened, with 'busy' in the message.
        QVERIFY2(r.exitCode == 3, qPrintable(r.err));
        QVERIFY(r.err.contains(QStringLiteral("busy")));
    }

    // A port that exists but that the user may not open: the tool names the device, the
    // group that may open it, and how to join that group. The device is the simulator's
    // pty handed to root:dialout 0660, opened by an unprivileged user outside that group.
    void portNotAllowed_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("opening"); // what the first line of the message starts with
        // {PORT} is filled with the pty path both in args and in the expected opening.
        QTest::newRow("info") << QStringList{"info", "--port", "{PORT}"}
                              << "k3vm5td-cli: cannot open {PORT}: permission denied;";
        // flash reports by port, each line led by the device, so its opening differs from info's.
        QTest::newRow("flash") << QStringList{"flash",  "--image", "500k", "--allow-placeholder",
                                              "--port", "{PORT}"}
                               << "{PORT}: cannot open the port: permission denied;";
    }
    void portNotAllowed() {
        QFETCH(QStringList, args);
        QFETCH(QString, opening);
        // Three skips: root to change the pty's owner, setpriv to run as another user, and the
        // dialout group to own the device.
        if (::geteuid() != 0)
            QSKIP("needs root, to hand a device to a group that the test user is not in");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("needs setpriv (util-linux) to run the tool as an unprivileged user");
        const group* dialout = ::getgrnam("dialout");
        if (!dialout)
            QSKIP("needs the group dialout");
        // User and group 65534 with no supplementary groups, so the tool runs outside dialout
        // whatever groups the test user has.
        const QStringList asNobody{"--reuid=65534", "--regid=65534", "--clear-groups",
                                   binary(QStringLiteral("k3vm5td-cli"))};
        // Like runCli but through setpriv; on timeout the Result keeps exit code -1 and empty
        // output.
        const auto run = [&](const QStringList& a) {
            QProcess p;
            p.start(setpriv, asNobody + a);
            Result r;
            if (p.waitForFinished(kProcessTimeoutMs)) {
                r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
                r.out = QString::fromUtf8(p.readAllStandardOutput());
                r.err = QString::fromUtf8(p.readAllStandardError());
            } else {
                p.kill();
                p.waitForFinished(5000);
            }
            return r;
        };
        // A first --help run checks that user 65534 can reach and run the binary at all; if not,
        // the test is skipped rather than failed.
        if (run({"--help"}).exitCode != 0)
            QSKIP("the user 65534 cannot run the tool from the build tree");

        Sim sim;
        CHECK_STARTED(sim);
        const QByteArray device = sim.device().toLocal8Bit();
        // Owner root (uid 0), group dialout, read and write for those two only, so user 65534 has
        // no access.
        QCOMPARE(::chown(device.constData(), 0, dialout->gr_gid), 0);
        QCOMPARE(::chmod(device.constData(), 0660), 0);
        const Result r = run(withPort(args, sim.device()));
        QVERIFY2(r.exitCode == 3, qPrintable(r.err));
        opening.replace(QStringLiteral("{PORT}"), sim.device());
        // A single port's message goes to standard error; flash's result lines to standard
        // output.
        const QString said = args.first() == QLatin1String("flash") ? r.out : r.err;
        // The message names the group and the device.
        QVERIFY2(said.contains(opening + QStringLiteral(" only members of the group 'dialout' "
                                                        "may open %1.\n")
                                             .arg(sim.device())),
                 qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("Join the group with 'sudo usermod -aG dialout "
                                              "$USER', then log out and in again")),
                 qPrintable(said));
    }

    // A path that is no serial line says so, for a single port and in a flash result line.
    void notASerialDevice_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        // The single-port template begins with the program name and the flash template with %1;
        // the test tells the two apart by that.
        const QString single = QStringLiteral("k3vm5td-cli: %1 is not a serial device\n");
        const QString flash =
            QStringLiteral("%1: cannot open the port: it is not a serial device\n");
        // {DIR} and {FILE} are replaced by the temporary folder and a file in it once these exist
        // in the test.
        QTest::newRow("directory, info") << "{DIR}" << single;
        QTest::newRow("regular file, info") << "{FILE}" << single;
        QTest::newRow("/dev/null, info") << "/dev/null" << single;
        QTest::newRow("directory, flash") << "{DIR}" << flash;
        QTest::newRow("/dev/null, flash") << "/dev/null" << flash;
    }
    void notASerialDevice() {
        QFETCH(QString, path);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("plain.txt"));
        QFile f(file);
        // The file gets some bytes, so it is an ordinary non-empty file and not a device.
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("not a tty\n") > 0);
        f.close();
        path.replace(QStringLiteral("{DIR}"), dir.path()).replace(QStringLiteral("{FILE}"), file);
        // A message starting with % is the flash form.
        const bool flash = message.startsWith(QLatin1Char('%'));
        const Result r = runCli(
            flash ? QStringList{"flash", "--image", "500k", "--allow-placeholder", "--port", path}
                  : QStringList{"info", "--port", path});
        QVERIFY2(r.exitCode == 3, qPrintable(r.out + r.err));
        // arg fills %1 with the path in either template.
        QVERIFY2((flash ? r.out : r.err).contains(message.arg(path)), qPrintable(r.out + r.err));
    }

    // The simulator names the values an option takes when it refuses one.
    void simulatorOptionMessages_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        // Register 200 is past the simulator's map of 0..127, which is larger than the 100
        // registers the tool reads.
        QTest::newRow("register past the map")
            << QStringList{"--set", "200=1"}
            << "k3vm5td-sim: bad value for --set: '200=1'; the register must be from 0 to 127 "
               "(REG=VALUE with a register 0..127 and a value 0..65535, decimal or 0x..)\n";
        QTest::newRow("value too large")
            << QStringList{"--set", "5=70000"} << "the value must be from 0 to 65535 (REG=VALUE";
        QTest::newRow("no value") << QStringList{"--set", "5"} << "; expected REG=VALUE with";
        QTest::newRow("a speed the module lacks")
            << QStringList{"--baud", "14400"}
            << "k3vm5td-sim: bad value for --baud: '14400'; the speed is one of 1200, 2400, 4800, "
               "9600, 19200, 38400, 57600, 115200\n";
        QTest::newRow("slave address 0")
            << QStringList{"--address", "0"}
            << "k3vm5td-sim: bad value for --address: '0'; a Modbus slave address from 1 to "
               "247, decimal or 0x..\n";
        QTest::newRow("an input the module lacks")
            << QStringList{"--inputs", "0x1FF"}
            << "k3vm5td-sim: bad value for --inputs: '0x1FF'; a mask of the inputs X00..X07 (bit "
               "0 is X00), 0..255 or 0x00..0xFF\n";
    }
    void simulatorOptionMessages() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QProcess p;
        p.start(binary(QStringLiteral("k3vm5td-sim")), args);
        QVERIFY(p.waitForFinished(kProcessTimeoutMs));
        // 2 is the simulator's exit for a bad option, as it is the tool's.
        QCOMPARE(p.exitCode(), 2);
        QCOMPARE(p.readAllStandardOutput(), QByteArray()); // no device line: nothing started
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(message), qPrintable(err));
    }

    // ports.conf naming one device for two COMn: the second is flagged and left out.
    void portMapSameDeviceTwice() {
        // A config folder of the test's own, given as XDG_CONFIG_HOME, so the tool reads only the
        // ports.conf written here.
        QTemporaryDir config;
        QVERIFY(QDir(config.path()).mkpath(QStringLiteral("k3vm5td")));
        QFile conf(config.filePath(QStringLiteral("k3vm5td/ports.conf")));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("COM2=/dev/k3vm5td-test-a\nCOM5=/dev/k3vm5td-test-a\n");
        conf.close();
        // systemEnvironment is read after the record sandbox set XDG_DATA_HOME, so the tool still
        // keeps its records in the test's folder.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        const Result r = runCli({"ports", "--json"}, env);
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.err.contains(QStringLiteral("ports.conf:2: ignored, /dev/k3vm5td-test-a is "
                                               "already COM2 (line 1)\n")),
                 qPrintable(r.err));
        // The array runs COM1 to COM8, so index 1 is COM2 and index 4 is COM5.
        const QJsonArray list = QJsonDocument::fromJson(r.out.toUtf8()).array();
        QCOMPARE(list[1].toObject().value(QStringLiteral("source")).toString(),
                 QStringLiteral("map file"));
        // The file gives COM5 no mapping; another source may still fill it, so only 'map file' is
        // ruled out.
        QVERIFY(list[4].toObject().value(QStringLiteral("source")).toString() !=
                QStringLiteral("map file"));
    }

    // COMn through the environment, as the program maps it; ports lists the mapping.
    void comMappingAndPorts() {
        Sim sim;
        CHECK_STARTED(sim);
        // Taken after the record sandbox changed the environment, so XDG_DATA_HOME still points
        // into the test's folder.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An empty config folder keeps any ports.conf of the user out of the mapping.
        QTemporaryDir config;
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        // K3VM5TD_COM3 maps COM3 to the pty.
        env.insert(QStringLiteral("K3VM5TD_COM3"), sim.device());
        const Result info = runCli({"info", "--com", "3"}, env);
        QVERIFY2(info.exitCode == 0, qPrintable(info.err));
        // info names the COM port and the device it resolved to.
        QVERIFY(info.out.contains(QStringLiteral("port: COM3 (%1)").arg(sim.device())));

        const Result text = runCli({"ports"}, env);
        QCOMPARE(text.exitCode, 0);
        // Each text line: COMn, two spaces, the device, then padding and the source.
        QVERIFY2(QRegularExpression(QStringLiteral("(?m)^COM3  %1 +environment$")
                                        .arg(QRegularExpression::escape(sim.device())))
                     .match(text.out)
                     .hasMatch(),
                 qPrintable(text.out));
        // Exactly 8 lines begin with COM1 to COM8, one per port, mapped or not.
        QCOMPARE(text.out.count(QRegularExpression(QStringLiteral("(?m)^COM[1-8] "))), 8);

        const Result json = runCli({"ports", "--json"}, env);
        QCOMPARE(json.exitCode, 0);
        const QJsonArray list = QJsonDocument::fromJson(json.out.toUtf8()).array();
        QCOMPARE(list.size(), 8);
        // Index 2 is COM3.
        const QJsonObject com3 = list[2].toObject();
        QCOMPARE(com3.value(QStringLiteral("port")).toString(), QStringLiteral("COM3"));
        QCOMPARE(com3.value(QStringLiteral("device")).toString(), sim.device());
        QCOMPARE(com3.value(QStringLiteral("source")).toString(), QStringLiteral("environment"));
    }
};

// No GUI application is created; the tests only start processes and read their output.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
