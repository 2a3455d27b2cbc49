#pragma once

// A /dev and /sys of our own in a temporary directory: the serial devices, their
// /dev/serial/by-id and by-path links, and the sysfs entries that tell one USB adapter from
// another (idVendor, idProduct, serial under the USB device; bInterfaceNumber under its
// interface). Linux only: the tree is made of symbolic links.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace k3vm5td::test {

class FakeDevTree {
public:
    // An adapter row: "tty|vendor|product|serial|usbDevice|byId|byPath", e.g.
    // "ttyUSB0|1a86|7523||1-1|usb-1a86_USB_Serial-if00-port0|pci-0000:00:14.0-usb-0:1:1.0-port0".
    // The interface is usbDevice + ":1.0" unless usbDevice already names one ("1-3:1.2").
    // An empty serial means the adapter reports none (no serial file); an empty byId or
    // byPath, no link. A ttyACM hangs off its interface, a ttyUSB off a directory inside it.
    // A row of just "ttyS0" is an on-board port. A link that exists already is pointed at
    // the new tty, as udev does when adapters come and go.
    bool add(const QString& row) {
        const QStringList f = row.split(QLatin1Char('|'));
        const QString tty = f.value(0);
        if (!touch(devDir() + "/" + tty))
            return false;
        const QString classDir = sysDir() + "/class/tty/" + tty;
        if (!QDir().mkpath(classDir))
            return false;
        if (f.size() == 1) {
            const QString platform = sysDir() + "/devices/platform/serial8250/tty/" + tty;
            return QDir().mkpath(platform) && QFile::link(platform, classDir + "/device");
        }
        QString usbDevice = f.value(4), iface = usbDevice + ":1.0";
        if (usbDevice.contains(QLatin1Char(':'))) {
            iface = usbDevice;
            usbDevice = usbDevice.section(QLatin1Char(':'), 0, 0);
        }
        const QString device = sysDir() + "/devices/pci0000:00/usb1/" + usbDevice;
        const QString ifaceDir = device + "/" + iface;
        const QString ttyDir =
            tty.startsWith(QLatin1String("ttyACM")) ? ifaceDir : ifaceDir + "/" + tty;
        if (!QDir().mkpath(ttyDir) || !write(ifaceDir + "/bInterfaceNumber", "00") ||
            !write(device + "/idVendor", f.value(1)) || !write(device + "/idProduct", f.value(2)))
            return false;
        if (!f.value(3).isEmpty() && !write(device + "/serial", f.value(3)))
            return false;
        if (!QFile::link(ttyDir, classDir + "/device"))
            return false;
        return link(QStringLiteral("by-id"), f.value(5), tty) &&
               link(QStringLiteral("by-path"), f.value(6), tty);
    }

    // The adapter is unplugged: its device node and sysfs entry go.
    bool remove(const QString& tty) {
        return QFile::remove(devDir() + "/" + tty) &&
               QDir(sysDir() + "/class/tty/" + tty).removeRecursively();
    }

    bool valid() const { return m_dir.isValid(); }
    QString devDir() const { return m_dir.path() + "/dev"; }
    QString sysDir() const { return m_dir.path() + "/sys"; }
    QString dev(const QString& relative) const { return devDir() + "/" + relative; }

private:
    static bool touch(const QString& path) {
        QFile file(path);
        return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly);
    }
    static bool write(const QString& path, const QString& text) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write((text + "\n").toUtf8()) > 0;
    }
    bool link(const QString& kind, const QString& name, const QString& tty) {
        if (name.isEmpty())
            return true;
        const QString dir = devDir() + "/serial/" + kind;
        QFile::remove(dir + "/" + name);
        return QDir().mkpath(dir) && QFile::link("../../" + tty, dir + "/" + name);
    }

    QTemporaryDir m_dir;
};

} // namespace k3vm5td::test
