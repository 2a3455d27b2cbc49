#pragma once

// The conversation with the controller's ROM serial bootloader (USART protocol, AN3155)
// once the controller sits in it: identify the bootloader, erase the flash pages that the
// image needs, write the image in 256-byte blocks, then release the controller.
//
// step() is one step, run on every tick of the 3 ms timer: it does nothing until the
// whole answer that the current BootState awaits is in the driver's ReceiveBuffer, then
// consumes it, tests it and, on success, sends the next frame. A failed test does
// nothing at all; recovery belongs to the update's watchdog.

#include "firmware/bootprotocol.h"
#include "firmware/updatestage.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace k3vm5td {

class TVKRCommDriver;

namespace boot {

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
    return state >= kFirstState && state <= kLastState
               ? kReplyLength[static_cast<std::size_t>(state - kFirstState)]
               : 0;
}
} // namespace boot

// What the exchange needs from the firmware update around it.
class BootHost {
public:
    virtual ~BootHost() = default;
    virtual TVKRCommDriver& bootDriver() = 0;
    virtual void resetIdleTicks() = 0; // a step made progress: the watchdog starts over
    virtual void reportStage(UpdateStage stage) = 0;
    virtual void setProgress(int position) = 0; // the bar, 0..100
    virtual int progress() const = 0;           // what the bar reports
    // Whether the exchange steps: on the 3 ms timer, or as input arrives.
    virtual void setStepping(bool on) = 0;
    virtual void stopWatchdog() = 0;
    // Loads the image that the selector names now; afterwards imageData()/imageSize()
    // hold it. False when it cannot be loaded or may not be sent.
    virtual bool LoadFirmwareImage() = 0;
    virtual const std::uint8_t* imageData() const = 0;
    virtual std::int32_t imageSize() const = 0;
    virtual void pause(std::chrono::milliseconds ms) = 0; // a blocking wait
    virtual bool portOpenedHere() const = 0;
    virtual void exchangeComplete() = 0; // after the last step has released the controller
    // The erase list has gone out: from here the flash may no longer hold the old program.
    virtual void eraseSent() {}
    // The bootloader has confirmed the erase: the old program is gone.
    virtual void eraseDone() {}
    // The last block is written and the controller still sits in its bootloader, the
    // port open and quiet: the moment to read the flash back.
    virtual void beforeRelease() {}
};

class BootExchange {
public:
    explicit BootExchange(BootHost& host) : m_host(host) {}

    static constexpr std::size_t kWorkBufferSize = 264;

    // One step, on a tick of the 3 ms timer or on arrival. Every failure inside it ends the
    // step silently; the watchdog notices that nothing moves.
    void step();

    std::int32_t BootState = 0; // a boot::State while the exchange runs, else 0
    std::uint32_t WriteAddress = 0;
    std::int32_t BytesSent = 0;
    std::int32_t BytesLeft = 0;

    const std::array<std::uint8_t, kWorkBufferSize>& workBuffer() const { return BootWorkBuffer; }

private:
    void handleReply();
    // Builds the frame in BootWorkBuffer from position 0, over the reply, and sends it.
    void send(std::span<const std::uint8_t> frame);
    // A step made progress: the watchdog starts over, and the next frame goes out with the
    // state that awaits its answer.
    void advance(boot::State next, std::span<const std::uint8_t> frame);
    bool ackAt(int position) const { return BootWorkBuffer[position] == boot::kAck; }

    void syncAnswered();
    void getAnswered();
    void getIdAnswered();
    void readMemoryAccepted();
    void readAddressAccepted();
    void memoryRead();
    void eraseAccepted();
    void eraseOrBlockDone();
    void writeAccepted();
    void writeAddressAccepted();
    void lastBlockWritten();

    BootHost& m_host;
    // Each step copies the reply here from position 0, then builds its frame here.
    std::array<std::uint8_t, kWorkBufferSize> BootWorkBuffer{};
    // The last byte of the reply, kept apart: a reply can be longer than the buffer, and
    // the answer to the synchronisation byte is judged by its last byte.
    std::uint8_t m_lastReceived = 0;
};

} // namespace k3vm5td
