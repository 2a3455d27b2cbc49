/*
 * Shared helpers for the command-line commands: they print lines, report usage errors, turn line
 * errors, Modbus exceptions and port map warnings into words, and read the --trace, --port, --com
 * and --address options into a Context. A command first reads its options with takeNumber,
 * takeOption, readPortTargets and readAddressOption; each returns kExitOk or an exit code the
 * command passes straight back. It then opens ports with openModuleTarget, which reports failures
 * itself, and may merge per-port results with worstExitCode. Every printed line goes through
 * print, which calls requestInterrupt once the output can no longer be written.
 */
#include "cli/clikit.h"

#include "cli/poll.h"

#include "firmware/bootprotocol.h"
#include "modbus/MODBUS_RTU.h"
#include "modbus/exceptions.h"
#include "serial/hextext.h"
#include "serial/portmap.h"

#include <QFileInfo>
#include <QRegularExpression>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace k3vm5td::cli {

// Writes the text as UTF-8 with a newline and flushes at once, so a failed write is noticed on the
// line that failed rather than at exit.
void print(std::FILE* to, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), to);
    std::fputc('\n', to);
    // Nobody reads any more (a pipe closed by `head`, a closed terminal): whatever runs
    // stops and puts the module back as it found it, as on Ctrl-C.
    if (std::fflush(to) != 0 || std::ferror(to))
        requestInterrupt();
}
void out(const QString& text) {
    print(stdout, text);
}
void err(const QString& text) {
    print(stderr, QStringLiteral("k3vm5td-cli: ") + text);
}

// Always returns kExitUsage, so a command can write `return usage(...)`; an empty command points
// at the top-level help instead of the command's own.
int usage(const QString& command, const QString& message) {
    err(message);
    err(command.isEmpty() ? QStringLiteral("try 'k3vm5td-cli --help'")
                          : QStringLiteral("try 'k3vm5td-cli %1 --help'").arg(command));
    return kExitUsage;
}

QString bootloaderVersionText(std::uint8_t version) {
    return QStringLiteral("%1.%2")
        .arg(boot::versionMajor(version))
        .arg(boot::versionMinor(version));
}

// Other, and any value the switch does not list, fall through to the generic text after the
// switch.
QString lineErrorText(LineError e) {
    switch (e) {
    case LineError::None:
        return QStringLiteral("no error");
    case LineError::Missing:
        return QStringLiteral("no such device");
    case LineError::Busy:
        return QStringLiteral("busy, another program holds it");
    case LineError::Denied:
        return QStringLiteral("permission denied");
    case LineError::Gone:
        return QStringLiteral("the device vanished");
    case LineError::Replaced:
        return QStringLiteral("another adapter took the place of the one the update began on "
                              "(vendor, product, serial number or USB port differ)");
    case LineError::NotSerial:
        return QStringLiteral("it is not a serial device");
    case LineError::Other:
        break;
    }
    return QStringLiteral("it cannot be opened");
}

namespace {

// A Windows port name typed on Linux: COMn is what --com N reaches.
QString windowsNameHint(LineError e, const std::string& device) {
#ifndef _WIN32
    // Static, so the pattern is built once; it matches "COM" and one to three digits in any case.
    // For example, "com012" with Missing adds a hint naming COM12 and --com 12, because toInt
    // drops the leading zero.
    static const QRegularExpression windowsName(QStringLiteral("^COM([0-9]{1,3})$"),
                                                QRegularExpression::CaseInsensitiveOption);
    // Only a missing device gets the hint; a name such as COM3 that is busy or denied is reported
    // plainly, and on Windows the hint is always empty.
    if (const auto m = windowsName.match(QString::fromStdString(device));
        e == LineError::Missing && m.hasMatch())
        return QStringLiteral(" (COM%1 is a Windows name: on Linux give --com %1 for COM%1 as "
                              "'k3vm5td-cli ports' maps it, or a device such as /dev/ttyUSB0)")
            .arg(m.captured(1).toInt());
#else
    Q_UNUSED(e);
    Q_UNUSED(device);
#endif
    return {};
}

} // namespace

