/*
 * Turns the simulator's command line into an Options value and supplies the help and version
 * texts. parseOptions walks the arguments once and looks each one up, first in a table of flags
 * that set a field directly, then in a table of options that consume the next argument through a
 * taker function. A taker returns a Refusal: nullopt once the value is stored, otherwise a reason
 * (possibly empty) that parseOptions appends to its "bad value" message. Numbers go through
 * parseUnsigned or parseSeconds and byte lists through parseHex. Channel faults go through a row
 * table that fixes each option's value form and minimum.
 */
#include "sim/options.h"

#include "sim/registers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

namespace k3vm5td::sim {

namespace {

// Decimal, or hexadecimal with 0x; the whole text must be the number.
std::optional<unsigned long> parseUnsigned(const std::string& text, unsigned long max) {
    // strtoul would itself skip leading whitespace and accept a sign, negating "-5" in unsigned
    // arithmetic, so both are refused before it runs to keep the rule that the whole text is the
    // number.
    if (text.empty() || text.front() == '-' || text.front() == '+' ||
        std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    // strtoul sets errno only on failure (ERANGE on overflow), so it must be cleared first for the
    // check below to mean this call.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes a 0x prefix as hexadecimal but also reads a leading 0 as octal: "010" gives 8,
    // and "09" is refused because parsing stops at the 9.
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // Refused: overflow, no digits at all, trailing text such as the x in "12x", and values above
    // max.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max)
        return std::nullopt;
    return v;
}

// Parses a decimal number with fraction or exponent, as strtod reads it; used for seconds and for
// the turnaround's milliseconds, with min as the lower bound.
std::optional<double> parseSeconds(const std::string& text, double min) {
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan", which isfinite turns away; 1e7 is the common upper bound for
    // every caller.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < min ||
        v > 1e7)
        return std::nullopt;
    return v;
}

} // namespace

// Reads bytes as pairs of hex digits in either case. Space, colon and comma are skipped anywhere,
// even between the two digits of a byte, so "0:0 ff" gives 00 FF. Empty text gives an empty list,
// which is accepted.
std::optional<std::vector<std::uint8_t>> parseHex(const std::string& text) {
    std::vector<std::uint8_t> out;
    // The first nibble of a byte still waiting for its second digit, or -1 when none is pending.
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == ':' || c == ',')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        // A digit's value; tolower lets 'A'..'F' and 'a'..'f' both map to 10..15.
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            // A 257th byte is refused, so a list holds at most 256 bytes.
            if (out.size() >= 256)
                return std::nullopt;
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    // An odd number of digits, such as "abc", leaves a nibble over and is refused.
    if (high >= 0)
        return std::nullopt;
    return out;
}

