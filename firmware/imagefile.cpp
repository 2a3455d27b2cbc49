#include "firmware/imagefile.h"

#include "serial/hextext.h"

#include <algorithm>
#include <optional>

namespace k3vm5td::image {

namespace {

constexpr std::uint64_t kFlashEnd = std::uint64_t{boot::kFlashStart} + kFlashSize;

enum RecordType : std::uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegment = 0x02,
    kStartSegment = 0x03,
    kExtendedLinear = 0x04,
    kStartLinear = 0x05,
};

struct Record {
    std::uint8_t type = 0;
    std::uint16_t offset = 0;
    std::vector<std::uint8_t> data;
};

bool isBlank(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// One line without its trailing blanks; its record or why it is none.
HexError parseRecord(std::span<const std::uint8_t> line, Record& record) {
    if (line.empty() || line[0] != ':')
        return HexError::NoColon;
    const std::span<const std::uint8_t> digits = line.subspan(1);
    if (line.size() > kMaxRecordChars || digits.size() % 2 != 0)
        return HexError::BadDigit;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        const int high = hexDigit(digits[i]);
        const int low = hexDigit(digits[i + 1]);
        if (high < 0 || low < 0)
            return HexError::BadDigit;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    // Count, address (2), type, data, checksum.
    if (bytes.size() < 5 || bytes.size() != std::size_t{5} + bytes[0])
        return HexError::BadLength;
    std::uint8_t sum = 0;
    for (const std::uint8_t b : bytes)
        sum = static_cast<std::uint8_t>(sum + b);
    if (sum != 0)
        return HexError::BadChecksum;
    record.offset = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
    record.type = bytes[3];
    record.data.assign(bytes.begin() + 4, bytes.end() - 1);
    return HexError::None;
}

// The lines of the text, each without its line end and trailing blanks. A UTF-8 byte
// order mark that an editor may have put in front is skipped.
template <typename Visit> void forEachLine(std::span<const std::uint8_t> text, Visit visit) {
    if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF)
        text = text.subspan(3);
    std::size_t number = 0;
    while (!text.empty()) {
        const auto newline = std::find(text.begin(), text.end(), std::uint8_t{'\n'});
        std::size_t length = static_cast<std::size_t>(newline - text.begin());
        const std::size_t consumed = newline == text.end() ? length : length + 1;
        while (length > 0 && isBlank(text[length - 1]))
            --length;
        if (!visit(++number, text.first(length)))
            return;
        text = text.subspan(consumed);
    }
}

// "0x08000000".
std::string hex32(std::uint64_t value) {
    return hexNumber(value, 8);
}

} // namespace

HexResult parseIntelHex(std::span<const std::uint8_t> text) {
    HexResult result;
    std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
    std::vector<bool> filled(kFlashSize, false);
    std::uint32_t base = 0;
    bool ended = false;
    std::optional<std::uint32_t> lowest;
    std::size_t lowestLine = 0;
    std::uint32_t end = 0; // one past the highest offset filled

    const auto fail = [&](HexError error, std::size_t line, std::uint64_t address = 0) {
        result.error = error;
        result.line = line;
        result.address = address;
        return false;
    };

    forEachLine(text, [&](std::size_t line, std::span<const std::uint8_t> chars) {
        if (chars.empty())
            return true;
        if (ended)
            return fail(HexError::AfterEnd, line);
        Record record;
        if (const HexError e = parseRecord(chars, record); e != HexError::None)
            return fail(e, line);
        const std::size_t length = record.data.size();
        switch (record.type) {
        case kData: {
            if (length == 0)
                return true;
            // Computed without wrapping. Segment addressing reaches 0x10FFEF at most, far
            // below the flash, so its offset wrap-around would change only which refusal.
            const std::uint64_t first = std::uint64_t{base} + record.offset;
            const std::uint64_t last = first + length - 1;
            if (first < boot::kFlashStart)
                return fail(HexError::BeforeFlash, line, first);
            if (last >= kFlashEnd)
                return fail(HexError::OutsideFlash, line, std::max(first, kFlashEnd));
            const auto at = static_cast<std::uint32_t>(first - boot::kFlashStart);
            for (std::size_t i = 0; i < length; ++i) {
                if (filled[at + i])
                    return fail(HexError::Overlap, line, first + i);
                filled[at + i] = true;
                flash[at + i] = record.data[i];
            }
            if (!lowest || at < *lowest) {
                lowest = at;
                lowestLine = line;
            }
            end = std::max(end, static_cast<std::uint32_t>(at + length));
            return true;
        }
        case kEndOfFile:
            if (length != 0)
                return fail(HexError::BadRecordLength, line);
            ended = true;
            return true;
        case kExtendedSegment:
        case kExtendedLinear: {
            if (length != 2)
                return fail(HexError::BadRecordLength, line);
            const std::uint32_t value = std::uint32_t{record.data[0]} << 8 | record.data[1];
            base = record.type == kExtendedSegment ? value << 4 : value << 16;
            return true;
        }
        case kStartSegment:
        case kStartLinear:
            if (length != 4)
                return fail(HexError::BadRecordLength, line);
            return true;
        default:
            return fail(HexError::BadRecordType, line);
        }
    });
    if (result.error != HexError::None)
        return result;
    if (!ended) {
        result.error = HexError::NoEnd;
        return result;
    }
    if (!lowest) {
        result.error = HexError::NoData;
        return result;
    }
    if (*lowest != 0) {
        result.error = HexError::NotAtFlashStart;
        result.line = lowestLine;
        result.address = std::uint64_t{boot::kFlashStart} + *lowest;
        return result;
    }
    flash.resize(end);
    result.image = std::move(flash);
    return result;
}

