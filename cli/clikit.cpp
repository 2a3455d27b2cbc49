#include "cli/clikit.h"

#include "cli/cli.h"
#include "modbus/MODBUS_RTU.h"
#include "serial/portmap.h"

#include <QRegularExpression>

namespace k3vm5td::cli {

void print(std::FILE* to, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), to);
    std::fputc('\n', to);
    std::fflush(to);
}
void out(const QString& text) {
    print(stdout, text);
}
void err(const QString& text) {
    print(stderr, QStringLiteral("k3vm5td-cli: ") + text);
}

int usage(const QString& command, const QString& message) {
    err(message);
    err(command.isEmpty() ? QStringLiteral("try 'k3vm5td-cli --help'")
                          : QStringLiteral("try 'k3vm5td-cli %1 --help'").arg(command));
    return kExitUsage;
}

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

QString openErrorText(LineError e, const std::string& device) {
    if (e != LineError::Denied)
        return lineErrorText(e);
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

QString PortTarget::label(const std::string& opened) const {
    if (!device.isEmpty())
        return device;
    return opened.empty()
               ? QStringLiteral("COM%1").arg(com)
               : QStringLiteral("COM%1 (%2)").arg(com).arg(QString::fromStdString(opened));
}

std::unique_ptr<TVKRCommDriver> makeDriver(const Context& ctx, const PortTarget& target) {
    auto drv = std::make_unique<TVKRCommDriver>(
        nullptr, traced(createPlatformLine(), ctx.trace, target.label({}).toStdString()));
    if (!target.device.isEmpty()) {
        const std::string device = target.device.toStdString();
        drv->setPortResolver([device](int) { return device; });
    }
    // A script or a production line waits for nobody's screen: each answer is taken the
    // moment it is complete, not on the windows' timers.
    drv->setReactOnArrival(true);
    return drv;
}

QString hexNumber(std::uint32_t v, int digits) {
    return QStringLiteral("0x") +
           QStringLiteral("%1").arg(v, digits, 16, QLatin1Char('0')).toUpper();
}

std::array<PortMapping, kPortCount> mappedPorts() {
    const ResolvedPorts resolved = resolvePorts();
    for (const std::string& w : resolved.warnings)
        err(QString::fromStdString(w));
    return resolved.ports;
}

QString cannotOpenText(const QString& label, LineError e, const std::string& device) {
    if (e == LineError::NotSerial)
        return QStringLiteral("%1 is not a serial device").arg(label);
    QString text = QStringLiteral("cannot open %1: %2").arg(label, openErrorText(e, device));
#ifndef _WIN32
    // A Windows port name typed on Linux: COMn is what --com N reaches.
    static const QRegularExpression windowsName(QStringLiteral("^COM([0-9]{1,3})$"),
                                                QRegularExpression::CaseInsensitiveOption);
    if (const auto m = windowsName.match(QString::fromStdString(device));
        e == LineError::Missing && m.hasMatch())
        text += QStringLiteral(" (COM%1 is a Windows name: on Linux give --com %1 for COM%1 as "
                               "'k3vm5td-cli ports' maps it, or a device such as /dev/ttyUSB0)")
                    .arg(m.captured(1).toInt());
#endif
    return text;
}

QString plural(qint64 n, const QString& singular, const QString& pluralForm) {
    return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? singular : pluralForm);
}

int portVanished(const QString& label) {
    err(QStringLiteral("the port %1 vanished").arg(label));
    return kExitPort;
}

QString exceptionText(std::uint8_t code) {
    const char* name = nullptr;
    switch (code) {
    case kExIllegalFunction:
        name = "illegal function";
        break;
    case kExIllegalDataAddress:
        name = "illegal data address";
        break;
    case kExIllegalDataValue:
        name = "illegal data value";
        break;
    case kExSlaveDeviceFailure:
        name = "slave device failure";
        break;
    case kExAcknowledge:
        name = "acknowledge (still working)";
        break;
    case kExSlaveDeviceBusy:
        name = "slave device busy";
        break;
    case 0x08:
        name = "memory parity error";
        break;
    case 0x0A:
        name = "gateway path unavailable";
        break;
    case 0x0B:
        name = "gateway target device failed to respond";
        break;
    default:
        name = "unknown code";
        break;
    }
    return QStringLiteral("exception %1, %2")
        .arg(QString::number(code, 16).toUpper().rightJustified(2, QLatin1Char('0')),
             QLatin1String(name));
}

int readAddressOption(Context& ctx) {
    if (!ctx.args.has(QStringLiteral("address")))
        return kExitOk;
    qint64 address = 0;
    if (!parseInteger(ctx.args.value(QStringLiteral("address")), 1, kLastSlaveAddress, address))
        return usage(ctx.command,
                     QStringLiteral("--address takes a Modbus slave address from 1 to %1")
                         .arg(kLastSlaveAddress));
    ctx.address = static_cast<std::uint8_t>(address);
    return kExitOk;
}

} // namespace k3vm5td::cli
