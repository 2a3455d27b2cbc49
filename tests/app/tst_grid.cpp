// The channel grid's decisions without pixels: what each cell shows and in which colour,
// and which register and dialog each cell chooses.

#include "app/gridcells.h"
#include "app/mainstate.h"

#include <QtTest>

using namespace k3vm5td;

Q_DECLARE_METATYPE(k3vm5td::CellColour)
Q_DECLARE_METATYPE(k3vm5td::DialogKind)

namespace {

// A known image: negative and extreme 32-bit pairs, the 16-bit maximum, run state and
// run commands that disagree, inputs at both ends of the mask.
RegisterArray knownImage() {
    RegisterArray r{};
    r[0] = 0x5678; // channel 1 set pulses 0x12345678
    r[1] = 0x1234;
    r[2] = 1000;  // channel 1 target frequency
    r[4] = 65535; // channel 1 start frequency: the 16-bit maximum
    r[5] = 300;
    r[6] = 1;     // channel 1 run command set
    r[8] = 65535; // channel 1 remaining pulses: 65535/65535 = -1
    r[9] = 65535;
    r[12] = 0; // channel 2 target frequency 0x80000000: the most negative
    r[13] = 0x8000;
    r[16] = 0;      // channel 2 run command clear
    r[26] = 0;      // channel 3 run command clear
    r[70] = 0xFFFF; // channel 8 set pulses 0x7FFFFFFF: the most positive
    r[71] = 0x7FFF;
    r[78] = 2; // channel 8 remaining pulses, low word first: 2 + 65536 = 65538
    r[79] = 1;
    r[80] = 65535; // encoder 1: 0x7FFF FFFF
    r[81] = 32767;
    r[86] = 0xFFFE; // encoder 4: -2
    r[87] = 0xFFFF;
    r[88] = 65535;
    r[89] = 7;
    r[90] = 5;    // bits 0 and 2: channels 1 and 3 run
    r[91] = 0x81; // inputs X00 and X07 set
    r[98] = 18080;
    r[99] = 150;
    return r;
}

constexpr QRgb kBlueRgb = qRgb(0, 0, 255);
constexpr QRgb kRedRgb = qRgb(255, 0, 0);
constexpr QRgb kGreenRgb = qRgb(0, 128, 0);
constexpr QRgb kDarkBlueRgb = qRgb(0, 0, 0x39);

} // namespace

class TestGrid : public QObject {
    Q_OBJECT
private slots:
    void colourConversion() {
        QCOMPARE(fromBgr(0x0000FF), kRedRgb);
        QCOMPARE(fromBgr(0xFF0000), kBlueRgb);
        QCOMPARE(fromBgr(0xFFBB84), qRgb(0x84, 0xBB, 0xFF)); // the lamp's light blue
        QCOMPARE(fromBgr(0x390000), kDarkBlueRgb);
    }

    void headerTexts() {
        QCOMPARE(gridFixedText(0, 0), QStringLiteral("通道编号"));
        QCOMPARE(gridFixedText(0, 6), QStringLiteral("启动 / 停止"));
        QCOMPARE(gridFixedText(0, 7), QStringLiteral("X 输入点"));
        QCOMPARE(gridFixedText(0, 8), QStringLiteral("编码器值"));
        QCOMPARE(gridFixedText(1, 0), QStringLiteral(" Y00"));
        QCOMPARE(gridFixedText(8, 0), QStringLiteral(" Y07"));
        QCOMPARE(gridFixedText(1, 1), QString());
    }

    void cellPaint_data() {
        QTest::addColumn<RegisterArray>("image");
        QTest::addColumn<int>("col");
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("drawn");
        QTest::addColumn<QString>("text");
        QTest::addColumn<CellColour>("colour");
        QTest::addColumn<QRgb>("rgb");
        QTest::addColumn<bool>("bold");
        const RegisterArray zero{};
        const RegisterArray img = knownImage();
        const auto G = CellColour::Grid;
        const auto F = CellColour::Fixed;
        const auto I = CellColour::InactiveCaptionText;
        auto row = [](const char* name, const RegisterArray& im, int c, int r, bool drawn,
                      const char* text, CellColour colour, QRgb rgb, bool bold) {
            QTest::newRow(name) << im << c << r << drawn << QString::fromUtf8(text) << colour << rgb
                                << bold;
        };
        // Header cells are left to the grid.
        row("corner", img, 0, 0, false, "", G, 0, false);
        row("column header", img, 3, 0, false, "", G, 0, false);
        row("row header", img, 0, 4, false, "", G, 0, false);
        // All zeros, before any reply.
        row("zero remaining", zero, 1, 1, true, "0", F, kBlueRgb, true);
        row("zero set", zero, 5, 2, true, "0", G, 0, false);
        row("zero state", zero, 8, 6, true, "OFF", F, kGreenRgb, true);
        row("zero input", zero, 4, 7, true, "X03", F, kDarkBlueRgb, true);
        row("zero encoder", zero, 4, 8, true, "0", F, kBlueRgb, true);
        row("zero reg 88", zero, 5, 8, true, "0", I, 0, false);
        row("no cell 7", zero, 7, 8, false, "", G, 0, false);
        row("no cell 8", zero, 8, 8, false, "", G, 0, false);
        // The known image.
        row("remaining -1", img, 1, 1, true, "-1", F, kBlueRgb, true);
        row("remaining low word first", img, 8, 1, true, "65538", F, kBlueRgb, true);
        row("set pulses", img, 1, 2, true, "305419896", G, 0, false);
        row("set pulses max", img, 8, 2, true, "2147483647", G, 0, false);
        row("target", img, 1, 3, true, "1000", G, 0, false);
        row("target min", img, 2, 3, true, "-2147483648", G, 0, false);
        row("start freq 65535", img, 1, 4, true, "65535", G, 0, false);
        row("accel", img, 1, 5, true, "300", G, 0, false);
        row("ch1 ON, command set", img, 1, 6, true, "ON", F, kRedRgb, true);
        row("ch2 OFF, command clear", img, 2, 6, true, "OFF", F, kGreenRgb, true);
        row("ch3 ON, command clear", img, 3, 6, true, "ON", F, kGreenRgb, true);
        row("X00 set", img, 1, 7, true, "X00", F, kRedRgb, true);
        row("X01 clear", img, 2, 7, true, "X01", F, kDarkBlueRgb, true);
        row("X07 set", img, 8, 7, true, "X07", F, kRedRgb, true);
        row("encoder 1", img, 1, 8, true, "2147483647", F, kBlueRgb, true);
        row("encoder 4", img, 4, 8, true, "-2", F, kBlueRgb, true);
        row("reg 88", img, 5, 8, true, "65535", I, 0, false);
        row("reg 89", img, 6, 8, true, "7", I, 0, false);
        row("row 8 col 7", img, 7, 8, false, "", G, 0, false);
    }
    void cellPaint() {
        QFETCH(RegisterArray, image);
        QFETCH(int, col);
        QFETCH(int, row);
        const CellPaint p = StringGrid1CellPaint(image, col, row);
        QTEST(p.drawn, "drawn");
        QTEST(p.text, "text");
        if (p.drawn) {
            QTEST(p.colour, "colour");
            QTEST(p.rgb, "rgb");
            QTEST(p.bold, "bold");
        }
    }

