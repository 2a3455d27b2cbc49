// What COM1..COM8 mean on Linux: environment, port map file, detected ports.

#include "cli/clikit.h"
#include "serial/VKR_ComDrv.h"
#include "serial/fakeline.h"
#include "serial/portmap.h"
#include "support/fakedevtree.h"

#include <QTemporaryDir>
#include <QtTest>

#include <iostream>
#include <sstream>

using namespace k3vm5td;

namespace {

// "usb|/dev/ttyUSB0|/dev/serial/by-id/usb-X|description|serial" or "board|/dev/ttyS0"
std::vector<FoundPort> foundPorts(const QStringList& rows) {
    // Missing fields come back empty from QStringList::value, so a "board|/dev/ttyS0" row yields
    // empty byId, description and serial; only a first field of exactly "usb" marks an adapter,
    // any other text counts as an on-board port.
    std::vector<FoundPort> found;
    for (const QString& row : rows) {
        const QStringList f = row.split(QLatin1Char('|'));
        FoundPort p;
        p.usb = f.value(0) == QLatin1String("usb");
        p.device = f.value(1).toStdString();
        p.byId = f.value(2).toStdString();
        p.description = f.value(3).toStdString();
        p.serial = f.value(4).toStdString();
        found.push_back(p);
    }
    return found;
}

// "device|source" for each of the eight ports.
QStringList shown(const std::array<PortMapping, kPortCount>& ports) {
    // Devices and sources are compared as text, so an unused slot reads "|none": an empty device
    // with the source none, as the "nothing present" row expects for all slots.
    QStringList out;
    for (const auto& p : ports)
        out << QString::fromStdString(p.device + "|" + p.source);
    return out;
}

// Pads a list that names only the first ports up to kPortCount rows, each missing one an empty
// device with source none; a list already kPortCount long, as in the ten-adapters row, comes back
// unchanged.
QStringList expectEight(QStringList first) {
    while (first.size() < kPortCount)
        first << QStringLiteral("|none");
    return first;
}

// Saves and restores the process environment variables a test changes.
class EnvGuard {
public:
    // A variable that is not set is stored as a default-constructed, null QByteArray, which the
    // destructor takes as the sign to unset it again.
    explicit EnvGuard(QList<QByteArray> names) : m_names(std::move(names)) {
        for (const auto& n : m_names)
            m_saved << (qEnvironmentVariableIsSet(n) ? qgetenv(n) : QByteArray());
    }
    // Restores by index, relying on m_saved holding one entry per name in the same order as
    // m_names.
    ~EnvGuard() {
        for (qsizetype i = 0; i < m_names.size(); ++i)
            m_saved[i].isNull() ? qunsetenv(m_names[i]) : qputenv(m_names[i], m_saved[i]);
    }

private:
    // Parallel lists: m_saved[i] holds what m_names[i] was when the guard was built.
    QList<QByteArray> m_names;
    QList<QByteArray> m_saved;
};

} // namespace

