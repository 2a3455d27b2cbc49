#include "sim/options.h"

#include "sim/registers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>

namespace k3vm5td::sim {

namespace {

// Decimal, or hexadecimal with 0x; the whole text must be the number.
std::optional<unsigned long> parseUnsigned(const std::string& text, unsigned long max) {
    if (text.empty() || text.front() == '-' || text.front() == '+' ||
        std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max)
        return std::nullopt;
    return v;
}

std::optional<double> parseSeconds(const std::string& text, double min) {
    if (text.empty())
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < min ||
        v > 1e7)
        return std::nullopt;
    return v;
}

} // namespace

std::optional<std::vector<std::uint8_t>> parseHex(const std::string& text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == ':' || c == ',')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            if (out.size() >= 256)
                return std::nullopt;
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0)
        return std::nullopt;
    return out;
}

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
Channel faults (CH is 1..8, channel 1 is Y00; each repeatable for other channels):
  --rate-off CH:PCT     channel CH runs PCT per cent off its frequencies (-90..100)
  --stall CH:N          channel CH stops putting out pulses after N and never finishes
  --ignore-run CH       channel CH acknowledges its run command and does not start
  --lose-count CH:N     channel CH ends after N pulses with the rest left, its running
                        bit cleared
  --version             the simulator's version and what it simulates
  --help                this text
)";
}

