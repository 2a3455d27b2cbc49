#pragma once

// What the channel grid shows in each cell, decided from RegisterImage alone, so that the
// widget only paints and the rules can be checked without pixels.

#include "app/mainstate.h"
#include "modbus/modulemap.h"

#include <QColor>
#include <QString>

#include <cstdint>

namespace k3vm5td {

inline constexpr int kGridColumns = 9;
inline constexpr int kGridRows = 9;
inline constexpr int kGridFirstColumnWidth = 82;
inline constexpr int kGridColumnWidth = 95;
inline constexpr int kGridRowHeight = 26;
// Where the cell's own text starts, from the cell's top-left corner.
inline constexpr int kGridTextOffset = 2;

using RegisterArray = std::array<std::uint16_t, kRegisterImageSize>;

// The program writes its colours as 0x00BBGGRR (red in the lowest byte), as its toolkit
// did; Qt takes them the other way round.
constexpr QRgb fromBgr(std::uint32_t bgr) {
    return qRgb(static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
                static_cast<int>((bgr >> 16) & 0xFF));
}

inline constexpr std::uint32_t kFixedCellColour = 0xE3E3E3;
inline constexpr std::uint32_t kBlue = 0xFF0000;
inline constexpr std::uint32_t kRed = 0x0000FF;
inline constexpr std::uint32_t kGreen = 0x008000;
inline constexpr std::uint32_t kVeryDarkBlue = 0x390000;
// The caption text of an inactive window, as the classic desktop theme has it; this
// platform has no such system colour.
inline constexpr QRgb kInactiveCaptionText = qRgb(0x43, 0x4E, 0x54);

// A register as shown: 16-bit unsigned, or a pair low word first as signed 32-bit.
// Indices outside the image read as 0.
using module::registerValue16;
using module::registerValue32;

// The header texts: column 0 and row 0 (empty for data cells).
QString gridFixedText(int col, int row);

enum class CellColour {
    Grid,                // the grid's own: window text, or highlight text in the current cell
    Fixed,               // the rgb given, also in the highlighted current cell
    InactiveCaptionText, // the system colour of an inactive window's caption text
};

struct CellPaint {
    bool drawn = false; // false: the cell keeps only its fill
    QString text;
    CellColour colour = CellColour::Grid;
    QRgb rgb = 0;
    bool bold = false;
};

// The decision of StringGrid1DrawCell for one cell: nothing for the header cells.
CellPaint StringGrid1CellPaint(const RegisterArray& image, int col, int row);

// StringGrid1SelectCell: the register a data cell chooses (kSelectionNotEditable for cells
// that cannot be edited); a header cell leaves the current choice, returned unchanged.
std::int32_t selectedRegisterFor(int col, int row, std::int32_t current);

enum class DialogKind { None, Value16, Value32, OnOff };

// Which write dialog StringGrid1DblClick opens for SelectedRegister n.
DialogKind dialogKindFor(std::int32_t n);

} // namespace k3vm5td
