// Windows' COM ports: their names, the eight entries of the list on Windows (the system's
// own COMn, or where the port map file leads), and 'k3vm5td-cli ports' as Windows shows it.
// Pure functions: the same assertions run on Linux and under Wine.

#include "cli/comports.h"
#include "serial/comname.h"
#include "serial/portmap.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace k3vm5td;

namespace {

// Three system ports, one of them with an empty description. Only COM1 falls inside the eight list
// entries, so only entry 1 takes a description from here in the unmapped table; COM12 and COM15
// are reachable only through the map file.
const std::vector<SystemComPort> kSystem = {
    {1, "COM1", "Communications Port (COM1)"},
    {12, "COM12", "USB-SERIAL CH340 (COM12)"},
    {15, "COM15", ""},
};

// Builds the eight entries (kPortCount) from the given map-file text against kSystem. Warnings
// from the parser are collected and then dropped, so these tests check only the resulting table.
std::array<PortMapping, kPortCount> entries(const char* mapFile) {
    PortMapInputs in;
    in.mapFilePath = "ports.conf";
    in.mapFileText = std::string(mapFile);
    in.found = {{"/dev/ttyUSB0", "", "", "", true}}; // Windows gives no free numbers away
    std::vector<PortMapWarning> warnings;
    return mapWindowsPorts(in, kSystem, warnings);
}

} // namespace