std::string versionText() {
    return "k3vm5td-sim " K3VM5TD_VERSION "\n"
           "a simulated K3VM-5TD: identity " +
           std::to_string(kIdentityCode) + ", firmware version " +
           std::to_string(kFirmwareVersion / 100) + "." +
           std::to_string(kFirmwareVersion / 10 % 10) + std::to_string(kFirmwareVersion % 10) +
           ", ROM serial bootloader with 64 KiB of flash\n";
}

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        // what: the values the option takes, so that the message says how to mend it.
        const auto bad = [&](const std::string& v, const std::string& what = {}) {
            error = "bad value for " + a + ": '" + v + "'" + (what.empty() ? "" : "; " + what);
            return std::nullopt;
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--no-pacing") {
            o.module.pacing = false;
        } else if (a == "--demo") {
            o.demo = true;
        } else if (a == "--fast") {
            o.module.fastFlash = true;
        } else if (a == "--silent") {
            o.module.silent = true;
        } else if (a == "--local-echo") {
            o.module.localEcho = true;
        } else if (a == "--in-bootloader") {
            o.module.noProgram = true;
        } else if (a == "--modbus-silent") {
            o.module.modbusSilent = true;
        } else if (a == "--baud" || a == "--exception-reply") {
            const auto v = value();
            if (!v)
                return std::nullopt;
            const bool baud = a == "--baud";
            const auto n = parseUnsigned(*v, baud ? 115200 : 255);
            constexpr unsigned long kSpeeds[] = {1200,  2400,  4800,  9600,
                                                 19200, 38400, 57600, 115200};
            if (!n || *n == 0 ||
                (baud &&
                 std::find(std::begin(kSpeeds), std::end(kSpeeds), *n) == std::end(kSpeeds))) {
                if (!baud)
                    return bad(*v, "an exception code from 1 to 255, decimal or 0x..");
                std::string speeds;
                for (const unsigned long sp : kSpeeds)
                    speeds += (speeds.empty() ? "" : ", ") + std::to_string(sp);
                return bad(*v, "the speed is one of " + speeds);
            }
            if (baud)
                o.module.lineBaud = static_cast<std::uint32_t>(*n);
            else
                o.module.exceptionReply = static_cast<std::uint8_t>(*n);
        } else if (a == "--link" || a == "--flash-init" || a == "--dump-flash" || a == "--log" ||
                   a == "--state") {
            const auto v = value();
            if (!v)
                return std::nullopt;
            if (v->empty())
                return bad(*v);
            (a == "--link"         ? o.link
             : a == "--flash-init" ? o.flashInit
             : a == "--dump-flash" ? o.dumpFlash
             : a == "--log"        ? o.logFile
                                   : o.stateFile) = *v;
        } else if (a == "--duration" || a == "--disconnect-after") {
            const auto v = value();
            if (!v)
                return std::nullopt;
            const auto s = parseSeconds(*v, 0.0);
            if (!s)
                return bad(*v);
            (a == "--duration" ? o.durationSeconds : o.disconnectAfterSeconds) = *s;
        } else if (a == "--turnaround-ms") {
            const auto v = value();
            if (!v)
                return std::nullopt;
            const auto ms = parseSeconds(*v, 0.0);
            if (!ms || *ms > 10000)
                return bad(*v);
            o.module.turnaround = Nanos{static_cast<std::int64_t>(std::llround(*ms * 1e6))};
        } else if (a == "--address") {
            const auto v = value();
            if (!v)
                return std::nullopt;
            const auto n = parseUnsigned(*v, 247);
            if (!n || *n == 0)
                return bad(*v, "a Modbus slave address from 1 to 247, decimal or 0x..");
            o.module.address = static_cast<std::uint8_t>(*n);
        } else if (a == "--inputs") {
            const auto v = value();
            if (!v)
                return std::nullopt;
            // Register 91 holds the eight inputs X00..X07 in its low byte; a higher bit
            // would be an input the module does not have.
            const auto n = parseUnsigned(*v, 0xFF);
            if (!n)
                return bad(*v,
                           "a mask of the inputs X00..X07 (bit 0 is X00), 0..255 or 0x00..0xFF");
            o.inputs = static_cast<std::uint16_t>(*n);
        } else if (a == "--set") {
            const auto v = value();
            if (!v)
                return std::nullopt;
            const std::string form = "REG=VALUE with a register 0.." +
                                     std::to_string(kRegisterCount - 1) +
                                     " and a value 0..65535, decimal or 0x..";
            const auto eq = v->find('=');
            if (eq == std::string::npos)
                return bad(*v, "expected " + form);
            const auto reg = parseUnsigned(v->substr(0, eq), kRegisterCount - 1);
            const auto val = parseUnsigned(v->substr(eq + 1), 0xFFFF);
            if (!reg)
                return bad(*v, "the register must be from 0 to " +
                                   std::to_string(kRegisterCount - 1) + " (" + form + ")");
            if (!val)
                return bad(*v, "the value must be from 0 to 65535 (" + form + ")");
            o.presets.emplace_back(static_cast<int>(*reg), static_cast<std::uint16_t>(*val));
        } else if (a == "--drop-every" || a == "--corrupt-every" || a == "--nack-write" ||
                   a == "--nack-writes-from" || a == "--silent-after" || a == "--garble-echo" ||
                   a == "--busy-first" || a == "--disconnect-at-read") {
            const auto v = value();
            if (!v)
                return std::nullopt;
            const auto n = parseUnsigned(*v, 1'000'000'000);
            if (!n || *n == 0)
                return bad(*v);
            (a == "--drop-every"           ? o.module.dropEvery
             : a == "--corrupt-every"      ? o.module.corruptEvery
             : a == "--nack-write"         ? o.module.nackWrite
             : a == "--silent-after"       ? o.module.silentAfter
             : a == "--garble-echo"        ? o.module.garbleEcho
             : a == "--busy-first"         ? o.module.busyFirst
             : a == "--disconnect-at-read" ? o.module.disconnectAtRead
                                           : o.module.nackWritesFrom) = static_cast<int>(*n);
        } else if (a == "--rate-off" || a == "--stall" || a == "--ignore-run" ||
                   a == "--lose-count") {
            const auto v = value();
            if (!v)
                return std::nullopt;
            const bool plain = a == "--ignore-run";
            const std::string form = plain ? "a channel 1..8"
                                     : a == "--rate-off"
                                         ? "CH:PCT with a channel 1..8 and -90..100 per cent"
                                         : "CH:N with a channel 1..8 and a count of pulses";
            const auto colon = v->find(':');
            if (plain != (colon == std::string::npos))
                return bad(*v, "expected " + form);
            const auto ch = parseUnsigned(v->substr(0, colon), kChannelCount);
            if (!ch || *ch == 0)
                return bad(*v, "expected " + form);
            ChannelFault& f = o.module.channelFaults[static_cast<std::size_t>(*ch - 1)];
            if (plain) {
                f.ignoreRun = true;
                continue;
            }
            std::string arg = v->substr(colon + 1);
            const bool negative = a == "--rate-off" && !arg.empty() && arg[0] == '-';
            if (negative)
                arg.erase(0, 1);
            const auto n =
                parseUnsigned(arg, a == "--rate-off" ? (negative ? 90 : 100) : 2'000'000'000UL);
            if (!n)
                return bad(*v, "expected " + form);
            const auto count = static_cast<std::int64_t>(*n);
            if (a == "--rate-off")
                f.rateFactor = 1.0 + (negative ? -1.0 : 1.0) * static_cast<double>(*n) / 100.0;
            else
                (a == "--stall" ? f.stallAfter : f.loseCountAt) = count;
        } else if (a == "--garbage-before" || a == "--garbage-after") {
            const auto v = value();
            if (!v)
                return std::nullopt;
            const auto bytes = parseHex(*v);
            if (!bytes)
                return bad(*v);
            (a == "--garbage-before" ? o.module.garbageBefore : o.module.garbageAfter) = *bytes;
        } else {
            error = "unknown option '" + a + "' (see --help)";
            return std::nullopt;
        }
    }
    return o;
}

} // namespace k3vm5td::sim