// Only Denied is refined. If deviceAccess does not confirm the denial, the plain text is used; if
// it finds no group, the user is sent to the administrator; otherwise the user is told which group
// to join and that the change counts from the next login.
QString openErrorText(LineError e, const std::string& device) {
    if (e != LineError::Denied)
        return lineErrorText(e) + windowsNameHint(e, device);
    const DeviceAccess access = deviceAccess(device);
    if (!access.denied)
        return lineErrorText(e);
    if (access.group.empty())
        return QStringLiteral("permission denied; this user may not open %1: ask the "
                              "administrator for access to it")
            .arg(QString::fromStdString(device));
    const QString group = QString::fromStdString(access.group);
    return QStringLiteral("permission denied; only members of the group '%1' may open %2.\n"
                          "Join the group with 'sudo usermod -aG %1 $USER', then log out and "
                          "in again (a new group counts from the next login).")
        .arg(group, QString::fromStdString(device));
}

// Without --trace, ctx.trace is left as it is; a file TraceSink::open cannot create is a usage
// error, not a port error.
int readTraceOption(Context& ctx) {
    if (!ctx.args.has(QStringLiteral("trace")))
        return kExitOk;
    ctx.trace = TraceSink::open(ctx.args.value(QStringLiteral("trace")));
    if (!ctx.trace)
        return usage(ctx.command, QStringLiteral("cannot write the trace file '%1'")
                                      .arg(ctx.args.value(QStringLiteral("trace"))));
    return kExitOk;
}

std::unique_ptr<TVKRCommDriver> makeDriver(const Context& ctx, const PortTarget& target) {
    return station::makeDriver(target, ctx.trace);
}

// line and label are filled even when opening fails, so the caller can still name the port. The
// message is printed here and also copied to why when one is given; failure always yields
// kExitPort.
int openModuleTarget(const Context& ctx, const PortTarget& target, station::ModuleLine& line,
                     QString& label, QString* why) {
    line = station::openModulePort(target, ctx.trace);
    label = target.label(line.device);
    if (line.open)
        return kExitOk;
    // An empty target.device means the target came from --com; an empty line.device then means the
    // port map gave that number no device, which has its own message.
    const QString text =
        target.device.isEmpty() && line.device.empty()
            ? QStringLiteral("COM%1 maps to no device (see 'k3vm5td-cli ports')").arg(target.com)
            : cannotOpenText(label, line.error, line.device);
    err(text);
    if (why)
        *why = text;
    return kExitPort;
}

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) == 1;
#endif
}

// kExitPort outranks every other code; otherwise the first non-zero code is kept. For example
// {kExitOk, A, B} gives A, {A, kExitPort, B} gives kExitPort, and an empty list gives kExitOk.
int worstExitCode(const std::vector<int>& codes) {
    int worst = kExitOk;
    for (int code : codes)
        if (code == kExitPort || (code != kExitOk && worst == kExitOk))
            worst = code;
    return worst;
}

QString hexNumber(std::uint32_t v, int digits) {
    return QString::fromStdString(k3vm5td::hexNumber(v, digits));
}

// w.port counts from zero, so port 0 is shown as COM1. TooLong names only the file, without a
// line; Malformed and any unlisted kind end with the expected form.
QString portMapWarningText(const PortMapWarning& w) {
    using Kind = PortMapWarning::Kind;
    // Multi-argument arg(): a path or device holding "%2" stays as it is.
    const QString path = QString::fromStdString(w.path);
    const QString where = QStringLiteral("%1:%2: ignored, ").arg(path, QString::number(w.line));
    const QString port = QString::number(w.port + 1);
    const QString earlier = QString::number(w.earlierLine);
    switch (w.kind) {
    case Kind::TooLong:
        return QStringLiteral("%1: only the first %2 bytes are read")
            .arg(path, QString::number(kMapFileLimit));
    case Kind::Malformed:
        break;
    case Kind::PortRepeated:
        return where + QStringLiteral("COM%1 is already given on line %2").arg(port, earlier);
    case Kind::DeviceRepeated:
        return where + QStringLiteral("%1 is already COM%2 (line %3)")
                           .arg(QString::fromStdString(w.device), port, earlier);
    }
    return where + QStringLiteral("expected COM1..COM8=DEVICE");
}