class TestComPorts : public QObject {
    Q_OBJECT
private slots:
    // A number of 0 marks a name that is not a COM port, and its opened path is then the input
    // unchanged. Accepted names are COM1 to COM256 in any case, with no leading zero and no
    // trailing text. They open as the upper-case \\.\COMn path, and a name already in that form is
    // kept.
    void names_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("opened");
        QTest::newRow("COM1") << "COM1" << 1 << "\\\\.\\COM1";
        QTest::newRow("above COM9") << "COM12" << 12 << "\\\\.\\COM12";
        QTest::newRow("any case") << "com12" << 12 << "\\\\.\\COM12";
        QTest::newRow("mixed case") << "cOm7" << 7 << "\\\\.\\COM7";
        QTest::newRow("already a device path") << "\\\\.\\COM20" << 20 << "\\\\.\\COM20";
        QTest::newRow("the last") << "COM256" << 256 << "\\\\.\\COM256";
        QTest::newRow("past the last") << "COM257" << 0 << "COM257";
        QTest::newRow("zero") << "COM0" << 0 << "COM0";
        QTest::newRow("leading zero") << "COM01" << 0 << "COM01";
        QTest::newRow("no number") << "COM" << 0 << "COM";
        QTest::newRow("trailing text") << "COM3x" << 0 << "COM3x";
        QTest::newRow("a file") << "C:\\COM3" << 0 << "C:\\COM3";
        QTest::newRow("a Linux device") << "/dev/ttyUSB0" << 0 << "/dev/ttyUSB0";
        QTest::newRow("empty") << "" << 0 << "";
    }
    void names() {
        QFETCH(QString, device);
        // The same input feeds both functions, so the parsed number and the opened path can never
        // disagree about what counts as a COM name.
        QTEST(comNumber(device.toStdString()), "number");
        QTEST(QString::fromStdString(windowsDevicePath(device.toStdString())), "opened");
    }

    // Each entry is the system's own COMn unless the map file leads it elsewhere.
    void windowsEntries_data() {
        QTest::addColumn<QString>("mapFile");
        // The expected values are joined into one string per entry so that a single QCOMPARE
        // covers the whole table, in order.
        QTest::addColumn<QStringList>("expected"); // device|source|description per entry
        QStringList system;
        // Unmapped entry i opens \\.\COMi with source "system". Its description comes from kSystem
        // only when that port exists, which among 1..8 is COM1 alone.
        for (int i = 1; i <= kPortCount; ++i)
            system << QStringLiteral("\\\\.\\COM%1|system|").arg(i);
        system[0] += "Communications Port (COM1)";
        QTest::newRow("no map file") << "" << system;
        QStringList mapped = system;
        // A mapped target is kept exactly as written ("COM12", lower-case "\\.\com15") while its
        // description is still looked up from kSystem. The key "com3 = " matches entry 3 despite
        // the case and spaces, and the "#" line is ignored.
        mapped[0] = "COM12|map file|USB-SERIAL CH340 (COM12)";
        mapped[2] = "\\\\.\\com15|map file|";
        QTest::newRow("COM1=COM12, COM3=\\\\.\\com15")
            << "# adapters\nCOM1=COM12\ncom3 = \\\\.\\com15\n"
            << mapped;
        QStringList twice = system;
        // COM9 lies past the eight entries, so "COM9=COM3" changes nothing. Entry 2 and the
        // unmapped entry 1 then both lead to COM1.
        twice[1] = "COM1|map file|Communications Port (COM1)";
        QTest::newRow("two entries lead to COM1") << "COM2=COM1\nCOM9=COM3\n" << twice;
    }
    void windowsEntries() {
        QFETCH(QString, mapFile);
        const auto ports = entries(mapFile.toUtf8().constData());
        QStringList shown;
        for (const auto& p : ports)
            shown << QString::fromStdString(p.device + "|" + p.source + "|" + p.description);
        QTEST(shown, "expected");
    }

    void entriesLeading() {
        // With COM1=COM12 and COM2=COM1, entry 0 (index) leads to 12, entry 1 to 1, and the
        // unmapped entry 2 still to 3. No entry reaches COM15, and port 0 matches nothing.
        const auto ports = entries("COM1=COM12\nCOM2=COM1\n");
        QCOMPARE(entriesLeadingTo(ports, 12), std::vector<int>({0}));
        QCOMPARE(entriesLeadingTo(ports, 1), std::vector<int>({1}));
        QCOMPARE(entriesLeadingTo(ports, 3), std::vector<int>({2}));
        QCOMPARE(entriesLeadingTo(ports, 15), std::vector<int>());
        QCOMPARE(entriesLeadingTo(ports, 0), std::vector<int>());
    }

    // 'k3vm5td-cli ports' on Windows: the ports Windows has, and the entries leading there.
    void cliListing() {
        const auto ports = entries("COM1=COM12\n");
        // One line per system port, in kSystem's order. A line shows the entry that reaches the
        // port and the entry's source, or "no entry". A port with an empty description ends right
        // after that column, with no padding.
        QCOMPARE(cli::systemPortsListing(ports, kSystem, false),
                 QStringLiteral("COM1    no entry                  Communications Port (COM1)\n"
                                "COM12   entry COM1 (map file)     USB-SERIAL CH340 (COM12)\n"
                                "COM15   no entry"));
        const QJsonArray json =
            QJsonDocument::fromJson(cli::systemPortsListing(ports, kSystem, true).toUtf8()).array();
        QCOMPARE(json.size(), 3);
        const QJsonObject com12 = json[1].toObject();
        QCOMPARE(com12["port"].toString(), QStringLiteral("COM12"));
        QCOMPARE(com12["device"].toString(), QStringLiteral("\\\\.\\COM12"));
        QCOMPARE(com12["description"].toString(), QStringLiteral("USB-SERIAL CH340 (COM12)"));
        QCOMPARE(com12["entries"].toArray(), QJsonArray({"COM1"}));
        QCOMPARE(com12["sources"].toArray(), QJsonArray({"map file"}));
        QCOMPARE(json[0].toObject()["entries"].toArray(), QJsonArray());
        // Here COM1 and COM15 are reached by no entry, so the note carries an example map line.
        // With no system ports the note says there are none. When the unmapped table reaches every
        // port (COM3 is entry 3), the note is empty.
        QVERIFY(
            cli::unreachedPortsNote(ports, kSystem, "C:\\ports.conf").contains("e.g. COM2=COM1"));
        QVERIFY(cli::unreachedPortsNote(ports, {}, "x").contains("no serial port"));
        QCOMPARE(cli::unreachedPortsNote(entries(""), {{3, "COM3", ""}}, "x"), QString());
    }
};

QTEST_GUILESS_MAIN(TestComPorts)
#include "tst_comports.moc"
