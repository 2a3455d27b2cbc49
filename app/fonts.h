#pragma once

namespace k3vm5td {

// The windows name the fonts of the system they were drawn for: "宋体"/"SimSun" for
// Chinese text, "MS Sans Serif" for dialogs, "Times New Roman" for the grid. Point them
// at faces this machine has, so that texts keep their intended face and size and Chinese
// text always finds a font with its glyphs. Call once after the QApplication exists.
void installFontSubstitutions();

} // namespace k3vm5td