// The text printed for --help; the ranges it states are the ones the takers below enforce.
std::string usage() {
    return R"(Usage: k3vm5td-sim [options]
A simulated K3VM-5TD module on a pseudo-terminal. Prints the device path on the first line
of standard output and serves until SIGINT/SIGTERM or --duration.

Point the program (or k3vm5td-cli --com 1) at it through COM1: K3VM5TD_COM1=DEVICE in its
environment, or a line COM1=DEVICE in the port map file ~/.config/k3vm5td/ports.conf:
  k3vm5td-sim --demo --link /tmp/com1 &
  K3VM5TD_COM1=/tmp/com1 k3vm5td

  --link PATH           also make PATH a symlink to the device (a stale one is replaced;
                        removed at exit)
  --duration S          serve S seconds, then exit
  --demo                a module at work for demos: seven channels at different rates,
                        each started again when it has given its pulses, channel 8 set
                        up but stopped, input X02 on and X00 blinking (--set and
                        --inputs given too override it)
  --address N           Modbus slave address, 1..247 (default 1)
  --inputs MASK         inputs X00..X07 in register 91, bit 0 is X00 (0..255 or 0x..)
  --set REG=VALUE       preset a register 0..127 (repeatable; decimal or 0x..)
  --no-pacing           answer at once instead of at the line speed
  --turnaround-ms MS    pause before a Modbus answer when paced (default 2)
  --fast                flash erase and programming take no time
  --flash-init FILE     preload the 64 KiB flash (a shorter file leaves the rest erased)
  --dump-flash FILE     write the 64 KiB flash at exit
  --log FILE            one JSON line per frame
  --state FILE          mode, program, registers as JSON at exit
Fault injection:
  --drop-every N        no answer to every N-th Modbus request
  --corrupt-every N     a wrong CRC in the answer to every N-th Modbus request
  --garbage-before HEX  these bytes before every Modbus answer
  --garbage-after HEX   these bytes after every Modbus answer (a transceiver releasing
                        the line sends 00 or FF)
  --silent              never answer
  --silent-after N      answer the first N Modbus requests, then none (a module that
                        lost power or its cable; --local-echo still echoes)
  --local-echo          every Modbus request comes back at once, before its answer
                        (an RS-485 adapter without echo suppression; also with --silent)
  --garble-echo K       with --local-echo: the copy of the K-th request comes back with
                        one byte changed
  --nack-write K        NACK the K-th Write Memory of the bootloader
  --nack-writes-from K  NACK every Write Memory from the K-th on (a worn-out flash)
  --disconnect-after S  after S seconds close the line as a pulled cable would, and exit
  --disconnect-at-read K  close the line when the K-th Read Memory of the bootloader
                        arrives, unanswered (a cable pulled during a read-back), and exit
  --baud N              the module's own speed (1200..115200): a client at another
                        speed gets no answer (default: the speed the client sets)
  --in-bootloader       no program runs: the controller waits in its ROM bootloader,
                        Modbus requests go unanswered, a sync byte is acknowledged;
                        flashing, or Go to a flash that holds a program, starts it
  --exception-reply C   answer every Modbus request with exception code C (1..255)
  --busy-first N        answer the first N Modbus requests with exception 06 (busy)
  --modbus-silent       the program runs but never answers Modbus; the bootloader does
  --restart-at-request N  the N-th Modbus request finds the module restarted as after a
                        power cut: registers at their start values (--set included), all
                        channels stopped; the request is then carried out and answered
Channel faults (CH is 1..8, channel 1 is Y00; each repeatable for other channels; a
run command of 0 stops any of them):
  --rate-off CH:PCT     channel CH runs PCT per cent off its frequencies (-90..100)
  --stall CH:N          channel CH stops putting out pulses after N and never finishes
  --ignore-run CH       channel CH acknowledges its run command and does not start
  --lose-count CH:N     channel CH ends after N pulses with the rest left, its running
                        bit cleared
  --count-jump CH:N     channel CH's count jumps to 0 when N pulses are left and the run
                        ends as if complete: N pulses never come out (a run of N or
                        fewer is unaffected)
  --no-ramp CH          channel CH ignores its start frequency and acceleration time and
                        runs at the target frequency from the first pulse
  --restart-after-end CH:MS  MS milliseconds after a run of channel CH counted down to 0
                        it starts again by itself with its set pulses (and again after
                        that run; a run command of 0 ends it)
  --creep CH            channel CH counts down by itself at 100 Hz, running bit on,
                        while any other channel runs, from its set pulses (1000000 if
                        none); it stops when no other channel runs
  --running CH          channel CH already runs when the simulator starts, with its
                        set-up (a run of 1000000 pulses if none is set, 1000 Hz if no
                        frequency is)
  --version             the simulator's version and what it simulates
  --help                this text
)";
}

// The firmware version is shown as a major number and two digits: a value of 123 gives 123 / 100 =
// 1, then 123 / 10 % 10 = 2 and 123 % 10 = 3, so "1.23". K3VM5TD_VERSION is joined to the first
// literal by literal concatenation, so it has to expand to a string literal.
std::string versionText() {
    return "k3vm5td-sim " K3VM5TD_VERSION "\n"
           "a simulated K3VM-5TD: identity " +
           std::to_string(kIdentityCode) + ", firmware version " +
           std::to_string(kFirmwareVersion / 100) + "." +
           std::to_string(kFirmwareVersion / 10 % 10) + std::to_string(kFirmwareVersion % 10) +
           ", ROM serial bootloader with 64 KiB of flash\n";
}

