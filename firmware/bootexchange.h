#pragma once

// The conversation with the controller's ROM serial bootloader (USART protocol, AN3155)
// once the controller sits in it: identify the bootloader, erase the flash pages that the
// image needs, write the image in 256-byte blocks, then release the controller.
//
// Each step is a pure function: the exchange's state and the bootloader's complete answer
// go in, the next state, the frame to send and what the firmware update around it has to
// do come out. The update owns everything else: the port, the timers, the pauses, DTR and
// RTS, the image and the read-back. A step whose answer fails its test changes nothing and
// sends nothing; recovery belongs to the update's watchdog.

#include "firmware/bootprotocol.h"
#include "firmware/updatestage.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace k3vm5td::boot {

// What the exchange waits for: the values of BootState, 1 to 11 in the order of an update.
enum State : std::int32_t {
    AwaitSyncAck = 1,          // the answer to the synchronisation byte
    AwaitGet = 2,              // Get: ACK, count, version, 11 command codes, ACK
    AwaitGetId = 3,            // Get ID: ACK, count, two bytes of product id, ACK
    AwaitReadAccepted = 4,     // Read Memory accepted
    AwaitReadAddressAck = 5,   // the signature's address accepted
    AwaitSignature = 6,        // ACK and the four bytes read
    AwaitEraseAccepted = 7,    // Erase accepted: the image is loaded, the page list goes out
    AwaitBlockDone = 8,        // the erase is done, or the previous block is written
    AwaitWriteAccepted = 9,    // Write Memory accepted
    AwaitWriteAddressAck = 10, // the block's address accepted: the block goes out
    AwaitLastBlockDone = 11,   // the last block written: release the controller
};
inline constexpr int kFirstState = AwaitSyncAck;
inline constexpr int kLastState = AwaitLastBlockDone;

inline constexpr bool isState(std::int32_t state) {
    return state >= kFirstState && state <= kLastState;
}

// How many bytes the answer that each state waits for has.
inline constexpr std::array<std::uint8_t, kLastState> kReplyLength = {
    1,  // AwaitSyncAck
    15, // AwaitGet
    5,  // AwaitGetId
    1,  // AwaitReadAccepted
    1,  // AwaitReadAddressAck
    5,  // AwaitSignature
    1,  // AwaitEraseAccepted
    1,  // AwaitBlockDone
    1,  // AwaitWriteAccepted
    1,  // AwaitWriteAddressAck
    1,  // AwaitLastBlockDone
};
inline constexpr std::uint8_t replyLength(std::int32_t state) {
    return isState(state) ? kReplyLength[static_cast<std::size_t>(state - kFirstState)] : 0;
}

// Judges a complete answer to what state waits for (at least replyLength(state) bytes).
// The answer to the synchronisation byte is judged by its last byte, since bytes that
// reached the port while the controller was being reset may come first; every other
// answer by the positions its layout names. A state outside 1..11 accepts nothing.
Answer judgeAnswer(std::int32_t state, std::span<const std::uint8_t> answer);

// The exchange's state between two steps.
struct Exchange {
    std::int32_t BootState = 0; // a State while the exchange runs, else 0
    std::uint32_t WriteAddress = 0;
    std::int32_t BytesSent = 0; // also the offset of the next block in the image
    std::int32_t BytesLeft = 0;
};

// A frame to send, built in the work buffer from position 0. It goes out in up to three
// writes: Write Memory's data as its length byte, the data and the checksum, every other
// frame in one.
struct Frame {
    static constexpr std::size_t kWorkBufferSize = 264;
    std::array<std::uint8_t, kWorkBufferSize> BootWorkBuffer{};
    std::array<std::uint16_t, 3> writes{}; // the length of each write, in order; 0 ends

    std::size_t size() const { return std::size_t{writes[0]} + writes[1] + writes[2]; }
    std::span<const std::uint8_t> bytes() const { return {BootWorkBuffer.data(), size()}; }
};

// What the update does after a step, besides sending its frame.
enum class Then : std::uint8_t {
    Nothing,
    LoadImage,     // Erase accepted: stop stepping, load the image, then eraseStep()
    EraseSent,     // the page list has gone out: step on; the old program may be gone
    EraseDone,     // the bootloader confirmed the erase: the old program is gone
    BlockSent,     // a block has gone out: percent is the share of the image written
    LastBlockDone, // the last block is written: release the controller
};

// What one step made of an answer.
struct StepResult {
    Answer answer = Answer::Garbled;
    Exchange next;                    // the state as it was, unless the answer was accepted
    Frame frame;                      // nothing to send when its size is 0
    bool progress = false;            // the watchdog starts over
    std::optional<UpdateStage> stage; // a stage to report
    Then then = Then::Nothing;
    int percent = 0; // BlockSent: the bytes written so far × 100 div the image size
};

// One step: the answer to what now.BootState waits for, complete, and the loaded image
// (empty before the bootloader has accepted Erase).
StepResult exchangeStep(const Exchange& now, std::span<const std::uint8_t> answer,
                        std::span<const std::uint8_t> image);

// The rest of the step that accepted Erase, once the update has loaded the image: the
// write starts at the flash's start and the page list goes out. An image that is empty or
// too large for the page list sends nothing and leaves now as it is.
StepResult eraseStep(const Exchange& now, std::span<const std::uint8_t> image);

} // namespace k3vm5td::boot