bool looksLikeIntelHex(std::span<const std::uint8_t> text) {
    bool record = false;
    forEachLine(text, [&](std::size_t, std::span<const std::uint8_t> chars) {
        if (chars.empty())
            return true; // blank lines before the first record, as the parser skips them
        Record r;
        record = parseRecord(chars, r) == HexError::None;
        return false; // the first line that is not blank decides
    });
    return record;
}

bool isPlainText(std::span<const std::uint8_t> bytes) {
    return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t c) {
        return (c >= 0x20 && c != 0x7F) || (c >= '\t' && c <= '\r');
    });
}

std::string hexErrorText(const HexResult& r) {
    const std::string at = "line " + std::to_string(r.line) + ": ";
    switch (r.error) {
    case HexError::None:
        return {};
    case HexError::NoColon:
        return at + "not an Intel HEX record (it does not start with ':')";
    case HexError::BadDigit:
        return at + "the record holds a character that is not a hex digit, or is too long";
    case HexError::BadLength:
        return at + "the record's length does not match its byte count";
    case HexError::BadChecksum:
        return at + "wrong record checksum";
    case HexError::BadRecordType:
        return at + "unknown record type";
    case HexError::BadRecordLength:
        return at + "an end-of-file or address record of the wrong length";
    case HexError::BeforeFlash:
        return at + "data at " + hex32(r.address) + ", before the start of the module's flash (" +
               hex32(boot::kFlashStart) + ")";
    case HexError::OutsideFlash:
        return at + "data at " + hex32(r.address) + ", outside the module's 64 KiB flash (" +
               hex32(boot::kFlashStart) + " to " + hex32(kFlashEnd - 1) + ")";
    case HexError::Overlap:
        return at + "data at " + hex32(r.address) + " given a second time";
    case HexError::AfterEnd:
        return at + "a record after the end-of-file record";
    case HexError::NoEnd:
        return "the file ends without an end-of-file record (cut short?)";
    case HexError::NoData:
        return "the file holds no data";
    case HexError::NotAtFlashStart:
        return at + "the image begins at " + hex32(r.address) +
               ", not at the start of the module's flash (" + hex32(boot::kFlashStart) + ")";
    }
    return at + "not understood";
}

VectorCheck checkVectorTable(std::span<const std::uint8_t> image) {
    VectorCheck c;
    if (image.size() < kVectorBytes) {
        c.problem = VectorProblem::TooShort;
        return c;
    }
    const auto word = [&](std::size_t at) {
        return std::uint32_t{image[at]} | std::uint32_t{image[at + 1]} << 8 |
               std::uint32_t{image[at + 2]} << 16 | std::uint32_t{image[at + 3]} << 24;
    };
    c.stackPointer = word(0);
    c.resetHandler = word(4);
    // The stack grows down from the initial stack pointer, so the top of RAM is the usual
    // value; the start of RAM would leave no room for the first push.
    if (c.stackPointer <= kRamStart || c.stackPointer > kRamEnd)
        c.problem = VectorProblem::StackOutsideRam;
    else if ((c.resetHandler & 1) == 0)
        c.problem = VectorProblem::ResetNotThumb;
    else {
        // The first instruction (two bytes at least) must lie inside the image.
        const std::uint64_t code = c.resetHandler & ~std::uint32_t{1};
        if (code < boot::kFlashStart || code + 2 > std::uint64_t{boot::kFlashStart} + image.size())
            c.problem = VectorProblem::ResetOutsideImage;
    }
    return c;
}

std::string vectorCheckText(const VectorCheck& c) {
    switch (c.problem) {
    case VectorProblem::None:
        return {};
    case VectorProblem::TooShort:
        return "too short to hold a vector table (initial stack pointer and reset handler)";
    case VectorProblem::StackOutsideRam:
        return "the initial stack pointer " + hex32(c.stackPointer) +
               " is not inside the controller's RAM (" + hex32(kRamStart) + " to " +
               hex32(kRamEnd) + ")";
    case VectorProblem::ResetNotThumb:
        return "the reset handler " + hex32(c.resetHandler) +
               " is even, not a Thumb address; the controller would fault at once";
    case VectorProblem::ResetOutsideImage:
        return "the reset handler " + hex32(c.resetHandler) + " lies outside the image";
    }
    return "the vector table is not understood";
}

} // namespace k3vm5td::image
