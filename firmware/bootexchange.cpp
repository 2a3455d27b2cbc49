#include "firmware/bootexchange.h"

#include "serial/VKR_ComDrv.h"

#include <algorithm>
#include <cstring>

namespace k3vm5td {

using namespace boot;

void BootExchange::step() {
    try {
        handleReply();
    } catch (...) {
        // Whatever was done before stands; the watchdog ends an attempt that stalls here.
    }
}

void BootExchange::handleReply() {
    if (BootState < kFirstState || BootState > kLastState)
        return;
    TVKRCommDriver& drv = m_host.bootDriver();
    const auto in = drv.received();
    const int n = static_cast<int>(in.size());
    if (n < replyLength(BootState))
        return;

    // The reply is consumed whatever the step makes of it. Only what fits is kept; the
    // steps read positions 0..14 and the last byte.
    const int kept = std::min<int>(n, static_cast<int>(BootWorkBuffer.size()));
    std::memcpy(BootWorkBuffer.data(), in.data(), static_cast<std::size_t>(kept));
    m_lastReceived = in[static_cast<std::size_t>(n - 1)];
    drv.discardInput();

    switch (BootState) {
    case AwaitSyncAck:
        syncAnswered();
        break;
    case AwaitGet:
        getAnswered();
        break;
    case AwaitGetId:
        getIdAnswered();
        break;
    case AwaitReadAccepted:
        readMemoryAccepted();
        break;
    case AwaitReadAddressAck:
        readAddressAccepted();
        break;
    case AwaitSignature:
        memoryRead();
        break;
    case AwaitEraseAccepted:
        eraseAccepted();
        break;
    case AwaitBlockDone:
        eraseOrBlockDone();
        break;
    case AwaitWriteAccepted:
        writeAccepted();
        break;
    case AwaitWriteAddressAck:
        writeAddressAccepted();
        break;
    case AwaitLastBlockDone:
        lastBlockWritten();
        break;
    default:
        break;
    }
}

void BootExchange::advance(boot::State next, std::span<const std::uint8_t> frame) {
    m_host.resetIdleTicks();
    BootState = next;
    send(frame);
}

void BootExchange::send(std::span<const std::uint8_t> frame) {
    const std::size_t count = std::min(frame.size(), BootWorkBuffer.size());
    std::copy_n(frame.begin(), count, BootWorkBuffer.begin());
    m_host.bootDriver().SendBytes(BootWorkBuffer.data(), static_cast<std::int32_t>(count));
}

// AwaitSyncAck: the answer to the synchronisation byte. Bytes that reached the port while the
// controller was being reset may come first, so only the last byte counts.
void BootExchange::syncAnswered() {
    if (m_lastReceived != kAck) {
        m_host.reportStage({UpdateStage::NoContact});
        return;
    }
    m_host.reportStage({UpdateStage::Connected});
    advance(AwaitGet, commandFrame(kGet));
}

// AwaitGet: Get answers ACK, the count 11, the version, 11 command codes (Get first), ACK.
void BootExchange::getAnswered() {
    if (!ackAt(0) || BootWorkBuffer[1] != kGetCommandCount || BootWorkBuffer[3] != kGet ||
        !ackAt(14))
        return;
    m_host.reportStage(UpdateStage::identified(BootWorkBuffer[2])); // the version
    advance(AwaitGetId, commandFrame(kGetId));
}

// AwaitGetId: Get ID answers ACK, 1, the two bytes of the product id, ACK. The id is not
// checked.
void BootExchange::getIdAnswered() {
    if (!ackAt(0) || BootWorkBuffer[1] != kGetIdCount || !ackAt(4))
        return;
    advance(AwaitReadAccepted, commandFrame(kReadMemory));
}

void BootExchange::readMemoryAccepted() {
    if (ackAt(0))
        advance(AwaitReadAddressAck, addressFrame(kSignatureAddress));
}

void BootExchange::readAddressAccepted() {
    if (ackAt(0))
        advance(AwaitSignature, countFrame(kSignatureLength));
}

void BootExchange::memoryRead() {
    if (ackAt(0))
        advance(AwaitEraseAccepted, commandFrame(kErase));
}

// AwaitEraseAccepted: Erase accepted. The image is loaded only now, so the selector counts as it
// stands at this moment. The page list erases pages 0..N with N = (S - 1) div 1024: every
// page the image touches and no other, so a full-flash image names no page past the flash.
void BootExchange::eraseAccepted() {
    if (!ackAt(0))
        return;
    m_host.resetIdleTicks();
    m_host.setStepping(false);
    if (!m_host.LoadFirmwareImage())
        return; // the exchange stays stopped; the watchdog ends the attempt
    const std::int32_t size = m_host.imageSize();
    if (size <= 0 || size > kMaxImageSize || m_host.imageData() == nullptr)
        return; // never an erase list that would not fit its byte or that means "all"
    WriteAddress = kFlashStart;
    BytesSent = 0;
    BytesLeft = size;
    send(eraseListFrame(lastImagePage(size)));
    m_host.eraseSent();
    m_host.reportStage({UpdateStage::Erasing});
    BootState = AwaitBlockDone;
    m_host.setStepping(true);
}

// AwaitBlockDone: the erase is done, or the previous block is written.
void BootExchange::eraseOrBlockDone() {
    if (!ackAt(0))
        return;
    if (BytesSent == 0)
        m_host.eraseDone();
    advance(AwaitWriteAccepted, commandFrame(kWriteMemory));
}

void BootExchange::writeAccepted() {
    if (!ackAt(0))
        return;
    send(addressFrame(WriteAddress));
    BootState = AwaitWriteAddressAck;
}

// AwaitWriteAddressAck: the address is accepted; the block goes out as its length less one, the
// data and the XOR of both. The last block of an image whose size is no multiple of 4 is
// filled up to whole words with 0xFF (paddedLength).
void BootExchange::writeAddressAccepted() {
    if (!ackAt(0))
        return;
    const std::int32_t size = m_host.imageSize();
    const std::uint8_t* image = m_host.imageData();
    const std::int32_t length = std::min<std::int32_t>(BytesLeft, kBlockSize);
    if (image == nullptr || length <= 0 || BytesSent < 0 || BytesSent > size - length)
        return; // cannot happen after a good load; never read outside the image
    std::array<std::uint8_t, kBlockSize> block{};
    block.fill(kErasedByte);
    std::copy_n(image + BytesSent, length, block.begin());
    const std::span<const std::uint8_t> data(block.data(),
                                             static_cast<std::size_t>(paddedLength(length)));
    const std::uint8_t lengthByte = blockLengthByte(data.size());
    const std::uint8_t checksum = blockChecksum(data);
    TVKRCommDriver& drv = m_host.bootDriver();
    drv.SendBytes(&lengthByte, 1);
    drv.SendBytes(data.data(), static_cast<std::int32_t>(data.size()));
    drv.SendBytes(&checksum, 1);

    BytesLeft -= length;
    WriteAddress += static_cast<std::uint32_t>(length);
    BytesSent += length;
    m_host.setProgress(static_cast<int>(static_cast<std::int64_t>(BytesSent) * 100 / size));
    m_host.reportStage(UpdateStage::writing(m_host.progress()));
    BootState = BytesLeft > 0 ? AwaitBlockDone : AwaitLastBlockDone;
}

// AwaitLastBlockDone: the last block is written. DTR raised and RTS dropped, with a pause between,
// restart the controller from its flash.
void BootExchange::lastBlockWritten() {
    if (!ackAt(0))
        return;
    BootState = AwaitSyncAck;
    m_host.setProgress(0);
    m_host.reportStage({UpdateStage::Done});
    m_host.stopWatchdog();
    m_host.setStepping(false);
    m_host.beforeRelease();
    TVKRCommDriver& drv = m_host.bootDriver();
    drv.SetDtrLine(true);
    m_host.pause(kReleasePause);
    drv.SetRtsLine(false);
    if (m_host.portOpenedHere())
        drv.ClosePort();
    m_host.exchangeComplete();
}

} // namespace k3vm5td
