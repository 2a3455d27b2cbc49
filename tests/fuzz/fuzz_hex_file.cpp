// An image file as a technician might hand it over, or anything else: the Intel HEX
// reader and the vector-table check must have a defined outcome, and an image that the
// reader accepts must lie inside the flash, be recognised as HEX by its content, and read
// back the same when written again; plain text never passes the vector-table check.
//
// Input: the file's bytes.

#include "cli/imagetext.h"
#include "firmware/imagefile.h"
#include "support/hexwriter.h"

#include <cstdlib>

using namespace k3vm5td::image;
using k3vm5td::cli::hexErrorText;
using k3vm5td::cli::vectorCheckText;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    // A file the parser reads is recognised by its content too, whatever its name.
    const bool hex = looksLikeIntelHex(file);
    const VectorCheck raw = checkVectorTable(file);
    check(raw.ok() == vectorCheckText(raw).isEmpty());
    // Text is never taken for firmware: it cannot pass the vector-table check.
    check(!(raw.ok() && isPlainText(file)));

    const HexResult r = parseIntelHex(file);
    check(!hexErrorText(r).isEmpty() == (r.error != HexError::None));
    if (r.error != HexError::None) {
        check(r.image.empty());
        return 0;
    }
    check(!r.image.empty() && r.image.size() <= k3vm5td::controller::kFlashSize);
    check(hex);
    checkVectorTable(r.image);

    // Written again in records of a size that the input chooses, it reads back the same.
    const std::size_t perRecord = size > 0 ? 1 + data[0] % 255 : 16;
    const std::string again =
        hexwriter::toIntelHex(r.image, k3vm5td::controller::kFlashStart, perRecord, false);
    const HexResult back =
        parseIntelHex({reinterpret_cast<const std::uint8_t*>(again.data()), again.size()});
    check(back.error == HexError::None && back.image == r.image);
    return 0;
}