// mapPorts merges environment, map file text and detected ports into kPortCount slots,
// parsePortMap reads the file text alone, and stableDevicePath and usbAdapterOf run against a fake
// /dev and /sys tree.
class TestPortMap : public QObject {
    Q_OBJECT

private slots:
    // Each row is a separate input set for mapping(); warnings is the number of PortMapWarning
    // entries that mapPorts must return for it.
    void mapping_data() {
        // n is one-based and becomes environment index n-1 in mapping().
        QTest::addColumn<QStringList>("env"); // "n=device"
        QTest::addColumn<bool>("hasFile");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("warnings");

        QTest::newRow("nothing present")
            << QStringList{} << false << QByteArray() << QStringList{} << expectEight({}) << 0;
        // Detected on-board ports are placed sorted by device name, not in the order they were
        // found: ttyS10 arrives first but lands third.
        QTest::newRow("on-board ports by name")
            << QStringList{} << false << QByteArray()
            << QStringList{"board|/dev/ttyS10", "board|/dev/ttyS1", "board|/dev/ttyS0"}
            << expectEight({"/dev/ttyS0|detected", "/dev/ttyS1|detected", "/dev/ttyS10|detected"})
            << 0;
        // USB adapters take the lower slots before any on-board port; the expected order is
        // ttyACM0, ttyUSB0, ttyUSB1, then ttyUSB7, which has no by-id link but still gets a slot,
        // and only then ttyS0.
        QTest::newRow("adapters first, by their by-id name")
            << QStringList{} << false << QByteArray()
            << QStringList{"board|/dev/ttyS0", "usb|/dev/ttyUSB1|/dev/serial/by-id/usb-Prolific_X",
                           "usb|/dev/ttyUSB0|/dev/serial/by-id/usb-FTDI_Y",
                           "usb|/dev/ttyACM0|/dev/serial/by-id/usb-Acme_Z", "usb|/dev/ttyUSB7"}
            << expectEight({"/dev/ttyACM0|detected", "/dev/ttyUSB0|detected",
                            "/dev/ttyUSB1|detected", "/dev/ttyUSB7|detected",
                            "/dev/ttyS0|detected"})
            << 0;
        // Ten adapters are listed from ttyUSB9 down to ttyUSB0; with only kPortCount slots,
        // ttyUSB8 and ttyUSB9 are left out without a warning, and the rest are placed in ascending
        // order.
        QStringList ten;
        for (int i = 9; i >= 0; --i)
            ten << QStringLiteral("usb|/dev/ttyUSB%1").arg(i);
        QStringList firstEight;
        for (int i = 0; i < 8; ++i)
            firstEight << QStringLiteral("/dev/ttyUSB%1|detected").arg(i);
        QTest::newRow("ten adapters, the first eight")
            << QStringList{} << false << QByteArray() << ten << firstEight << 0;
        // The environment pins COM1 and COM3; ttyUSB0, already named for COM3, is not placed
        // again, so the remaining detected ports fill the free slots in order: ttyUSB1 to COM2 and
        // ttyS0 to COM4.
        QTest::newRow("environment, detected fill the rest")
            << QStringList{"1=/dev/pts/7", "3=/dev/ttyUSB0"} << false << QByteArray()
            << QStringList{"usb|/dev/ttyUSB0", "usb|/dev/ttyUSB1", "board|/dev/ttyS0"}
            << expectEight({"/dev/pts/7|environment", "/dev/ttyUSB1|detected",
                            "/dev/ttyUSB0|environment", "/dev/ttyS0|detected"})
            << 0;
        // Keys are matched regardless of case and spaces around key and device are trimmed;
        // comment lines starting with # or ;, and blank lines, give no warnings. COM2, named by
        // the by-id link of ttyUSB0, counts as that device, so ttyUSB0 is not detected into a slot
        // again and ttyS0 takes COM1.
        QTest::newRow("map file, by-id link counts as the device")
            << QStringList{} << true
            << QByteArray("# production line 3\n\nCOM2=/dev/serial/by-id/usb-FTDI_Y\n"
                          "  com3 = /dev/ttyS4  \n; old\n")
            << QStringList{"usb|/dev/ttyUSB0|/dev/serial/by-id/usb-FTDI_Y", "board|/dev/ttyS0"}
            << expectEight({"/dev/ttyS0|detected", "/dev/serial/by-id/usb-FTDI_Y|map file",
                            "/dev/ttyS4|map file"})
            << 0;
        // For the same port the environment wins over the file without a warning, and the ttyUSB0
        // that the file named stays free, so detection places it in COM2.
        QTest::newRow("environment before map file")
            << QStringList{"1=/dev/pts/3"} << true << QByteArray("COM1=/dev/ttyUSB0\n")
            << QStringList{"usb|/dev/ttyUSB0"}
            << expectEight({"/dev/pts/3|environment", "/dev/ttyUSB0|detected"}) << 0;
        // Nine warnings, one for each bad line: COM9, COM10 and COM0 are out of range, COM1 has no
        // device or an empty one, PORT1 is the wrong key, =/dev/c has no key, the second COM2
        // repeats the first, which is kept, and COM3's device holds a control byte. COM1 stays
        // empty because both of its lines are refused.
        QTest::newRow("malformed lines ignored")
            << QStringList{} << true
            << QByteArray("COM9=/dev/a\nCOM1\nCOM1=\nPORT1=/dev/b\nCOM2=/dev/ttyS9\n"
                          "COM2=/dev/ttyS8\n=/dev/c\nCOM3=/dev/d\x01"
                          "e\nCOM10=/dev/f\nCOM0=/dev/g\n")
            << QStringList{} << expectEight({"|none", "/dev/ttyS9|map file"}) << 9;
        // A carriage return before the newline is dropped, and the last line is read even though
        // no newline ends it.
        QTest::newRow("CRLF, no newline at the end")
            << QStringList{} << true << QByteArray("COM1=/dev/ttyUSB3\r\nCOM2=/dev/ttyUSB4")
            << QStringList{} << expectEight({"/dev/ttyUSB3|map file", "/dev/ttyUSB4|map file"})
            << 0;
        // The explicit length keeps the embedded zero bytes in the QByteArray; without it,
        // construction would stop at the first zero. The content maps no ports and gives three
        // warnings.
        QTest::newRow("binary garbage")
            << QStringList{} << true << QByteArray("\xff\xfe\x00\x01garbage\n==\n\x00\n", 16)
            << QStringList{} << expectEight({}) << 3;
        // An empty file that is present behaves like no file: no ports and no warnings.
        QTest::newRow("empty file")
            << QStringList{} << true << QByteArray() << QStringList{} << expectEight({}) << 0;
    }
    // Builds PortMapInputs from the row, then checks all slots and that each warning's text starts
    // with the map file path, its line number and a colon.
    void mapping() {
        QFETCH(QStringList, env);
        QFETCH(bool, hasFile);
        QFETCH(QByteArray, file);
        QFETCH(QStringList, found);
        QFETCH(QStringList, expected);
        QFETCH(int, warnings);
        PortMapInputs in;
        for (const QString& e : env) {
            // Section 0 is the port number; section 1 onward is everything after the first '=', so
            // a device containing '=' would stay whole.
            const int n = e.section(QLatin1Char('='), 0, 0).toInt();
            in.environment[static_cast<size_t>(n - 1)] =
                e.section(QLatin1Char('='), 1).toStdString();
        }
        // The path only labels the warnings checked below; the content comes from mapFileText.
        in.mapFilePath = "/home/u/.config/k3vm5td/ports.conf";
        // When hasFile is false, mapFileText keeps its default, which stands for having no map
        // file.
        if (hasFile)
            in.mapFileText = file.toStdString();
        in.found = foundPorts(found);
        std::vector<PortMapWarning> messages;
        const auto ports = mapPorts(in, messages);
        QCOMPARE(shown(ports), expected);
        QCOMPARE(int(messages.size()), warnings);
        for (const auto& m : messages) // names the file and line
            QVERIFY(cli::portMapWarningText(m).startsWith(
                QString::fromStdString(in.mapFilePath + ":" + std::to_string(m.line) + ":")));
    }

