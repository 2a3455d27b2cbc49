#include "firmware/imagefile.h"

#include "serial/hextext.h"

#include <algorithm>
#include <optional>

namespace k3vm5td::image {

namespace {

constexpr std::uint64_t kFlashEnd = std::uint64_t{controller::kFlashStart} + controller::kFlashSize;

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

// The flash as the data records fill it.
struct FlashFill {
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(controller::kFlashSize, 0xFF);
    std::vector<bool> filled = std::vector<bool>(controller::kFlashSize, false);
    // The lowest offset filled and its record's line; a plain flag beside it rather than an
    // optional, which GCC's optimiser takes for uninitialised here.
    bool any = false;
    std::uint32_t lowest = 0;
    std::size_t lowestLine = 0;
    std::uint32_t end = 0; // one past the highest offset filled

    // A refusal and the address it names.
    struct Refusal {
        HexError error = HexError::None;
        std::uint64_t address = 0;
    };

    // Puts a data record's bytes at `first`; why they do not fit, if they do not.
    Refusal place(std::uint64_t first, const std::vector<std::uint8_t>& data, std::size_t line) {
        const std::size_t length = data.size();
        if (length == 0)
            return {};
        if (first < controller::kFlashStart)
            return {HexError::BeforeFlash, first};
        if (first + length - 1 >= kFlashEnd)
            return {HexError::OutsideFlash, std::max(first, kFlashEnd)};
        const auto at = static_cast<std::uint32_t>(first - controller::kFlashStart);
        for (std::size_t i = 0; i < length; ++i) {
            if (filled[at + i])
                return {HexError::Overlap, first + i};
            filled[at + i] = true;
            flash[at + i] = data[i];
        }
        if (!any || at < lowest) {
            any = true;
            lowest = at;
            lowestLine = line;
        }
        end = std::max(end, static_cast<std::uint32_t>(at + length));
        return {};
    }
};

} // namespace

HexResult parseIntelHex(std::span<const std::uint8_t> text) {
    HexResult result;
    FlashFill fill;
    std::uint32_t base = 0;
    bool ended = false;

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
            // Computed without wrapping. Segment addressing reaches 0x10FFEF at most, far
            // below the flash, so its offset wrap-around would change only which refusal.
            const FlashFill::Refusal r =
                fill.place(std::uint64_t{base} + record.offset, record.data, line);
            return r.error == HexError::None || fail(r.error, line, r.address);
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
    if (!fill.any) {
        result.error = HexError::NoData;
        return result;
    }
    if (fill.lowest != 0) {
        result.error = HexError::NotAtFlashStart;
        result.line = fill.lowestLine;
        result.address = std::uint64_t{controller::kFlashStart} + fill.lowest;
        return result;
    }
    fill.flash.resize(fill.end);
    result.image = std::move(fill.flash);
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
    if (c.stackPointer <= controller::kRamStart || c.stackPointer > controller::kRamEnd)
        c.problem = VectorProblem::StackOutsideRam;
    else if ((c.resetHandler & 1) == 0)
        c.problem = VectorProblem::ResetNotThumb;
    else {
        // The first instruction (two bytes at least) must lie inside the image.
        const std::uint64_t code = c.resetHandler & ~std::uint32_t{1};
        if (code < controller::kFlashStart ||
            code + 2 > std::uint64_t{controller::kFlashStart} + image.size())
            c.problem = VectorProblem::ResetOutsideImage;
    }
    return c;
}

ImageFile readImageFile(std::span<const std::uint8_t> bytes, bool namedHex) {
    ImageFile file;
    file.size = bytes.size();
    if (bytes.size() > kMaxImageFileBytes) {
        file.problem = FileProblem::TooLarge;
        return file;
    }
    file.hex = namedHex || looksLikeIntelHex(bytes);
    if (file.hex) {
        file.hexResult = parseIntelHex(bytes);
        if (file.hexResult.error != HexError::None)
            file.problem = FileProblem::BadHex;
        else
            file.image = std::move(file.hexResult.image);
        return file;
    }
    if (bytes.empty() || bytes.size() > controller::kFlashSize) {
        file.problem = FileProblem::BadBinarySize;
        return file;
    }
    file.image.assign(bytes.begin(), bytes.end());
    return file;
}

ImageVerdict judgeImage(std::span<const std::uint8_t> image, bool fromFile) {
    ImageVerdict v;
    v.vectors = checkVectorTable(image);
    // Text is never firmware: a HEX file that was not recognised, a README or a listing
    // named by mistake.
    if (fromFile && isPlainText(image))
        v.refusal = ImageRefusal::PlainText;
    else if (!v.vectors.ok())
        v.refusal = ImageRefusal::NotFirmware;
    return v;
}

} // namespace k3vm5td::image
