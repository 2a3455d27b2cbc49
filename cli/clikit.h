#pragma once

// What every command of k3vm5td-cli shares: its output, the words for a port that does
// not open, the port it talks to and the driver it talks through.

#include "cli/args.h"
#include "serial/VKR_ComDrv.h"
#include "serial/portmap.h"
#include "serial/tracingline.h"
#include "station/porttarget.h"

#include <QList>
#include <QString>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace k3vm5td::cli {

enum ExitCode {
    kExitOk = 0,
    kExitModule = 1, // the module did not answer, answered wrongly, or did not confirm
    kExitUsage = 2,
    kExitPort = 3,  // the port could not be opened, or vanished
    kExitStore = 4, // the record store could not be read or written
    // How a module test ended short of a verdict on the module (test only).
    kExitNotTested = 5, // a channel already ran, or the firmware or inputs were not those expected
    kExitNoAnswer = 6,  // the module never answered
    kExitLineLost = 7,  // the port went during the test
    kExitAborted = 8,   // Ctrl-C, SIGTERM, SIGHUP or a closed output stopped it
};

// One line of UTF-8 text to the stream, flushed.
void print(std::FILE* to, const QString& text);
void out(const QString& text);
// "k3vm5td-cli: text" on standard error.
void err(const QString& text);
// A usage error: the message, where to find help, and the exit code for it.
int usage(const QString& command, const QString& message);

QString lineErrorText(LineError e);
// The bootloader's version byte as a version: "2.2" for 0x22.
QString bootloaderVersionText(std::uint8_t version);
// Why an open failed, with what to do about a device this user may not open.
QString openErrorText(LineError e, const std::string& device);

using station::PortTarget;

// Everything one command line has chosen that every command shares.
struct Context {
    QString command;
    ParsedArgs args;
    QList<PortTarget> targets;
    std::shared_ptr<TraceSink> trace;
    std::uint8_t address = 1; // the module's Modbus slave address (--address)
};

// A number the user gave: "not a number: 'TEXT'" when it is none, rangeMessage when it
// lies outside [min, max]; both usage errors. kExitOk and value set when it is right.
int takeNumber(const Context& ctx, const QString& text, qint64 min, qint64 max,
               const QString& rangeMessage, qint64& value);

// Option --name's number into value when it is given (value stays as it is otherwise), as
// takeNumber reads it; rangeMessage defaults to "--name takes MIN to MAX".
int takeOption(const Context& ctx, const QString& name, qint64 min, qint64 max, qint64& value,
               const QString& rangeMessage = {});

// --port (more than once where manyPorts allows) or --com N, appended to targets as they
// were given: kExitOk, or the usage error. Nothing is appended when neither is given.
int readPortTargets(const Context& ctx, bool manyPorts, QList<PortTarget>& targets);

// --address N into ctx.address: kExitOk, or the usage error for a value outside 1..247.
int readAddressOption(Context& ctx);

// --trace FILE into ctx.trace: kExitOk, or the usage error for a file that cannot be written.
int readTraceOption(Context& ctx);

// Opens the target's port at the module's line settings into line; on failure says why on
// standard error (and in *why when given) and returns kExitPort. label names the port.
int openModuleTarget(const Context& ctx, const PortTarget& target, station::ModuleLine& line,
                     QString& label, QString* why = nullptr);

// A driver on this platform's line, traced when --trace asks for it, that takes input the
// moment it arrives. A --port target's device is what every COMn of it opens. Its frames
// in the trace carry the target's name (the device, or COMn), as the program's carry the
// window's.
std::unique_ptr<TVKRCommDriver> makeDriver(const Context& ctx, const PortTarget& target);

// Whether the stream is a terminal that a person reads and answers on: a console on
// Windows, whose C runtime says so with any non-zero value, not only 1.
bool isTerminal(std::FILE* stream);

// The worst of the ports' exit codes: a port that could not be used or vanished (3) before
// a module that failed (1) before success (0).
int worstExitCode(const std::vector<int>& codes);

// "ports.conf:3: ignored, expected COM1..COM8=DEVICE": a warning about the port map file.
QString portMapWarningText(const PortMapWarning& warning);

// COM1..COM8 as this machine maps them now; every line of the port map file that was
// ignored is said on standard error.
std::array<PortMapping, kPortCount> mappedPorts();

// "cannot open LABEL: why", or "LABEL is not a serial device".
QString cannotOpenText(const QString& label, LineError e, const std::string& device);

// "0x08000000": v in upper-case hex with `digits` digits at least, after "0x".
QString hexNumber(std::uint32_t v, int digits);

// "1 sample", "2 samples".
QString plural(qint64 n, const QString& singular, const QString& pluralForm);

int portVanished(const QString& label);

// "1.50" for the version register's 150, "1.5" for 105, "0.7" for 7: the major and the
// minor number as the module reports them, the minor one without a leading zero.
QString firmwareText(std::uint16_t versionRegister);

// "exception 02, illegal data address": a Modbus exception code and its usual name.
QString exceptionText(std::uint8_t code);

} // namespace k3vm5td::cli
