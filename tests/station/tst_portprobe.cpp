// The line check behind 'doctor': what it makes of the bytes that come back, and the
// branches that a pseudo-terminal cannot show (parity, a bootloader synced earlier), on the
// recording fake line.

#include "cli/doctor.h"
#include "modbus/modbusfixture.h"
#include "station/portprobe.h"

#include <QtTest>

using namespace k3vm5td;
using namespace k3vm5td::cli;
using k3vm5td::test::Bytes;
using k3vm5td::test::hex;
using k3vm5td::test::withCrc;
using k3vm5td::test::operator+;

Q_DECLARE_METATYPE(k3vm5td::test::Bytes)

namespace {

// The reply of a module to a read request: registers 98 and 99 are the identity and the
// firmware version, the others 0.
Bytes readReply(const Bytes& request) {
    const int first = request[2] * 256 + request[3];
    const int count = request[4] * 256 + request[5];
    Bytes f{request[0], 3, static_cast<std::uint8_t>(2 * count)};
    for (int r = first; r < first + count; ++r) {
        const std::uint16_t v = r == 98 ? 18080 : r == 99 ? 150 : 0;
        f.push_back(static_cast<std::uint8_t>(v >> 8));
        f.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return withCrc(f);
}

// A read request to any slave address.
bool isReadRequest(const Bytes& b) {
    return b.size() == 8 && b[0] >= 1 && b[0] <= 247 && b[1] == 3;
}

// What each fake far end does with what the probe writes.
enum class FarEnd {
    ModuleAt57600None, // a module set to no parity: only that setting reaches it
    ModuleAt38400Odd,
    SyncedBootloader,     // an update stopped half-way: commands in pairs, anything else NACKed
    BootloaderBehindEcho, // waits for its sync behind an adapter that hands everything back
    // A module at address 100 that answers later than the scan waits for one address: its
    // reply arrives while the next address is asked.
    LateAtAddress100,
    // The same on a half-duplex bus: its late reply collides with the next request and
    // arrives garbled; asked again alone, it answers.
    CollidingAtAddress100,
    Nothing, // no byte ever comes back
};

} // namespace

class TestPortProbe : public QObject {
    Q_OBJECT

private slots:
    void scan_data() {
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("echo");
        QTest::addColumn<int>("stray");
        const Bytes request = withCrc(hex("010300620002"));
        const Bytes reply = withCrc(hex("01030446A00096"));
        const Bytes exception = withCrc(hex("018302"));
        Bytes broken = reply;
        broken.back() ^= 0x01;
        QTest::newRow("nothing") << Bytes{} << int(ProbeReply::Nothing) << false << 0;
        QTest::newRow("only the copy") << request << int(ProbeReply::EchoOnly) << true << 0;
        QTest::newRow("reply") << reply << int(ProbeReply::Registers) << false << 0;
        QTest::newRow("copy, then reply")
            << request + reply << int(ProbeReply::Registers) << true << 0;
        QTest::newRow("stray byte, then reply")
            << hex("AA") + reply << int(ProbeReply::Registers) << false << 1;
        // The slave's header and a whole reply's length: it answered, but the CRC failed.
        QTest::newRow("reply with a wrong CRC")
            << broken << int(ProbeReply::BadCheck) << false << 9;
        QTest::newRow("copy, then a reply with a wrong CRC")
            << request + broken << int(ProbeReply::BadCheck) << true << 9;
        // Cut short, or another slave's header: garbage, not a failed check.
        QTest::newRow("reply cut short")
            << Bytes(broken.begin(), broken.end() - 1) << int(ProbeReply::Garbled) << false << 8;
        QTest::newRow("another slave's header")
            << withCrc(hex("02030446A00096")) << int(ProbeReply::Garbled) << false << 9;
        // The master's echo rule: a copy with two bytes garbled is still the line's copy.
        Bytes garbledCopy = request;
        garbledCopy[4] ^= 0x5A;
        garbledCopy[6] ^= 0x01;
        QTest::newRow("garbled copy, then reply")
            << garbledCopy + reply << int(ProbeReply::Registers) << true << 0;
        QTest::newRow("copy and garbage")
            << request + hex("1F1F") << int(ProbeReply::Garbled) << true << 2;
        QTest::newRow("exception") << exception << int(ProbeReply::Exception) << false << 0;
        QTest::newRow("broken reply, then a whole one")
            << broken + reply << int(ProbeReply::Registers) << false << 9;
    }
    void scan() {
        QFETCH(Bytes, bytes);
        QFETCH(int, kind);
        QFETCH(bool, echo);
        QFETCH(int, stray);
        Frame8 request{};
        const Bytes r = withCrc(hex("010300620002"));
        std::copy(r.begin(), r.end(), request.begin());
        const ProbeReply s = probeReply(bytes, request, 2);
        QCOMPARE(int(s.kind), kind);
        QCOMPARE(s.echo, echo);
        QCOMPARE(s.strayBytes, stray);
        if (kind == ProbeReply::Registers)
            QCOMPARE(s.registers, (std::vector<std::uint16_t>{18080, 150}));
        if (kind == ProbeReply::Exception)
            QCOMPARE(s.exceptionCode, std::uint8_t{2});
    }