    // A named device that the system also lists carries its description and serial.
    void namedDeviceKeepsSystemDetails() {
        // The environment names ttyUSB0 for COM1. Because the detected list holds the same device,
        // its description and serial are copied into that slot, and the adapter is not placed a
        // second time, so COM2 stays empty.
        PortMapInputs in;
        in.environment[0] = "/dev/ttyUSB0";
        in.found = foundPorts({"usb|/dev/ttyUSB0||FT232R USB UART|A50285BI"});
        std::vector<PortMapWarning> messages;
        const auto ports = mapPorts(in, messages);
        QCOMPARE(ports[0].description, std::string("FT232R USB UART"));
        QCOMPARE(ports[0].serial, std::string("A50285BI"));
        QCOMPARE(ports[1].device, std::string());
    }

    void messagesNameTheLine() {
        std::vector<PortMapWarning> messages;
        // The second COM1 line loses to the first, and COM4 is refused because /dev/a is already
        // COM1, while /dev/ab is accepted: the duplicate check compares whole device strings, not
        // prefixes. The warnings come in file order.
        const auto devices = parsePortMap(
            "COM1=/dev/a\nCOM1=/dev/b\nnonsense\nCOM4=/dev/a\nCOM5=/dev/ab\n", "f", messages);
        QCOMPARE(devices[0], std::string("/dev/a"));
        QCOMPARE(devices[3], std::string());
        QCOMPARE(devices[4], std::string("/dev/ab"));
        QCOMPARE(messages.size(), size_t(3));
        QCOMPARE(cli::portMapWarningText(messages[0]),
                 QStringLiteral("f:2: ignored, COM1 is already given on line 1"));
        QCOMPARE(cli::portMapWarningText(messages[1]),
                 QStringLiteral("f:3: ignored, expected COM1..COM8=DEVICE"));
        QCOMPARE(cli::portMapWarningText(messages[2]),
                 QStringLiteral("f:4: ignored, /dev/a is already COM1 (line 1)"));
    }

