#pragma once

// Firmware as it arrives in a file: Intel HEX, read into one flash image, and the check
// that an image (from a file or built in) looks like firmware for the module's controller
// before anything on the module is touched.
//
// Plain C++: the bytes come from whatever file a technician names, so every parse has a
// defined outcome and reads nothing outside the buffer it is given.

#include "firmware/bootprotocol.h"
#include "firmware/controller.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace k3vm5td::image {

// The controller's flash and RAM, as the file checks use them (firmware/controller.h).
using controller::kFlashSize;
using controller::kRamEnd;
using controller::kRamStart;
// The vector table's first two words: the initial stack pointer and the reset handler.
inline constexpr std::size_t kVectorBytes = 8;

// A record holds at most 255 data bytes: ':' and (5 + 255) bytes as hex digits.
inline constexpr std::size_t kMaxRecordChars = 1 + 2 * (5 + 255);

enum class HexError {
    None,
    NoColon,         // a line that is not blank does not start with ':'
    BadDigit,        // a character that is not a hex digit, or an odd count of them
    BadLength,       // the byte count disagrees with the record's length
    BadChecksum,     // the record's bytes do not sum to 0
    BadRecordType,   // a type other than 00 to 05
    BadRecordLength, // an EOF or address record of the wrong length
    BeforeFlash,     // data below 0x08000000
    OutsideFlash,    // data at or above 0x08010000
    Overlap,         // data at an address that an earlier record already filled
    AfterEnd,        // a record after the end-of-file record
    NoEnd,           // no end-of-file record: the file is cut short
    NoData,          // no data at all
    NotAtFlashStart, // the lowest address is not 0x08000000
};

struct HexResult {
    HexError error = HexError::None;
    std::size_t line = 0;            // 1-based line of the offending record (0: the whole file)
    std::uint64_t address = 0;       // the offending address, where there is one
    std::vector<std::uint8_t> image; // from 0x08000000; gaps are 0xFF
};

// Reads an Intel HEX file: data (00), end-of-file (01), extended segment (02) and
// extended linear (04) address records. Start address records (03, 05) are accepted and
// ignored: the controller starts from its vector table.
HexResult parseIntelHex(std::span<const std::uint8_t> text);

// True when the file's first line that is not blank is a well-formed record with a right
// checksum, so that a HEX file is read as one whatever its name.
bool looksLikeIntelHex(std::span<const std::uint8_t> text);

// True when the bytes are plain text: not empty, and every byte a printable character or
// white space, with no NUL and no other control byte. White space is tab, line feed,
// vertical tab, form feed and carriage return; bytes from 0x80 up count as characters of
// an encoding such as UTF-8 or GBK. Firmware is never such: its vector table and its code
// hold NULs and other control bytes (a stack pointer in RAM alone has a 0x00 byte).
bool isPlainText(std::span<const std::uint8_t> bytes);

// "line 12: ..." in words, for the edge; empty for HexError::None.
std::string hexErrorText(const HexResult& result);

enum class VectorProblem {
    None,
    TooShort,          // shorter than the two words
    StackOutsideRam,   // initial stack pointer not in (0x20000000, 0x20005000]
    ResetNotThumb,     // reset handler even: not a Thumb address, the core would fault
    ResetOutsideImage, // reset handler not inside the image
};

struct VectorCheck {
    VectorProblem problem = VectorProblem::None;
    std::uint32_t stackPointer = 0;
    std::uint32_t resetHandler = 0;
    bool ok() const { return problem == VectorProblem::None; }
};

// The vector table at the start of an image written from 0x08000000.
VectorCheck checkVectorTable(std::span<const std::uint8_t> image);

// What is wrong, in words; empty when nothing is.
std::string vectorCheckText(const VectorCheck& check);

} // namespace k3vm5td::image
