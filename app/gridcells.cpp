#include "app/gridcells.h"

namespace k3vm5td {

QString gridFixedText(int col, int row) {
    static const char* const kRowCaptions[kGridRows] = {"通道编号",    "剩余脉冲", "设定脉冲",
                                                        "目标频率",    "启动频率", "加速时间",
                                                        "启动 / 停止", "X 输入点", "编码器值"};
    if (col == 0 && row >= 0 && row < kGridRows)
        return QString::fromUtf8(kRowCaptions[row]);
    if (row == 0 && col >= 1 && col < kGridColumns)
        return QStringLiteral(" Y0") + QString::number(col - 1);
    return {};
}

namespace {
CellPaint number(std::int64_t value, CellColour colour, std::uint32_t bgr, bool bold) {
    return {true, QString::number(value), colour, colour == CellColour::Fixed ? fromBgr(bgr) : 0,
            bold};
}
CellPaint fixedColour(QString text, std::uint32_t bgr, bool bold) {
    return {true, std::move(text), CellColour::Fixed, fromBgr(bgr), bold};
}
} // namespace

CellPaint StringGrid1CellPaint(const RegisterArray& image, int col, int row) {
    if (col <= 0 || row <= 0 || col >= kGridColumns || row >= kGridRows)
        return {};
    const int k = col - 1;
    const module::ChannelState c = module::channelState(image, k);
    switch (row) {
    case 1:
        return number(c.remainingPulses, CellColour::Fixed, kBlue, true);
    case 2:
        return number(c.setPulses, CellColour::Grid, 0, false);
    case 3:
        return number(c.targetFrequency, CellColour::Grid, 0, false);
    case 4:
        return number(c.startFrequency, CellColour::Grid, 0, false);
    case 5:
        return number(c.acceleration, CellColour::Grid, 0, false);
    case 6:
        // The text tells the run state, the colour whether the run command is set.
        return fixedColour(c.running ? QStringLiteral("ON") : QStringLiteral("OFF"),
                           c.runCommand != 0 ? kRed : kGreen, true);
    case 7:
        return fixedColour(QStringLiteral("X0") + QString::number(k),
                           module::inputSet(image, k) ? kRed : kVeryDarkBlue, true);
    default: // row 8, the encoders
        if (col <= 4)
            return number(module::encoderValue(image, k), CellColour::Fixed, kBlue, true);
        if (col <= 6)
            return number(registerValue16(image, module::kFirstAuxValue + (col - 5)),
                          CellColour::InactiveCaptionText, 0, false);
        return {};
    }
}

std::int32_t selectedRegisterFor(int col, int row, std::int32_t current) {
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
    if (offset >= kRunCommand)
        return DialogKind::OnOff;
    return DialogKind::Value16;
}

} // namespace k3vm5td
