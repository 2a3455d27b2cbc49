// The port selector's hover hint: what a mapping and the access to its device read as.

#include "app/porthint.h"

#include <QtTest>

using namespace k3vm5td;

// Qt Test pairs each _data slot with the slot of the same name: every row's columns are fetched
// there by QFETCH, so a column's name and type must match its QFETCH exactly.
class TestPortHint : public QObject {
    Q_OBJECT

private slots:
    // The index is zero-based while the hint counts from one: index 0 reads as COM1, 1 as COM2, 7
    // as COM8.
    void hint_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("denied"); // "": may open; "-": denied, no group helps; else
                                             // denied, and the group that may
        QTest::addColumn<QString>("hint");
        // A detected device that may be opened, with a description and a serial, gives four lines:
        // the mapping, the source, the description and the serial.
        QTest::newRow("detected adapter")
            << 0 << "/dev/ttyUSB0"
            << "detected"
            << "FT232R USB UART"
            << "A50285BI"
            << ""
            << QStringLiteral("COM1 → /dev/ttyUSB0\n来源：自动检测\n描述：FT232R USB UART\n"
                              "序列号：A50285BI");
        // An empty description or serial leaves its line out. A denial that a group can lift adds
        // two lines, naming the group in both the reason and the usermod command.
        QTest::newRow("denied, group may")
            << 1 << "/dev/ttyUSB1"
            << "detected"
            << ""
            << ""
            << "dialout"
            << QStringLiteral("COM2 → /dev/ttyUSB1\n来源：自动检测\n"
                              "无权打开：只有 dialout 组的成员可以打开此设备。\n"
                              "加入该组：sudo usermod -aG dialout $USER，然后重新登录");
        // "-" marks the device as denied and leaves the group unset, so the hint asks for the
        // administrator instead of naming a group.
        QTest::newRow("denied, root only")
            << 1 << "/dev/ttyS0"
            << "detected"
            << ""
            << ""
            << "-"
            << QStringLiteral("COM2 → /dev/ttyS0\n来源：自动检测\n"
                              "无权打开此设备：请向管理员申请访问权限");
        // Index 2 reads as COM3, and the source line names the environment variable for that same
        // port.
        QTest::newRow("environment") << 2 << "/dev/pts/4"
                                     << "environment"
                                     << ""
                                     << ""
                                     << ""
                                     << QStringLiteral("COM3 → /dev/pts/4\n来源：环境变量 "
                                                       "K3VM5TD_COM3");
        // With no device the hint is a single line, with no source line, even though the source
        // text is given.
        QTest::newRow("nothing") << 7 << ""
                                 << "none"
                                 << ""
                                 << ""
                                 << "" << QStringLiteral("COM8：未找到串口设备");
    }
    void hint() {
        QFETCH(int, index);
        QFETCH(QString, device);
        QFETCH(QString, source);
        QFETCH(QString, description);
        QFETCH(QString, serial);
        QFETCH(QString, denied);
        QFETCH(QString, hint);
        // Aggregate order is device, source, description, serial; the hint_data rows supply them
        // in that order.
        const PortMapping m{device.toStdString(), source.toStdString(), description.toStdString(),
                            serial.toStdString()};
        // Any non-empty text denies. "-" leaves the group at its default. Every other text, the
        // empty one included, is stored as the group, so an allowed device carries an empty group.
        DeviceAccess access;
        access.denied = !denied.isEmpty();
        if (denied != QLatin1String("-"))
            access.group = denied.toStdString();
        // The comparison is done on QString so that a failure prints the Chinese text readably
        // rather than as bytes.
        QCOMPARE(QString::fromStdString(portHint(index, m, access)), hint);
    }

    // What the window says of each kind of ignored map file line, in its own words.
    void mapFileWarnings_data() {
        using Kind = PortMapWarning::Kind;
        // The kind travels as int because QTest columns need a registered type; mapFileWarnings
        // casts it back to PortMapWarning::Kind.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("earlierLine");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("text");
        // An over-long file has no line number, so the warning names only the file; a port of -1
        // stands for no port.
        QTest::newRow("too long") << int(Kind::TooLong) << 0 << -1 << 0 << ""
                                  << QStringLiteral("/c/ports.conf：只读取前 65536 字节");
        QTest::newRow("malformed")
            << int(Kind::Malformed) << 3 << -1 << 0 << ""
            << QStringLiteral("/c/ports.conf 第 3 行：格式应为 COM1..COM8=设备");
        // The port is zero-based, so port 1 reads as COM2; the earlier line is shown as given.
        QTest::newRow("port given twice")
            << int(Kind::PortRepeated) << 5 << 1 << 2 << ""
            << QStringLiteral("/c/ports.conf 第 5 行：COM2 已在第 2 行指定");
        // Port 7 reads as COM8, and the device repeated is named ahead of the earlier port and
        // line.
        QTest::newRow("device given twice")
            << int(Kind::DeviceRepeated) << 4 << 7 << 1 << "/dev/ttyUSB0"
            << QStringLiteral("/c/ports.conf 第 4 行：/dev/ttyUSB0 已是 COM8（第 1 行）");
    }
    void mapFileWarnings() {
        QFETCH(int, kind);
        QFETCH(int, line);
        QFETCH(int, port);
        QFETCH(int, earlierLine);
        QFETCH(QString, device);
        QFETCH(QString, text);
        const PortMapWarning w{static_cast<PortMapWarning::Kind>(kind),
                               "/c/ports.conf",
                               line,
                               port,
                               earlierLine,
                               device.toStdString()};
        // Even a single warning is preceded by the heading line; the two are joined by one
        // newline.
        QCOMPARE(QString::fromStdString(portMapWarningsHint({w})),
                 QStringLiteral("端口映射文件中被忽略的行：\n") + text);
    }

    // Every warning below the one heading, in the order given.
    void mapFileWarningsInOrder() {
        using Kind = PortMapWarning::Kind;
        // Fields in order: kind, file, line, port, earlier line, device. Port 0 of the second
        // warning reads as COM1.
        const std::vector<PortMapWarning> warnings{{Kind::Malformed, "f", 2, -1, 0, {}},
                                                   {Kind::PortRepeated, "f", 3, 0, 1, {}}};
        // Warnings are joined by newlines, with no newline after the last.
        QCOMPARE(QString::fromStdString(portMapWarningsHint(warnings)),
                 QStringLiteral("端口映射文件中被忽略的行：\nf 第 2 行：格式应为 COM1..COM8=设备\n"
                                "f 第 3 行：COM1 已在第 1 行指定"));
    }

    // On Windows an entry that is the system's own COMn is a port only when Windows lists
    // it: COM2..COM8 of a PC with COM1 and COM12 read as no port, as on Linux.
    void windowsListsThePorts() {
        // The first field carries the same number that the name and description give for each
        // port.
        const std::vector<SystemComPort> system{{1, "COM1", "Communications Port (COM1)"},
                                                {12, "COM12", "USB-SERIAL CH340 (COM12)"}};
        // shownMapping filters the raw mapping against the listed ports, and only then is the hint
        // made.
        const auto shown = [&](int index, const PortMapping& m) {
            return QString::fromStdString(portHint(index, shownMapping(m, system)));
        };
        const std::string system_(kSourceSystem);
        // COM1 is in the list, so its mapping passes through unchanged, description included, with
        // the system source named.
        QCOMPARE(
            shown(0, {"\\\\.\\COM1", system_, "Communications Port (COM1)", {}}),
            QStringLiteral("COM1 → \\\\.\\COM1\n来源：系统串口\n描述：Communications Port (COM1)"));
        // COM2 is not in the list, so it reads as no port at all.
        QCOMPARE(shown(1, {"\\\\.\\COM2", system_, {}, {}}),
                 QStringLiteral("COM2：未找到串口设备"));
        QCOMPARE(shown(7, {"\\\\.\\COM8", system_, {}, {}}),
                 QStringLiteral("COM8：未找到串口设备"));
        // Where the map file leads an entry, the hint says so, listed or not.
        QCOMPARE(shown(2, {"COM12", std::string(kSourceMapFile), "USB-SERIAL CH340 (COM12)", {}}),
                 QString::fromStdString(portHint(
                     2, {"COM12", std::string(kSourceMapFile), "USB-SERIAL CH340 (COM12)", {}})));
        // With no port at all, every entry reads as none.
        QCOMPARE(
            QString::fromStdString(portHint(0, shownMapping({"\\\\.\\COM1", system_, {}, {}}, {}))),
            QStringLiteral("COM1：未找到串口设备"));
    }
};

QTEST_MAIN(TestPortHint)
#include "tst_porthint.moc"
