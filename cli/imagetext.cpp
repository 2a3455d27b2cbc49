/*
 * Turns the results of the image file checks into the command-line tool's messages: faults in an
 * Intel HEX file, problems with the vector table, problems with the file as a whole, and the final
 * verdict on the firmware. imageFileText uses hexErrorText for a bad HEX file, and
 * imageVerdictText builds vectorCheckText's wording into its own sentence. Each function returns
 * an empty string when its input reports no problem, so a caller can test isEmpty() to learn
 * whether there is anything to say. Faults of the whole file carry no line number, while faults of
 * a single record are prefixed with the line taken from the result.
 */
#include "cli/imagetext.h"

#include "cli/clikit.h"

namespace k3vm5td::cli {

using image::HexError;
using image::VectorProblem;

namespace {

// Only the low 32 bits of the value are shown, always as 8 hex digits, so every address in the
// messages has the same width.
QString hex32(std::uint64_t v) {
    return hexNumber(static_cast<std::uint32_t>(v), 8);
}

// A fault of the file as a whole, which has no line to name.
QString hexFileFault(HexError e) {
    // hexErrorText calls this only for NoEnd or NoData, so any value that is not NoEnd is worded
    // as an empty file.
    return e == HexError::NoEnd
               ? QStringLiteral("the file ends without an end-of-file record (cut short?)")
               : QStringLiteral("the file holds no data");
}

QString hexRecordFault(const image::HexResult& r) {
    // This is one past the last flash byte. It is summed in 64 bits so that start plus size cannot
    // overflow, and the OutsideFlash text shows flashEnd - 1, the last address inside the flash.
    const std::uint64_t flashEnd = std::uint64_t{controller::kFlashStart} + controller::kFlashSize;
    switch (r.error) {
    case HexError::NoColon:
        return QStringLiteral("not an Intel HEX record (it does not start with ':')");
    case HexError::BadDigit:
        return QStringLiteral(
            "the record holds a character that is not a hex digit, or is too long");
    case HexError::BadLength:
        return QStringLiteral("the record's length does not match its byte count");
    case HexError::BadChecksum:
        return QStringLiteral("wrong record checksum");
    case HexError::BadRecordType:
        return QStringLiteral("unknown record type");
    case HexError::BadRecordLength:
        return QStringLiteral("an end-of-file or address record of the wrong length");
    case HexError::BeforeFlash:
        return QStringLiteral("data at %1, before the start of the module's flash (%2)")
            .arg(hex32(r.address), hex32(controller::kFlashStart));
    case HexError::OutsideFlash:
        return QStringLiteral("data at %1, outside the module's 64 KiB flash (%2 to %3)")
            .arg(hex32(r.address), hex32(controller::kFlashStart), hex32(flashEnd - 1));
    case HexError::Overlap:
        return QStringLiteral("data at %1 given a second time").arg(hex32(r.address));
    case HexError::AfterEnd:
        return QStringLiteral("a record after the end-of-file record");
    case HexError::NotAtFlashStart:
        return QStringLiteral("the image begins at %1, not at the start of the module's flash (%2)")
            .arg(hex32(r.address), hex32(controller::kFlashStart));
    // These cases never reach here: hexErrorText handles None, NoEnd and NoData first. They are
    // listed so the switch covers every enumerator, and they fall to the generic text below.
    case HexError::None:
    case HexError::NoEnd:
    case HexError::NoData:
        break;
    }
    return QStringLiteral("not understood");
}

} // namespace

QString hexErrorText(const image::HexResult& r) {
    if (r.error == HexError::None)
        return {};
    if (r.error == HexError::NoEnd || r.error == HexError::NoData)
        return hexFileFault(r.error);
    return QStringLiteral("line %1: ").arg(r.line) + hexRecordFault(r);
}

// Each VectorProblem maps to one sentence. A value outside the enumerators reaches the generic
// text after the switch.
QString vectorCheckText(const image::VectorCheck& c) {
    switch (c.problem) {
    case VectorProblem::None:
        return {};
    case VectorProblem::TooShort:
        return QStringLiteral(
            "too short to hold a vector table (initial stack pointer and reset handler)");
    case VectorProblem::StackOutsideRam:
        return QStringLiteral("the initial stack pointer %1 is not inside the controller's RAM "
                              "(%2 to %3)")
            .arg(hex32(c.stackPointer), hex32(controller::kRamStart), hex32(controller::kRamEnd));
    case VectorProblem::ResetNotThumb:
        return QStringLiteral("the reset handler %1 is even, not a Thumb address; the controller "
                              "would fault at once")
            .arg(hex32(c.resetHandler));
    case VectorProblem::ResetOutsideImage:
        return QStringLiteral("the reset handler %1 lies outside the image")
            .arg(hex32(c.resetHandler));
    }
    return QStringLiteral("the vector table is not understood");
}

// flashKiB is a whole number of KiB and is used only to word the limits. BadBinarySize breaks out
// of the switch to the shared message after it.
QString imageFileText(const QString& path, const image::ImageFile& file, bool isFile) {
    const auto flashKiB = controller::kFlashSize / 1024;
    switch (file.problem) {
    case image::FileProblem::None:
        return {};
    case image::FileProblem::TooLarge: {
        const QString size =
            isFile ? QStringLiteral("%1 bytes").arg(file.size)
                   : QStringLiteral("more than %1 bytes").arg(image::kMaxImageFileBytes);
        return QStringLiteral("'%1' is too large to be an image file: %2, where an image of the "
                              "module's %3 KiB flash takes at most %4 bytes (as Intel HEX)")
            .arg(path, size)
            .arg(flashKiB)
            .arg(image::kMaxImageFileBytes);
    }
    case image::FileProblem::BadHex:
        return QStringLiteral("'%1' is not a usable Intel HEX file: %2")
            .arg(path, hexErrorText(file.hexResult));
    case image::FileProblem::BadBinarySize:
        break;
    }
    // This message serves both BadBinarySize and any value outside the enumerators. It names the
    // allowed range, 1 to kFlashSize bytes, and the size the file held.
    return QStringLiteral("the image file must hold 1 to %1 bytes (the module's %2 KiB flash); "
                          "'%3' holds %4 bytes")
        .arg(controller::kFlashSize)
        .arg(flashKiB)
        .arg(path)
        .arg(file.size);
}

// The vector problem is computed once because both kinds of refusal quote it. PlainText is a
// refusal that --force does not lift. NotFirmware refuses without force, and with force it still
// returns a non-empty warning so the forced flash is announced. None gives an empty string.
QString imageVerdictText(const QString& what, const image::ImageVerdict& verdict, bool force) {
    const QString problem = vectorCheckText(verdict.vectors);
    switch (verdict.refusal) {
    case image::ImageRefusal::None:
        return {};
    case image::ImageRefusal::PlainText:
        return QStringLiteral("%1 is not firmware for the module: %2It is plain text: every byte "
                              "is a printable character or white space (tab, line end), with no "
                              "NUL or other control byte, which firmware always holds. Nothing "
                              "was sent; --force does not flash text")
            .arg(what, problem.isEmpty() ? QString() : problem + QStringLiteral(". "));
    case image::ImageRefusal::NotFirmware:
        break;
    }
    if (!force)
        return QStringLiteral("%1 is not firmware for the module: %2. Nothing was sent; give "
                              "--force to flash it anyway")
            .arg(what, problem);
    return QStringLiteral("%1 fails the firmware check (%2); flashing it anyway (--force)")
        .arg(what, problem);
}

} // namespace k3vm5td::cli