    // Only the first 64 KiB of a map file are read.
    void overlongFile() {
        // 70 KiB of comment characters push COM2 past the 64 KiB read limit, so only COM1 is
        // parsed, and one warning without a line number reports the cut.
        std::string text(70 * 1024, '#');
        text = "COM1=/dev/early\n" + text + "\nCOM2=/dev/late\n";
        std::vector<PortMapWarning> messages;
        const auto devices = parsePortMap(text, "f", messages);
        QCOMPARE(devices[0], std::string("/dev/early"));
        QCOMPARE(devices[1], std::string());
        QCOMPARE(messages.size(), size_t(1));
        QCOMPARE(cli::portMapWarningText(messages[0]),
                 QStringLiteral("f: only the first 65536 bytes are read"));
    }

    // What an update holds a device by, in a /dev and /sys of our own: the by-id link
    // only when its name carries a serial number that no other adapter present shares,
    // else the physical USB port (by-path); a device with neither stays as it is. Beside
    // it, the adapter that sysfs describes.
    void stableDevice_data() {
        QTest::addColumn<QStringList>("tree"); // FakeDevTree rows
        QTest::addColumn<QString>("device");   // under the fake /dev
        QTest::addColumn<QString>("expected"); // under the fake /dev
        QTest::addColumn<QString>("adapter");  // "vendor:product:serial@usbPath", or empty

        const QString ftdi = "ttyUSB0|0403|6001|A50285BI|1-1|usb-FTDI_FT232R_USB_UART_A50285BI-"
                             "if00-port0|pci-0000:00:14.0-usb-0:1:1.0-port0";
        // The serial appears in the by-id link name and no other adapter present has it, so the
        // by-id link is chosen.
        QTest::newRow("serial number of its own: by-id")
            << QStringList{ftdi, "ttyS0"} << "ttyUSB0"
            << "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
            << "0403:6001:A50285BI@1-1:1.0";
        // With an empty serial the by-id name cannot be tied to the adapter, so by-path is used;
        // the adapter text keeps an empty serial field.
        QTest::newRow("no serial number (CH340): by-path")
            << QStringList{"ttyUSB0|1a86|7523||1-2|usb-1a86_USB_Serial-if00-port0|pci-0000:00:"
                           "14.0-usb-0:2:1.0-port0"}
            << "ttyUSB0"
            << "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"
            << "1a86:7523:@1-2:1.0";
        // Two separate adapters report the same serial, so a by-id name could mean either one, and
        // the physical port path is returned.
        QTest::newRow("serial number shared with another adapter: by-path")
            << QStringList{"ttyUSB0|10c4|ea60|0001|1-1|usb-Silicon_Labs_CP2102_0001-if00-port0|"
                           "pci-0000:00:14.0-usb-0:1:1.0-port0",
                           "ttyUSB1|10c4|ea60|0001|1-4|usb-Silicon_Labs_CP2102_0001-if00-port0|"
                           "pci-0000:00:14.0-usb-0:4:1.0-port0"}
            << "ttyUSB1"
            << "serial/by-path/pci-0000:00:14.0-usb-0:4:1.0-port0"
            << "10c4:ea60:0001@1-4:1.0";
        // Two interfaces of one adapter sharing its serial are not a conflict, so each keeps its
        // own by-id link.
        QTest::newRow("two ports of one adapter share its serial: by-id")
            << QStringList{"ttyUSB0|0403|6010|FT4ABC|1-3:1.0|usb-FTDI_Dual_FT4ABC-if00-port0|"
                           "pci-0000:00:14.0-usb-0:3:1.0-port0",
                           "ttyUSB1|0403|6010|FT4ABC|1-3:1.1|usb-FTDI_Dual_FT4ABC-if01-port0|"
                           "pci-0000:00:14.0-usb-0:3:1.1-port0"}
            << "ttyUSB1"
            << "serial/by-id/usb-FTDI_Dual_FT4ABC-if01-port0"
            << "0403:6010:FT4ABC@1-3:1.1";
        // The space in the serial shows as an underscore in the link name, and the name still
        // matches.
        QTest::newRow("serial number with a space, as udev writes it")
            << QStringList{"ttyACM0|2341|0043|85 73|1-5|usb-Arduino_Uno_85_73-if00|pci-0000:00:"
                           "14.0-usb-0:5:1.0"}
            << "ttyACM0"
            << "serial/by-id/usb-Arduino_Uno_85_73-if00"
            << "2341:0043:85 73@1-5:1.0";
        // The serial is absent from the by-id name, so that name cannot prove which adapter it is
        // and by-path is used.
        QTest::newRow("by-id name without the serial number: by-path")
            << QStringList{"ttyUSB0|067b|2303|XYZ|1-6|usb-Prolific_PL2303-if00-port0|pci-0000:"
                           "00:14.0-usb-0:6:1.0-port0"}
            << "ttyUSB0"
            << "serial/by-path/pci-0000:00:14.0-usb-0:6:1.0-port0"
            << "067b:2303:XYZ@1-6:1.0";
        // With neither link, the device path comes back unchanged, yet sysfs still describes the
        // adapter.
        QTest::newRow("no links at all: as it is")
            << QStringList{"ttyUSB0|1a86|7523||1-2||"} << "ttyUSB0"
            << "ttyUSB0"
            << "1a86:7523:@1-2:1.0";
        // An on-board port comes back unchanged, and usbAdapterOf yields nothing, shown as an
        // empty string.
        QTest::newRow("on-board port: as it is, no adapter")
            << QStringList{ftdi, "ttyS0"} << "ttyS0"
            << "ttyS0" << QString();
        // Starting from the by-path link leads to the same by-id name as starting from ttyUSB0.
        QTest::newRow("through its by-path link")
            << QStringList{ftdi} << "serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"
            << "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-"
               "if00-port0"
            << "0403:6001:A50285BI@1-1:1.0";
        // A device absent from the tree comes back as given, with no adapter.
        QTest::newRow("gone: as it is") << QStringList{ftdi} << "ttyUSB9"
                                        << "ttyUSB9" << QString();
    }

