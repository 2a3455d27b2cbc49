#pragma once

// The image file checks (firmware/imagefile) in the command-line tool's words.

#include "firmware/imagefile.h"

#include <QString>

namespace k3vm5td::cli {

// "line 12: ..." for a HEX file's fault; empty for HexError::None.
QString hexErrorText(const image::HexResult& result);

// What is wrong with the vector table; empty when nothing is.
QString vectorCheckText(const image::VectorCheck& check);

// Why the file named `path` cannot be flashed; empty when it can. `isFile` is false for a
// device or a pipe, which has no size to state when it gave more than the bound.
QString imageFileText(const QString& path, const image::ImageFile& file, bool isFile);

// Why the image (`what`: "'FILE'" or "the embedded image") is refused or only forced
// through; empty when it passes.
QString imageVerdictText(const QString& what, const image::ImageVerdict& verdict, bool force);

} // namespace k3vm5td::cli
