/*
 * Turns the register image into what each grid cell shows, what a cell selects and which dialog it
 * opens, so the grid widget only reads these answers. StringGrid1CellPaint decides a data cell's
 * text, colour and weight. selectedRegisterFor maps a clicked cell to the register it stands for,
 * and dialogKindFor maps that register to the write dialog a double click opens. Every register
 * read treats an index outside the image as 0.
 */
#include "app/gridcells.h"

namespace k3vm5td {

std::uint16_t registerValue16(const RegisterArray& image, int reg) {
    // Both ends are checked: a negative reg, or one at kRegisterImageSize or beyond, reads 0
    // instead of indexing past the array.
    if (reg < 0 || reg >= kRegisterImageSize)
        return 0;
    return image[static_cast<std::size_t>(reg)];
}

std::int32_t registerValue32(const RegisterArray& image, int reg) {
    // The low word comes from reg and the high word from reg+1, and either one outside the image
    // gives 0. For example, low 0x0001 and high 0xFFFF give 0xFFFF0001, shown as -65535.
    const std::uint32_t low = registerValue16(image, reg);
    const std::uint32_t high = registerValue16(image, reg + 1);
    // Two's complement: 2147483648 and above show as negative.
    return static_cast<std::int32_t>(low | (high << 16));
}

QString gridFixedText(int col, int row) {
    static const char* const kRowCaptions[kGridRows] = {"通道编号",    "剩余脉冲", "设定脉冲",
                                                        "目标频率",    "启动频率", "加速时间",
                                                        "启动 / 停止", "X 输入点", "编码器值"};
    // Column 0 holds the row captions for rows 0..8, so the top-left cell shows the first caption
    // rather than a column label.
    if (col == 0 && row >= 0 && row < kGridRows)
        return QString::fromUtf8(kRowCaptions[row]);
    // Row 0 from column 1 on shows the channel's output name: column 1 gives " Y00" and column 8
    // gives " Y07".
    if (row == 0 && col >= 1 && col < kGridColumns)
        return QStringLiteral(" Y0") + QString::number(col - 1);
    return {};
}

namespace {
// Only a Fixed colour carries an rgb. For the other kinds rgb stays 0, and the colour is left to
// the grid or the system colour.
CellPaint number(std::int64_t value, CellColour colour, std::uint32_t bgr, bool bold) {
    return {true, QString::number(value), colour, colour == CellColour::Fixed ? fromBgr(bgr) : 0,
            bold};
}
CellPaint fixedColour(QString text, std::uint32_t bgr, bool bold) {
    return {true, std::move(text), CellColour::Fixed, fromBgr(bgr), bold};
}
} // namespace

CellPaint StringGrid1CellPaint(const RegisterArray& image, int col, int row) {
    // Header cells, and anything outside the 9 by 9 grid, return a default CellPaint with drawn
    // false, so only the fill is painted.
    if (col <= 0 || row <= 0 || col >= kGridColumns || row >= kGridRows)
        return {};
    // k is the channel index, 0..7 for columns 1..8.
    const int k = col - 1;
    using namespace module;
    const auto reg = [k](int offset) { return channelRegister(k, offset); };
    switch (row) {
    case 1:
        return number(registerValue32(image, reg(kRemainingPulses)), CellColour::Fixed, kBlue,
                      true);
    case 2:
        return number(registerValue32(image, reg(kSetPulses)), CellColour::Grid, 0, false);
    case 3:
        return number(registerValue32(image, reg(kTargetFrequency)), CellColour::Grid, 0, false);
    case 4:
        return number(registerValue16(image, reg(kStartFrequency)), CellColour::Grid, 0, false);
    case 5:
        return number(registerValue16(image, reg(kAcceleration)), CellColour::Grid, 0, false);
    case 6: {
        // The text tells the run state, the colour whether the run command is set.
        const bool running = (registerValue16(image, kRunStateBits) >> k) & 1;
        return fixedColour(running ? QStringLiteral("ON") : QStringLiteral("OFF"),
                           registerValue16(image, reg(kRunCommand)) != 0 ? kRed : kGreen, true);
    }
    case 7: {
        // The input bits are read the same way, bit k for channel k.
        const bool set = (registerValue16(image, kInputBits) >> k) & 1;
        return fixedColour(QStringLiteral("X0") + QString::number(k), set ? kRed : kVeryDarkBlue,
                           true);
    }
    default: // row 8, the encoders
        // Row 8 shows four 32-bit encoder values in columns 1..4, then two 16-bit values from
        // kFirstAuxValue on in columns 5 and 6. Columns 7 and 8 stay blank.
        if (col <= 4)
            return number(registerValue32(image, encoderRegister(k)), CellColour::Fixed, kBlue,
                          true);
        if (col <= 6)
            return number(registerValue16(image, kFirstAuxValue + (col - 5)),
                          CellColour::InactiveCaptionText, 0, false);
        return {};
    }
}

std::int32_t selectedRegisterFor(int col, int row, std::int32_t current) {
    // A click on column 0 or row 0 keeps the current selection.
    if (col <= 0 || row <= 0)
        return current;
    using namespace module;
    const int k = col - 1;
    switch (row) {
    case 2:
        return channelRegister(k, kSetPulses);
    case 3:
        return channelRegister(k, kTargetFrequency);
    case 4:
        return channelRegister(k, kStartFrequency);
    case 5:
        return channelRegister(k, kAcceleration);
    case 6:
        return channelRegister(k, kRunCommand);
    // Rows 1, 7 and 8, and any row past them, select kSelectionNotEditable, which dialogKindFor
    // answers with None.
    default:
        return kSelectionNotEditable;
    }
}

DialogKind dialogKindFor(std::int32_t n) {
    using namespace module;
    // Past the last channel's run command (76) lie the cells that cannot be edited; a
    // negative number never comes from the grid and would index outside the image.
    if (n < 0 || n > channelRegister(kChannels - 1, kRunCommand))
        return DialogKind::None;
    // Where n lies in its channel's block: the two 32-bit values come first, then the two
    // 16-bit ones, then the run command and what follows it.
    const int offset = n % kChannelBlock;
    if (offset < kStartFrequency)
        return DialogKind::Value32;
    // An offset past kRunCommand within the block also opens the on/off dialog, since only the
    // lower bound is tested.
    if (offset >= kRunCommand)
        return DialogKind::OnOff;
    return DialogKind::Value16;
}

} // namespace k3vm5td