    // Paths are built under the fake tree's /dev, and the same tree's /dev and /sys are passed to
    // both calls, so the result depends only on the rows added.
    void stableDevice() {
        QFETCH(QStringList, tree);
        QFETCH(QString, device);
        QFETCH(QString, expected);
        QFETCH(QString, adapter);
        test::FakeDevTree fake;
        QVERIFY(fake.valid());
        for (const QString& row : tree)
            QVERIFY2(fake.add(row), qPrintable(row));
        const std::string path = fake.dev(device).toStdString();
        QCOMPARE(QString::fromStdString(stableDevicePath(path, fake.devDir().toStdString(),
                                                         fake.sysDir().toStdString())),
                 fake.dev(expected));
        const auto found = usbAdapterOf(path, fake.sysDir().toStdString());
        QCOMPARE(found ? QString::fromStdString(found->vendor + ":" + found->product + ":" +
                                                found->serial + "@" + found->usbPath)
                       : QString(),
                 adapter);
        // An empty path maps to an empty string.
        QCOMPARE(stableDevicePath("", fake.devDir().toStdString(), fake.sysDir().toStdString()),
                 std::string());
    }

    // On this machine: the environment and a real map file, read afresh on every open by
    // the driver's default resolver; the file is left as it was.
    void systemMappingOnOpen() {
        // The guard is built before anything changes, so XDG_CONFIG_HOME and every K3VM5TD_COMn
        // get their earlier values back when the function ends, even if a QVERIFY returns early.
        QList<QByteArray> vars{"XDG_CONFIG_HOME"};
        for (int i = 1; i <= kPortCount; ++i)
            vars << "K3VM5TD_COM" + QByteArray::number(i);
        EnvGuard guard(vars);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Clears every port variable so that only COM1, set next, comes from the environment.
        for (int i = 1; i <= kPortCount; ++i)
            qunsetenv("K3VM5TD_COM" + QByteArray::number(i));
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        qputenv("K3VM5TD_COM1", "/dev/ttyFAKE1");
        QVERIFY(QDir(dir.path()).mkpath("k3vm5td"));
        const QString path = dir.path() + "/k3vm5td/ports.conf";
        // The map file path is XDG_CONFIG_HOME followed by k3vm5td/ports.conf.
        QCOMPARE(QString::fromStdString(portMapFilePath()), path);
        // The environment overrides the file's COM1, COM2 comes from the file, and the third line
        // causes the single warning checked below.
        const QByteArray content = "COM1=/dev/ignored\nCOM2=/dev/ttyFAKE2\nbad line\n";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }

        // The serial layer says nothing itself: the warnings are returned to the caller.
        std::ostringstream err;
        // std::cerr is redirected to show that the serial layer writes nothing there; it is
        // restored only after the second open.
        auto* old = std::cerr.rdbuf(err.rdbuf());
        const ResolvedPorts all = resolvePorts();
        const PortMapping com1 = resolvePort(0);
        const PortMapping com2 = resolvePort(1);
        // Index 8 is past the last port and yields an empty device.
        const PortMapping outside = resolvePort(8);
        auto line = std::make_unique<FakeLine>();
        FakeLine* fake = line.get();
        TVKRCommDriver drv(nullptr, std::move(line));
        // No resolver is set on this driver, so opening COM2 goes through the default resolver and
        // the map file.
        drv.setComPort(pnCOM2);
        QVERIFY(drv.OpenPort());
        drv.ClosePort();
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The file is rewritten between opens, and lastDevice then reports /dev/ttyFAKE3,
            // which shows that the map is read again on each open.
            f.write("COM2=/dev/ttyFAKE3\n");
        }
        QVERIFY(drv.OpenPort());
        std::cerr.rdbuf(old);

        QCOMPARE(com1.device, std::string("/dev/ttyFAKE1"));
        QCOMPARE(com1.source, std::string(kSourceEnvironment));
        QCOMPARE(com2.device, std::string("/dev/ttyFAKE2"));
        QCOMPARE(com2.source, std::string(kSourceMapFile));
        QCOMPARE(outside.device, std::string());
        // The first call the fake line recorded is the open of the file's COM2 device, and the
        // last one is a purge.
        QCOMPARE(fake->calls[0].device, std::string("/dev/ttyFAKE2"));
        QCOMPARE(fake->calls.back().what, std::string("purge"));
        QCOMPARE(drv.lastDevice(), std::string("/dev/ttyFAKE3"));
        QCOMPARE(all.warnings.size(), std::size_t(1));
        QCOMPARE(cli::portMapWarningText(all.warnings[0]),
                 path + ":3: ignored, expected COM1..COM8=DEVICE");
        QCOMPARE(all.ports[1].device, com2.device);
        QCOMPARE(err.str(), std::string());
    }

    // The map file is made readable by its owner only. After resolvePorts reports its one warning
    // for the junk line, the file must still hold exactly what was written, with no other file
    // beside it.
    void mapFileNeverWritten() {
        EnvGuard guard({"XDG_CONFIG_HOME"});
        QTemporaryDir dir;
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        QVERIFY(QDir(dir.path()).mkpath("k3vm5td"));
        const QString path = dir.path() + "/k3vm5td/ports.conf";
        const QByteArray content = "COM4=/dev/x\n\x01\x02 junk\n";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QFile::setPermissions(path, QFileDevice::ReadOwner);
        QCOMPARE(resolvePorts().warnings.size(), std::size_t(1));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content);
        QCOMPARE(QDir(dir.path() + "/k3vm5td").entryList(QDir::Files), QStringList{"ports.conf"});
    }
};

QTEST_GUILESS_MAIN(TestPortMap)
#include "tst_portmap.moc"