namespace {

// Why an option's value is refused, said after "bad value for OPTION: 'VALUE'"; empty when
// nothing more is to be said. Nothing when the value is taken.
using Refusal = std::optional<std::string>;
// A taker returns this once the value has been stored in the options.
constexpr Refusal kTaken = std::nullopt;

// Parses up to 115200 first, then demands one of the listed speeds, so 14400 is refused with the
// list "1200, 2400, ..., 115200" in the message.
Refusal takeBaud(Options& o, std::string_view, const std::string& v) {
    constexpr unsigned long kSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    const auto n = parseUnsigned(v, 115200);
    if (!n || std::find(std::begin(kSpeeds), std::end(kSpeeds), *n) == std::end(kSpeeds)) {
        std::string speeds;
        for (const unsigned long sp : kSpeeds)
            speeds += (speeds.empty() ? "" : ", ") + std::to_string(sp);
        return "the speed is one of " + speeds;
    }
    o.module.lineBaud = static_cast<std::uint32_t>(*n);
    return kTaken;
}

// 0 is refused because exceptionReply 0 means "no exception" in the module's configuration.
Refusal takeExceptionReply(Options& o, std::string_view, const std::string& v) {
    const auto n = parseUnsigned(v, 255);
    if (!n || *n == 0)
        return "an exception code from 1 to 255, decimal or 0x..";
    o.module.exceptionReply = static_cast<std::uint8_t>(*n);
    return kTaken;
}

// A file's path: any text but the empty one.
Refusal pathInto(std::string& field, const std::string& v) {
    // An empty path gets an empty reason, so the message is only "bad value for --log: ''".
    if (v.empty())
        return "";
    field = v;
    return kTaken;
}

// Takes 0 and any finite number of seconds up to 1e7.
Refusal secondsInto(std::optional<double>& field, const std::string& v) {
    const auto s = parseSeconds(v, 0.0);
    if (!s)
        return "";
    field = *s;
    return kTaken;
}

// The value is in milliseconds, up to 10000; llround(ms * 1e6) gives nanoseconds, so "2.5" becomes
// 2500000 ns.
Refusal takeTurnaround(Options& o, std::string_view, const std::string& v) {
    const auto ms = parseSeconds(v, 0.0);
    if (!ms || *ms > 10000)
        return "";
    o.module.turnaround = Nanos{static_cast<std::int64_t>(std::llround(*ms * 1e6))};
    return kTaken;
}

// 0 is refused even though parseUnsigned allows it, leaving 1..247 as the help text says.
Refusal takeAddress(Options& o, std::string_view, const std::string& v) {
    const auto n = parseUnsigned(v, 247);
    if (!n || *n == 0)
        return "a Modbus slave address from 1 to 247, decimal or 0x..";
    o.module.address = static_cast<std::uint8_t>(*n);
    return kTaken;
}

Refusal takeInputs(Options& o, std::string_view, const std::string& v) {
    // Register 91 holds the eight inputs X00..X07 in its low byte; a higher bit would be
    // an input the module does not have.
    const auto n = parseUnsigned(v, 0xFF);
    if (!n)
        return "a mask of the inputs X00..X07 (bit 0 is X00), 0..255 or 0x00..0xFF";
    // The field is 16 bits wide, but the parse limit of 0xFF keeps only the low byte in use.
    o.inputs = static_cast<std::uint16_t>(*n);
    return kTaken;
}

// --set REG=VALUE.
Refusal takePreset(Options& o, std::string_view, const std::string& v) {
    // The expected form, repeated in each refusal so the message says how to mend the value.
    const std::string form = "REG=VALUE with a register 0.." + std::to_string(kRegisterCount - 1) +
                             " and a value 0..65535, decimal or 0x..";
    // The split is at the first '='; a second one ends up in the value part and fails its parse.
    const auto eq = v.find('=');
    if (eq == std::string::npos)
        return "expected " + form;
    // Both halves are parsed before either is judged, and a bad register is reported ahead of a
    // bad value.
    const auto reg = parseUnsigned(v.substr(0, eq), kRegisterCount - 1);
    const auto val = parseUnsigned(v.substr(eq + 1), 0xFFFF);
    if (!reg)
        return "the register must be from 0 to " + std::to_string(kRegisterCount - 1) + " (" +
               form + ")";
    if (!val)
        return "the value must be from 0 to 65535 (" + form + ")";
    // Presets are appended in order, so a register set twice appears twice in the list.
    o.presets.emplace_back(static_cast<int>(*reg), static_cast<std::uint16_t>(*val));
    return kTaken;
}

// The fault injections that count requests, writes or reads: a number from 1.
Refusal countInto(int& field, const std::string& v) {
    // The cap of 1e9 keeps the count within int for the cast below; 0 is refused because 0 means
    // the fault is off.
    const auto n = parseUnsigned(v, 1'000'000'000);
    if (!n || *n == 0)
        return "";
    field = static_cast<int>(*n);
    return kTaken;
}

// The channel faults: a channel alone (CH), or a channel and a number (CH:N).
enum class FaultValue { None, Percent, Pulses, Millis };

// One channel-fault option: its name, the form of its value, the smallest count taken, and the
// function that writes the parsed number into the channel's fault.
struct ChannelFaultOption {
    std::string_view name;
    FaultValue value;
    unsigned long min; // the smallest number taken (a percentage's sign aside)
    // Rows without a number are called with 0, which their setters ignore.
    void (*set)(ChannelFault&, std::int64_t n);
};

// --rate-off turns a percentage into a factor: -90 gives 0.1 and 100 gives 2.0. --count-jump alone
// needs at least 1.
constexpr ChannelFaultOption kChannelFaults[] = {
    {"--rate-off", FaultValue::Percent, 0,
     [](ChannelFault& f, std::int64_t n) { f.rateFactor = 1.0 + static_cast<double>(n) / 100.0; }},
    {"--stall", FaultValue::Pulses, 0, [](ChannelFault& f, std::int64_t n) { f.stallAfter = n; }},
    {"--lose-count", FaultValue::Pulses, 0,
     [](ChannelFault& f, std::int64_t n) { f.loseCountAt = n; }},
    {"--count-jump", FaultValue::Pulses, 1,
     [](ChannelFault& f, std::int64_t n) { f.countJump = n; }},
    {"--restart-after-end", FaultValue::Millis, 0,
     [](ChannelFault& f, std::int64_t n) { f.restartAfter = std::chrono::milliseconds{n}; }},
    {"--ignore-run", FaultValue::None, 0,
     [](ChannelFault& f, std::int64_t) { f.ignoreRun = true; }},
    {"--no-ramp", FaultValue::None, 0, [](ChannelFault& f, std::int64_t) { f.noRamp = true; }},
    {"--creep", FaultValue::None, 0, [](ChannelFault& f, std::int64_t) { f.creep = true; }},
    {"--running", FaultValue::None, 0,
     [](ChannelFault& f, std::int64_t) { f.runningAtStart = true; }},
};

// Shared cap for pulse counts and milliseconds; it fits comfortably within the int64 passed to the
// setters.
constexpr unsigned long kMaxFaultCount = 2'000'000'000UL; // pulses, or milliseconds

// The expected form of a row's value, quoted in its refusals.
std::string faultForm(const ChannelFaultOption& row) {
    switch (row.value) {
    case FaultValue::None:
        return "a channel 1..8";
    case FaultValue::Percent:
        return "CH:PCT with a channel 1..8 and -90..100 per cent";
    case FaultValue::Pulses:
        return row.min > 0 ? "CH:N with a channel 1..8 and a count of pulses from " +
                                 std::to_string(row.min)
                           : "CH:N with a channel 1..8 and a count of pulses";
    case FaultValue::Millis:
        return "CH:MS with a channel 1..8 and a time in milliseconds";
    }
    // Reached only for a value outside the enumerators.
    return {};
}

// Every channel-fault option shares this taker and uses the option name it is given to find its
// row. A name missing from kChannelFaults gets a bare refusal.
Refusal takeChannelFault(Options& o, std::string_view name, const std::string& v) {
    const auto row = std::find_if(std::begin(kChannelFaults), std::end(kChannelFaults),
                                  [name](const ChannelFaultOption& r) { return r.name == name; });
    if (row == std::end(kChannelFaults))
        return "";
    const bool plain = row->value == FaultValue::None;
    const std::string form = faultForm(*row);
    const auto colon = v.find(':');
    // Rows without a number must have no colon and the others must have one, so "--stall 3" and
    // "--creep 3:5" are both refused.
    if (plain != (colon == std::string::npos))
        return "expected " + form;
    // With no colon, substr(0, npos) takes the whole text as the channel number; 0 and anything
    // above kChannelCount are refused.
    const auto ch = parseUnsigned(v.substr(0, colon), kChannelCount);
    if (!ch || *ch == 0)
        return "expected " + form;
    // Channel 1 is index 0.
    ChannelFault& f = o.module.channelFaults[static_cast<std::size_t>(*ch - 1)];
    if (plain) {
        row->set(f, 0);
        return kTaken;
    }
    std::string arg = v.substr(colon + 1);
    const bool rate = row->value == FaultValue::Percent;
    // parseUnsigned refuses any sign, so a percentage's minus is stripped here and put back below;
    // "+5" is still refused.
    const bool negative = rate && !arg.empty() && arg[0] == '-';
    if (negative)
        arg.erase(0, 1);
    // Negative percentages stop at -90, positive ones at 100, and counts at kMaxFaultCount.
    const auto n = parseUnsigned(arg, rate ? (negative ? 90 : 100) : kMaxFaultCount);
    if (!n || *n < row->min)
        return "expected " + form;
    // For example "--rate-off 3:-25" sets channel index 2 to a rateFactor of 0.75.
    row->set(f, (negative ? -1 : 1) * static_cast<std::int64_t>(*n));
    return kTaken;
}

// Bytes in hex for --garbage-before and --garbage-after.
Refusal bytesInto(std::vector<std::uint8_t>& field, const std::string& v) {
    // A later --garbage-before or --garbage-after replaces the earlier list rather than adding to
    // it.
    const auto bytes = parseHex(v);
    if (!bytes)
        return "";
    field = *bytes;
    return kTaken;
}

// An option that takes no value and just sets a field.
struct FlagOption {
    std::string_view name;
    void (*set)(Options&);
};

// "-h" is an alias for "--help".
constexpr FlagOption kFlagOptions[] = {
    {"--help", [](Options& o) { o.help = true; }},
    {"-h", [](Options& o) { o.help = true; }},
    {"--version", [](Options& o) { o.version = true; }},
    {"--no-pacing", [](Options& o) { o.module.pacing = false; }},
    {"--demo", [](Options& o) { o.demo = true; }},
    {"--fast", [](Options& o) { o.module.fastFlash = true; }},
    {"--silent", [](Options& o) { o.module.silent = true; }},
    {"--local-echo", [](Options& o) { o.module.localEcho = true; }},
    {"--in-bootloader", [](Options& o) { o.module.noProgram = true; }},
    {"--modbus-silent", [](Options& o) { o.module.modbusSilent = true; }},
};

// A value taken into one field of the options, or of the module's configuration.
template <auto Field> Refusal path(Options& o, std::string_view, const std::string& v) {
    // Field is a pointer to a member, so one instance of each template serves each field named in
    // kValueOptions.
    return pathInto(o.*Field, v);
}
template <auto Field> Refusal seconds(Options& o, std::string_view, const std::string& v) {
    return secondsInto(o.*Field, v);
}
template <auto Field> Refusal moduleCount(Options& o, std::string_view, const std::string& v) {
    return countInto(o.module.*Field, v);
}
template <auto Field> Refusal moduleBytes(Options& o, std::string_view, const std::string& v) {
    return bytesInto(o.module.*Field, v);
}

// An option that consumes the next argument; take stores it or returns why not.
struct ValueOption {
    std::string_view name;
    Refusal (*take)(Options&, std::string_view name, const std::string& value);
};

// The names here must match kChannelFaults for the rows routed to takeChannelFault, since that
// taker looks its row up by name.
constexpr ValueOption kValueOptions[] = {
    {"--baud", takeBaud},
    {"--exception-reply", takeExceptionReply},
    {"--link", path<&Options::link>},
    {"--flash-init", path<&Options::flashInit>},
    {"--dump-flash", path<&Options::dumpFlash>},
    {"--log", path<&Options::logFile>},
    {"--state", path<&Options::stateFile>},
    {"--duration", seconds<&Options::durationSeconds>},
    {"--disconnect-after", seconds<&Options::disconnectAfterSeconds>},
    {"--turnaround-ms", takeTurnaround},
    {"--address", takeAddress},
    {"--inputs", takeInputs},
    {"--set", takePreset},
    {"--drop-every", moduleCount<&ModuleConfig::dropEvery>},
    {"--corrupt-every", moduleCount<&ModuleConfig::corruptEvery>},
    {"--nack-write", moduleCount<&ModuleConfig::nackWrite>},
    {"--nack-writes-from", moduleCount<&ModuleConfig::nackWritesFrom>},
    {"--silent-after", moduleCount<&ModuleConfig::silentAfter>},
    {"--garble-echo", moduleCount<&ModuleConfig::garbleEcho>},
    {"--busy-first", moduleCount<&ModuleConfig::busyFirst>},
    {"--disconnect-at-read", moduleCount<&ModuleConfig::disconnectAtRead>},
    {"--restart-at-request", moduleCount<&ModuleConfig::restartAtRequest>},
    {"--rate-off", takeChannelFault},
    {"--stall", takeChannelFault},
    {"--ignore-run", takeChannelFault},
    {"--lose-count", takeChannelFault},
    {"--count-jump", takeChannelFault},
    {"--no-ramp", takeChannelFault},
    {"--restart-after-end", takeChannelFault},
    {"--creep", takeChannelFault},
    {"--running", takeChannelFault},
    {"--garbage-before", moduleBytes<&ModuleConfig::garbageBefore>},
    {"--garbage-after", moduleBytes<&ModuleConfig::garbageAfter>},
};

// A linear search for a row by exact name; it returns the first match, a pointer into the static
// table, or null.
template <typename Row, std::size_t N>
const Row* findOption(const Row (&rows)[N], std::string_view name) {
    const auto at = std::find_if(std::begin(rows), std::end(rows),
                                 [name](const Row& r) { return r.name == name; });
    return at == std::end(rows) ? nullptr : at;
}

} // namespace

// Flags are checked before value options. A value option takes the next argument whatever it looks
// like, so "--log --demo" makes "--demo" the log file name. No checks across options are made
// here: --garble-echo without --local-echo is accepted.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (const FlagOption* flag = findOption(kFlagOptions, a)) {
            flag->set(o);
            continue;
        }
        const ValueOption* option = findOption(kValueOptions, a);
        if (!option) {
            error = "unknown option '" + a + "' (see --help)";
            return std::nullopt;
        }
        // A value option given as the last argument, with nothing after it.
        if (i + 1 >= args.size()) {
            error = a + " needs a value";
            return std::nullopt;
        }
        // The pre-increment consumes the value, so the loop resumes after it.
        const std::string& v = args[++i];
        // what: the values the option takes, so that the message says how to mend it.
        if (const Refusal what = option->take(o, a, v)) {
            // For example "bad value for --address: '0'; a Modbus slave address from 1 to 247,
            // decimal or 0x.."; an empty reason leaves off the "; " part.
            error = "bad value for " + a + ": '" + v + "'" + (what->empty() ? "" : "; " + *what);
            return std::nullopt;
        }
    }
    return o;
}

} // namespace k3vm5td::sim
