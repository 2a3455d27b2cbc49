#pragma once

// The controller's ROM serial bootloader (its USART protocol, AN3155) as this program
// speaks it, in one place: the line, the command codes, how every frame is built, the
// facts of the controller that the frames carry, and how long the controller takes.
// The update's exchange and the read-back both build their frames here.
//
// Plain C++: the builders are pure functions of their arguments.

#include "firmware/controller.h"
#include "serial/VKR_ComDrv.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace k3vm5td {

namespace boot {
using namespace std::chrono_literals;

// --- The line: 115200 baud, 8 data bits, even parity, 1 stop bit.
inline constexpr TComPortBaudRate kLineSpeed = br115200;
inline constexpr TComPortParity kLineParity = ptEVEN;
void applyLineSettings(TVKRCommDriver& drv);

// --- Bytes and command codes.
inline constexpr std::uint8_t kAck = 0x79; // anything else, NACK 0x1F included, fails
inline constexpr std::uint8_t kNack = 0x1F;
inline constexpr std::uint8_t kSync = 0x7F; // lets the bootloader measure the baud rate
inline constexpr std::uint8_t kGet = 0x00;
inline constexpr std::uint8_t kGetId = 0x02;
inline constexpr std::uint8_t kReadMemory = 0x11;
inline constexpr std::uint8_t kGo = 0x21;
inline constexpr std::uint8_t kWriteMemory = 0x31;
inline constexpr std::uint8_t kErase = 0x43;
inline constexpr std::uint8_t kGetCommandCount = 0x0B; // 11 command codes follow the version
inline constexpr std::uint8_t kGetIdCount = 0x01;      // the product id is two bytes

// The version byte that Get reports: one nibble each, 0x22 is 2.2 and 0x2A is 2.10.
inline constexpr int versionMajor(std::uint8_t version) {
    return version >> 4;
}
inline constexpr int versionMinor(std::uint8_t version) {
    return version & 0x0F;
}

// --- What the frames carry of the controller (its facts stand in firmware/controller.h).
inline constexpr std::uint8_t kSignatureLength = 4; // the bytes read at kSignatureAddress
inline constexpr int kBlockSize = 256; // the most that one Read Memory or Write Memory moves

// The erase list carries the highest page number N in one byte, and N = 0xFF means a
// global erase, so an image may reach into page 254 at most.
inline constexpr int kMaxLastPage = 254;
inline constexpr std::int32_t kMaxImageSize = (kMaxLastPage + 1) * controller::kPageSize; // 261,120
static_assert(controller::kFlashSize <= kMaxImageSize); // the module's whole flash fits the list

// Whether an image of size bytes may be sent at all: the one check of its size that the
// update and the exchange make (files are held to the module's flash before, when read).
inline constexpr bool imageFits(std::int64_t size) {
    return size > 0 && size <= kMaxImageSize;
}

// The last page an image of size bytes touches: the erase list names pages 0 to this one
// and no page past the image, so an image that fills the flash to its end names no page
// that the controller does not have.
inline constexpr int lastImagePage(std::int32_t size) {
    return (size - 1) / controller::kPageSize;
}
static_assert(lastImagePage(12564) == 12564 / controller::kPageSize); // the module's images
static_assert(lastImagePage(64 * 1024) == 63); // a full-flash image of 64 KiB

// The bootloader programs its flash a word (4 bytes) at a time and asks for Write Memory
// blocks of a whole number of words, so the last block of an image whose size is no
// multiple of 4 is filled up with erased bytes. A page and a block are whole words, so
// the fill never reaches a page the erase list leaves out.
inline constexpr int kWriteAlignment = 4;
inline constexpr std::uint8_t kErasedByte = 0xFF;
inline constexpr std::int32_t paddedLength(std::int32_t length) {
    return (length + kWriteAlignment - 1) / kWriteAlignment * kWriteAlignment;
}
static_assert(controller::kPageSize % kWriteAlignment == 0 && kBlockSize % kWriteAlignment == 0);
static_assert(kMaxImageSize % kWriteAlignment == 0);
static_assert(paddedLength(12564) == 12564); // the module's images go out as they are
static_assert(lastImagePage(paddedLength(1025)) == lastImagePage(1025));

// --- Timings.
// The exchange and the read-back take one step this often.
inline constexpr std::chrono::milliseconds kStepInterval = 3ms;
// DTR and RTS raised, this pause, DTR dropped, this pause again: the module's wiring
// restarts the controller into its bootloader.
inline constexpr std::chrono::milliseconds kResetPause = 500ms;
// After the last block: DTR raised, this pause, RTS dropped, so the controller restarts
// into the new firmware.
inline constexpr std::chrono::milliseconds kReleasePause = 300ms;

// --- Frames.
// A command: its code, then the code's complement.
inline constexpr std::array<std::uint8_t, 2> commandFrame(std::uint8_t code) {
    return {code, static_cast<std::uint8_t>(code ^ 0xFF)};
}

// How many bytes Read Memory is to read (1..256): the count less one, and its complement.
inline constexpr std::array<std::uint8_t, 2> countFrame(int count) {
    return commandFrame(static_cast<std::uint8_t>(count - 1));
}

// An address: its four bytes, most significant first, then their XOR.
inline constexpr std::array<std::uint8_t, 5> addressFrame(std::uint32_t address) {
    std::array<std::uint8_t, 5> frame{};
    for (std::size_t i = 0; i < 4; ++i) {
        frame[i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
        frame[4] ^= frame[i];
    }
    return frame;
}

// Erase's page list: N, the page numbers 0 to N, then their XOR; lastPage is N (0..254).
std::vector<std::uint8_t> eraseListFrame(int lastPage);

// Write Memory's data goes out as its length less one, the bytes (1..256 of them), and
// this checksum: the XOR of the length byte and every data byte.
inline constexpr std::uint8_t blockLengthByte(std::size_t length) {
    return static_cast<std::uint8_t>(length - 1);
}
inline constexpr std::uint8_t blockChecksum(std::span<const std::uint8_t> data) {
    std::uint8_t checksum = blockLengthByte(data.size());
    for (const std::uint8_t b : data)
        checksum ^= b;
    return checksum;
}

// --- Answers.
// How the bootloader answered a frame.
enum class Answer : std::uint8_t {
    Accepted, // ACK, or the whole answer of the layout awaited
    Refused,  // NACK
    Garbled,  // anything else: another byte, count or layout
};
inline constexpr Answer answerOf(std::uint8_t byte) {
    return byte == kAck ? Answer::Accepted : byte == kNack ? Answer::Refused : Answer::Garbled;
}

// What came back for bytes sent, behind the line's copy of them, if the line handed them
// back (a 2-wire RS-485 adapter without echo suppression).
std::span<const std::uint8_t> afterCopy(std::span<const std::uint8_t> got,
                                        std::span<const std::uint8_t> sent);

// ACK, N, N + 1 bytes, ACK: the layout of the answers to Get and Get ID. The N + 1 bytes,
// or nothing while the answer is incomplete or not of that layout.
std::optional<std::span<const std::uint8_t>> listAnswer(std::span<const std::uint8_t> got);

// The first ACK or NACK in what came back, or nothing yet.
std::optional<Answer> ackOrNack(std::span<const std::uint8_t> got);

} // namespace boot
} // namespace k3vm5td