    // Each far end, probed on the fake line. Whatever it is, the probe sends only read
    // requests, the sync byte, Get and Get ID, and never touches DTR or RTS.
    void probe_data() {
        QTest::addColumn<int>("farEnd");
        QTest::addColumn<int>("verdict");
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("address"); // where a device was found, 0 for none
        QTest::newRow("module at 57600 8N1")
            << int(FarEnd::ModuleAt57600None) << int(ProbeVerdict::OtherSettings) << 57600
            << int(ptNONE) << 0;
        QTest::newRow("module at 38400 8O1")
            << int(FarEnd::ModuleAt38400Odd) << int(ProbeVerdict::OtherSettings) << 38400
            << int(ptODD) << 0;
        QTest::newRow("bootloader synced before")
            << int(FarEnd::SyncedBootloader) << int(ProbeVerdict::InBootloader) << 0 << 0 << 0;
        QTest::newRow("bootloader behind an echoing adapter")
            << int(FarEnd::BootloaderBehindEcho) << int(ProbeVerdict::InBootloader) << 0 << 0 << 0;
        QTest::newRow("a late reply at address 100")
            << int(FarEnd::LateAtAddress100) << int(ProbeVerdict::OtherAddress) << 0 << 0 << 100;
        QTest::newRow("a late reply at address 100 that collides")
            << int(FarEnd::CollidingAtAddress100) << int(ProbeVerdict::OtherAddress) << 0 << 0
            << 100;
        QTest::newRow("nothing") << int(FarEnd::Nothing) << int(ProbeVerdict::Silent) << 0 << 0
                                 << 0;
    }
    void probe() {
        QFETCH(int, farEnd);
        QFETCH(int, verdict);
        QFETCH(int, baud);
        QFETCH(int, parity);
        QFETCH(int, address);
        auto owned = std::make_unique<FakeLine>();
        FakeLine* line = owned.get();
        TVKRCommDriver drv(nullptr, std::move(owned));
        drv.setPortResolver([](int) { return std::string("fake"); });
        LineSettings now;
        Bytes pending; // a synced bootloader's half of a command pair
        Bytes late;    // a reply that comes with the next request
        int asked100 = 0;
        line->onWrite = [&](const std::vector<std::uint8_t>& bytes) {
            for (auto it = line->calls.rbegin(); it != line->calls.rend(); ++it)
                if (it->what == "configure") {
                    now = it->settings;
                    break;
                }
            switch (static_cast<FarEnd>(farEnd)) {
            case FarEnd::ModuleAt57600None:
            case FarEnd::ModuleAt38400Odd: {
                const bool none = static_cast<FarEnd>(farEnd) == FarEnd::ModuleAt57600None;
                const std::uint32_t b = none ? 57600 : 38400;
                const std::uint8_t p = none ? ptNONE : ptODD;
                if (isReadRequest(bytes) && now.baudRate == b && now.parity == p)
                    line->feed(readReply(bytes));
                break;
            }
            case FarEnd::SyncedBootloader:
                for (const std::uint8_t byte : bytes) {
                    pending.push_back(byte);
                    if (pending.size() < 2)
                        continue;
                    if (pending == hex("00FF"))
                        line->feed(hex("790B22000102112131436373829279"));
                    else if (pending == hex("02FD"))
                        line->feed(hex("7901041079"));
                    else
                        line->feed({0x1F});
                    pending.clear();
                }
                break;
            case FarEnd::BootloaderBehindEcho:
                line->feed(bytes);
                if (bytes == Bytes{0x7F})
                    line->feed({0x79});
                else if (bytes == hex("00FF"))
                    line->feed(hex("790B22000102112131436373829279"));
                else if (bytes == hex("02FD"))
                    line->feed(hex("7901041079"));
                break;
            case FarEnd::LateAtAddress100:
            case FarEnd::CollidingAtAddress100: {
                line->feed(late);
                late.clear();
                const bool collides = static_cast<FarEnd>(farEnd) == FarEnd::CollidingAtAddress100;
                if (!isReadRequest(bytes) || bytes[0] != 100 || now.baudRate != 57600 ||
                    now.parity != ptEVEN)
                    break;
                if (collides && ++asked100 > 1) {
                    line->feed(readReply(bytes)); // asked alone, it answers at once
                    break;
                }
                late = readReply(bytes);
                if (collides)
                    late.erase(late.begin(), late.begin() + 3); // its head lost in the collision
                break;
            }
            case FarEnd::Nothing:
                break;
            }
        };
        const ProbeFindings f = PortProbe(drv).run();
        QCOMPARE(int(f.verdict), verdict);
        if (address != 0) {
            QCOMPARE(f.answeredAddress, std::optional<std::uint8_t>(address));
            QCOMPARE(f.otherIdentity, std::optional<std::uint16_t>(18080));
        } else if (static_cast<FarEnd>(farEnd) == FarEnd::Nothing) {
            // Every address asked, each once at 57600 8E1 (slave 1 itself three times), and
            // then the sync byte as the last resort.
            QVERIFY(f.scannedEveryAddress);
            std::map<int, int> asked;
            for (const auto& w : line->writes)
                if (isReadRequest(w) && w[2] == 0 && w[3] == 98)
                    ++asked[w[0]];
            for (int a = 2; a <= 247; ++a)
                QVERIFY2(asked[a] == 1, qPrintable(QString::number(a)));
            QCOMPARE(std::count(line->writes.begin(), line->writes.end(), Bytes{0x7F}), 2);
        } else if (baud != 0) {
            QVERIFY(f.answeredAt.has_value());
            QCOMPARE(int(f.answeredAt->baud), baud);
            QCOMPARE(int(f.answeredAt->parity), parity);
            QCOMPARE(f.otherIdentity, std::optional<std::uint16_t>(18080));
            const DoctorReport r = doctorReport(f, QStringLiteral("COM1"), {});
            QVERIFY2(r.verdict.contains(QStringLiteral("but this program needs 57600 8E1")),
                     qPrintable(r.verdict));
        } else {
            QCOMPARE(f.bootloaderVersion, std::optional<std::uint8_t>(0x22));
            QCOMPARE(f.productId, std::optional<std::uint16_t>(0x0410));
            QCOMPARE(f.bootloaderWasSynced,
                     static_cast<FarEnd>(farEnd) == FarEnd::SyncedBootloader);
        }
        QCOMPARE(line->count("dtr"), 0);
        QCOMPARE(line->count("rts"), 0);
        for (const auto& w : line->writes)
            QVERIFY2(isReadRequest(w) || w == Bytes{0x7F} || w == hex("00FF") || w == hex("02FD") ||
                         w == hex("11EE"),
                     qPrintable(QByteArray(reinterpret_cast<const char*>(w.data()),
                                           static_cast<qsizetype>(w.size()))
                                    .toHex(' ')));
        QVERIFY(!line->open_);
    }

    // Every port once: COMn as mapped first, then the ports that no COMn names, a device
    // and its by-id link being one port.
    void portsToProbeOnce() {
        std::array<PortMapping, kPortCount> mapped;
        mapped[0] = {"/dev/k3-a", "environment", "adapter A", ""};
        mapped[2] = {"/dev/k3-b", "map file", "", ""};
        mapped[3] = {"/dev/k3-a", "map file", "", ""};
        const std::vector<FoundPort> found = {
            {"/dev/k3-b", "", "", "", true},
            {"/dev/k3-c", "/dev/serial/by-id/k3-c", "adapter C", "", true},
            {"/dev/k3-d", "/dev/k3-a", "", "", true},
        };
        const auto ports = portsToProbe(mapped, found);
        QStringList labels;
        for (const DoctorPort& p : ports)
            labels << QStringLiteral("%1|%2|%3").arg(p.label).arg(p.com).arg(p.description);
        QCOMPARE(labels, (QStringList{"COM1 (/dev/k3-a)|1|adapter A", "COM3 (/dev/k3-b)|3|",
                                      "/dev/k3-c|0|adapter C"}));
    }
};

QTEST_GUILESS_MAIN(TestPortProbe)
#include "tst_portprobe.moc"
