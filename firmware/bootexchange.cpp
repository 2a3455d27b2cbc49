#include "firmware/bootexchange.h"

#include <algorithm>
#include <vector>

namespace k3vm5td::boot {

namespace {

// The answers to Get and Get ID: ACK, their count, the list, ACK. Get lists 11 command codes
// after the version, Get first; Get ID the two bytes of the product id, which is not checked.
Answer listAnswerOf(std::int32_t state, std::span<const std::uint8_t> a) {
    if (a[0] != kAck)
        return answerOf(a[0]);
    const bool get = state == AwaitGet;
    const auto list = listAnswer(a);
    const bool laidOut =
        list && a[1] == (get ? kGetCommandCount : kGetIdCount) && (!get || (*list)[1] == kGet);
    return laidOut ? Answer::Accepted : Answer::Garbled;
}

template <std::size_t N> Frame frameOf(const std::array<std::uint8_t, N>& bytes) {
    static_assert(N <= Frame::kWorkBufferSize);
    Frame f;
    std::copy(bytes.begin(), bytes.end(), f.BootWorkBuffer.begin());
    f.writes[0] = static_cast<std::uint16_t>(N);
    return f;
}

// A step that made progress: the watchdog starts over, and the frame goes out with the
// state that awaits its answer.
StepResult advance(StepResult r, State next, Frame frame) {
    r.progress = true;
    r.next.BootState = next;
    r.frame = frame;
    return r;
}

// AwaitWriteAddressAck accepted: the block goes out as its length less one, the data and
// the XOR of both. The last block of an image whose size is no multiple of 4 is filled up
// to whole words with erased bytes (paddedLength).
StepResult writeBlock(StepResult r, std::span<const std::uint8_t> image) {
    Exchange& x = r.next;
    const auto size = static_cast<std::int32_t>(image.size());
    const std::int32_t length = std::min<std::int32_t>(x.BytesLeft, kBlockSize);
    if (length <= 0 || x.BytesSent < 0 || x.BytesSent > size - length)
        return r; // cannot happen after a good load; never read outside the image
    Frame& f = r.frame;
    const auto padded = static_cast<std::uint16_t>(paddedLength(length));
    const auto data = std::span(f.BootWorkBuffer).subspan(1, padded);
    std::fill(data.begin(), data.end(), kErasedByte);
    std::copy_n(image.begin() + x.BytesSent, length, data.begin());
    f.BootWorkBuffer[0] = blockLengthByte(padded);
    f.BootWorkBuffer[1u + padded] = blockChecksum(data);
    f.writes = {1, padded, 1};

    x.BytesLeft -= length;
    x.WriteAddress += static_cast<std::uint32_t>(length);
    x.BytesSent += length;
    x.BootState = x.BytesLeft > 0 ? AwaitBlockDone : AwaitLastBlockDone;
    r.then = Then::BlockSent;
    r.percent = static_cast<int>(static_cast<std::int64_t>(x.BytesSent) * 100 / size);
    return r;
}

} // namespace

Answer judgeAnswer(std::int32_t state, std::span<const std::uint8_t> answer) {
    if (!isState(state) || answer.size() < replyLength(state))
        return Answer::Garbled;
    switch (state) {
    case AwaitSyncAck:
        return answerOf(answer.back());
    case AwaitGet:
    case AwaitGetId:
        return listAnswerOf(state, answer);
    default:
        return answerOf(answer[0]);
    }
}

StepResult exchangeStep(const Exchange& now, std::span<const std::uint8_t> answer,
                        std::span<const std::uint8_t> image) {
    StepResult r;
    r.next = now;
    r.answer = judgeAnswer(now.BootState, answer);
    if (r.answer != Answer::Accepted) {
        // Only the answer to the synchronisation byte is reported: nothing else answers.
        if (now.BootState == AwaitSyncAck)
            r.stage = UpdateStage{UpdateStage::NoContact};
        return r;
    }
    switch (now.BootState) {
    case AwaitSyncAck:
        r.stage = UpdateStage{UpdateStage::Connected};
        return advance(r, AwaitGet, frameOf(commandFrame(kGet)));
    case AwaitGet:
        r.stage = UpdateStage::identified(answer[2]); // the version
        return advance(r, AwaitGetId, frameOf(commandFrame(kGetId)));
    case AwaitGetId:
        return advance(r, AwaitReadAccepted, frameOf(commandFrame(kReadMemory)));
    case AwaitReadAccepted:
        return advance(r, AwaitReadAddressAck,
                       frameOf(addressFrame(controller::kSignatureAddress)));
    case AwaitReadAddressAck:
        return advance(r, AwaitSignature, frameOf(countFrame(kSignatureLength)));
    case AwaitSignature:
        return advance(r, AwaitEraseAccepted, frameOf(commandFrame(kErase)));
    case AwaitEraseAccepted:
        // The image is loaded only now, so the selector counts as it stands at this moment.
        r.progress = true;
        r.then = Then::LoadImage;
        return r;
    case AwaitBlockDone:
        r.then = now.BytesSent == 0 ? Then::EraseDone : Then::Nothing;
        return advance(r, AwaitWriteAccepted, frameOf(commandFrame(kWriteMemory)));
    case AwaitWriteAccepted:
        r.next.BootState = AwaitWriteAddressAck;
        r.frame = frameOf(addressFrame(now.WriteAddress));
        return r;
    case AwaitWriteAddressAck:
        return writeBlock(r, image);
    default: // AwaitLastBlockDone
        r.next.BootState = AwaitSyncAck;
        r.then = Then::LastBlockDone;
        return r;
    }
}

// The page list erases pages 0..N with N = (S - 1) div 1024: every page the image touches
// and no other, so a full-flash image names no page past the flash.
StepResult eraseStep(const Exchange& now, std::span<const std::uint8_t> image) {
    StepResult r;
    r.answer = Answer::Accepted;
    r.next = now;
    const auto size = static_cast<std::int32_t>(image.size());
    if (!imageFits(size))
        return r; // never a page list that would not fit its byte or that means "all"
    const std::vector<std::uint8_t> list = eraseListFrame(lastImagePage(size));
    static_assert(kMaxLastPage + 3 <= Frame::kWorkBufferSize);
    std::copy(list.begin(), list.end(), r.frame.BootWorkBuffer.begin());
    r.frame.writes[0] = static_cast<std::uint16_t>(list.size());
    r.next = {AwaitBlockDone, controller::kFlashStart, 0, size};
    r.stage = UpdateStage{UpdateStage::Erasing};
    r.then = Then::EraseSent;
    return r;
}

} // namespace k3vm5td::boot