// Each call prints every warning to stderr again; the resolved ports are returned whether or not
// there were warnings.
std::array<PortMapping, kPortCount> mappedPorts() {
    const ResolvedPorts resolved = resolvePorts();
    for (const PortMapWarning& w : resolved.warnings)
        err(portMapWarningText(w));
    return resolved.ports;
}

// NotSerial is worded on its own rather than as "cannot open X: it is not a serial device".
QString cannotOpenText(const QString& label, LineError e, const std::string& device) {
    if (e == LineError::NotSerial)
        return QStringLiteral("%1 is not a serial device").arg(label);
    return QStringLiteral("cannot open %1: %2").arg(label, openErrorText(e, device));
}

// Only exactly 1 takes the singular; 0 and negative counts take the plural form, as in "0 files".
QString plural(qint64 n, const QString& singular, const QString& pluralForm) {
    return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? singular : pluralForm);
}

int portVanished(const QString& label) {
    err(QStringLiteral("the port %1 vanished").arg(label));
    return kExitPort;
}

QString firmwareText(std::uint16_t versionRegister) {
    const module::FirmwareVersion v = module::firmwareVersion(versionRegister);
    return QStringLiteral("%1.%2").arg(v.major).arg(v.minor);
}

// The whole table is scanned and the last entry that isException matches wins; a code matching
// none is named "unknown code". The code itself is shown as two hex digits.
QString exceptionText(std::uint8_t code) {
    struct Name {
        ModbusException code;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {ModbusException::IllegalFunction, "illegal function"},
        {ModbusException::IllegalDataAddress, "illegal data address"},
        {ModbusException::IllegalDataValue, "illegal data value"},
        {ModbusException::SlaveDeviceFailure, "slave device failure"},
        {ModbusException::Acknowledge, "acknowledge (still working)"},
        {ModbusException::SlaveDeviceBusy, "slave device busy"},
        {ModbusException::MemoryParityError, "memory parity error"},
        {ModbusException::GatewayPathUnavailable, "gateway path unavailable"},
        {ModbusException::GatewayTargetFailed, "gateway target device failed to respond"},
    };
    const char* name = "unknown code";
    for (const Name& n : kNames)
        if (isException(code, n.code))
            name = n.name;
    return QStringLiteral("exception %1, %2")
        .arg(QString::fromStdString(hexDigits(code, 2)), QLatin1String(name));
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

// An absent option leaves value untouched and returns kExitOk, so callers set the default before
// calling. With no rangeMessage, the text is built from the bounds, e.g. "--timeout takes 1 to
// 60".
int takeOption(const Context& ctx, const QString& name, qint64 min, qint64 max, qint64& value,
               const QString& rangeMessage) {
    if (!ctx.args.has(name))
        return kExitOk;
    return takeNumber(ctx, ctx.args.value(name), min, max,
                      rangeMessage.isEmpty()
                          ? QStringLiteral("--%1 takes %2 to %3").arg(name).arg(min).arg(max)
                          : rangeMessage,
                      value);
}

namespace {

// What --com N says for a number past COM8: where a port of that number is reached.
QString comRangeMessage(qint64 com) {
    // Numbers up to 8, including 0, negatives and text that is not a number (passed in as 0), get
    // only the base sentence. For example 12 also gets a pointer to --port and to the port map
    // file.
    QString text = QStringLiteral("--com takes a port number from 1 to 8");
    if (com <= kPortCount)
        return text;
#ifdef _WIN32
    return text + QStringLiteral("; for COM%1 give --port COM%1, or lead an entry to it in the "
                                 "port map file %2 (e.g. COM1=COM%1)")
                      .arg(com)
                      .arg(QString::fromStdString(portMapFilePath()));
#else
    return text + QStringLiteral("; give --port DEVICE, or lead COM1..COM8 to the device in the "
                                 "port map file %1 (see 'k3vm5td-cli ports')")
                      .arg(QString::fromStdString(portMapFilePath()));
#endif
}

// Two spellings of one port: the same path after links, or on Windows the same COMn in
// any letter case, with or without \\.\.
QString portIdentity(const QString& port) {
#ifdef _WIN32
    QString name = port.toUpper();
    if (name.startsWith(QLatin1String("\\\\.\\")))
        name = name.mid(4);
    return name;
#else
    // canonicalFilePath is empty for a path that does not exist, so such paths are compared as
    // typed and two spellings of one missing device are not caught.
    const QString canonical = QFileInfo(port).canonicalFilePath();
    return canonical.isEmpty() ? port : canonical;
#endif
}

} // namespace

// Appends to targets without clearing it: --port entries come first, in the order given and with
// com 0, then one --com entry with no device. With neither option, targets is unchanged and the
// result is kExitOk. On an error, entries already appended stay in targets.
int readPortTargets(const Context& ctx, bool manyPorts, QList<PortTarget>& targets) {
    const QStringList ports = ctx.args.values(QStringLiteral("port"));
    if (!ports.isEmpty() && ctx.args.has(QStringLiteral("com")))
        return usage(ctx.command, QStringLiteral("give either --port or --com, not both"));
    if (ports.size() > 1 && !manyPorts)
        return usage(ctx.command, QStringLiteral("--port given more than once"));
    QStringList seen;
    for (const QString& p : ports) {
        if (p.isEmpty())
            return usage(ctx.command, QStringLiteral("--port needs a device path"));
        // Two conversations with one module would fight over it; the second open would
        // only say "busy" after the first had begun.
        const QString identity = portIdentity(p);
        // Identical text is reported as given twice; different spellings, such as a symbolic link
        // and the device it leads to, are reported as the same port.
        if (const qsizetype first = seen.indexOf(identity); first >= 0)
            return usage(ctx.command,
                         ports[first] == p
                             ? QStringLiteral("the port %1 is given twice").arg(p)
                             : QStringLiteral("%1 and %2 are the same port").arg(ports[first], p));
        seen << identity;
        targets.append({p, 0});
    }
    if (ctx.args.has(QStringLiteral("com"))) {
        const QString text = ctx.args.value(QStringLiteral("com"));
        qint64 com = 1;
        // The range message is built before the check. A non-number yields 0 and so the base text,
        // but takeNumber reports "not a number" first anyway.
        if (const int rc = takeNumber(ctx, text, 1, kPortCount,
                                      comRangeMessage(parseNumber(text).value_or(0)), com);
            rc != kExitOk)
            return rc;
        targets.append({QString(), static_cast<int>(com)});
    }
    return kExitOk;
}

// Without --address, ctx.address keeps whatever it held; a given value must lie in
// 1..kLastSlaveAddress before it is narrowed to one byte.
int readAddressOption(Context& ctx) {
    if (!ctx.args.has(QStringLiteral("address")))
        return kExitOk;
    qint64 address = 0;
    if (const int rc =
            takeOption(ctx, QStringLiteral("address"), 1, kLastSlaveAddress, address,
                       QStringLiteral("--address takes a Modbus slave address from 1 to %1")
                           .arg(kLastSlaveAddress));
        rc != kExitOk)
        return rc;
    ctx.address = static_cast<std::uint8_t>(address);
    return kExitOk;
}

} // namespace k3vm5td::cli