    // Every cell: can it become current, which register it chooses, which dialog a
    // double-click then opens.
    void cellTargets_data() {
        QTest::addColumn<int>("col");
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("selectable");
        QTest::addColumn<int>("reg");
        QTest::addColumn<DialogKind>("kind");
        // Offset in the channel block and dialog, per row; -1: not editable.
        const int offset[9] = {-1, -1, 0, 2, 4, 5, 6, -1, -1};
        const DialogKind kind[9] = {DialogKind::None,    DialogKind::None,    DialogKind::Value32,
                                    DialogKind::Value32, DialogKind::Value16, DialogKind::Value16,
                                    DialogKind::OnOff,   DialogKind::None,    DialogKind::None};
        constexpr int kUnchanged = 33; // the register chosen before
        for (int r = 0; r < kGridRows; ++r)
            for (int c = 0; c < kGridColumns; ++c) {
                const bool data = c > 0 && r > 0;
                const int reg = !data ? kUnchanged : offset[r] < 0 ? 80 : 10 * (c - 1) + offset[r];
                const DialogKind k = !data ? dialogKindFor(kUnchanged) : kind[r];
                QTest::addRow("c%d r%d", c, r) << c << r << data << reg << k;
            }
    }
    void cellTargets() {
        QFETCH(int, col);
        QFETCH(int, row);
        QFETCH(int, reg);
        QFETCH(bool, selectable);
        QCOMPARE(col > 0 && row > 0, selectable);
        QCOMPARE(selectedRegisterFor(col, row, 33), reg);
        QTEST(dialogKindFor(reg), "kind");
    }

    void dialogKindEdges_data() {
        QTest::addColumn<int>("n");
        QTest::addColumn<DialogKind>("kind");
        QTest::newRow("0") << 0 << DialogKind::Value32;
        QTest::newRow("3") << 3 << DialogKind::Value32;
        QTest::newRow("4") << 4 << DialogKind::Value16;
        QTest::newRow("75") << 75 << DialogKind::Value16;
        QTest::newRow("76 (D76)") << 76 << DialogKind::OnOff;
        QTest::newRow("77") << 77 << DialogKind::None;
        QTest::newRow("80") << 80 << DialogKind::None;
        QTest::newRow("negative") << -4 << DialogKind::None;
    }
    void dialogKindEdges() {
        QFETCH(int, n);
        QTEST(dialogKindFor(n), "kind");
    }

    void valuesOutsideTheImageReadZero() {
        RegisterArray r{};
        r.fill(0xFFFF);
        QCOMPARE(registerValue16(r, 101), std::uint16_t(0));
        QCOMPARE(registerValue16(r, -1), std::uint16_t(0));
        QCOMPARE(registerValue32(r, 100), 65535); // entry 100 exists, 101 does not
    }

    void caption_data() {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("text");
        QTest::newRow("150") << 150 << QStringLiteral("通信参数 (固件:1.50)");
        QTest::newRow("105") << 105 << QStringLiteral("通信参数 (固件:1.5)");
        QTest::newRow("7") << 7 << QStringLiteral("通信参数 (固件:0.7)");
        QTest::newRow("0") << 0 << QStringLiteral("通信参数 (固件:0.0)");
        QTest::newRow("65535, unsigned") << 65535 << QStringLiteral("通信参数 (固件:655.35)");
    }
    void caption() {
        QFETCH(int, version);
        QFETCH(QString, text);
        QCOMPARE(firmwareCaption(static_cast<std::uint16_t>(version)), text);
    }
};

QTEST_APPLESS_MAIN(TestGrid)
#include "tst_grid.moc"
