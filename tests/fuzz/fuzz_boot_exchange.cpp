// The bootloader exchange fed arbitrary answers in arbitrary pieces, from any state, with
// any image: it must stay inside its frame buffer and the image, keep BootState in range,
// and end the write only on an ACK in AwaitLastBlockDone, after every byte of the image
// went out when it started from the synchronisation byte.
//
// Input: start state, flags, image size, BytesSent/BytesLeft for a start in the middle,
// then pieces of (length, bytes), each followed by one to four steps. The bytes reach the
// exchange as a driver hands them over: a chunk per poll, into a buffer of 1,024 bytes.

#include "firmware/bootexchange.h"
#include "fuzzinput.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <vector>

using namespace k3vm5td;
using namespace k3vm5td::boot;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

struct Run {
    Exchange ex;
    bool loadable = true;
    std::vector<std::uint8_t> pending; // what a load hands over
    std::vector<std::uint8_t> image;   // exactly the loaded size, so a read past it is caught
    int loads = 0;
    int completed = 0;
    bool stopped = false; // the update stops stepping while it loads the image

    // One step as the update takes it, with the checks on what came out.
    void step(std::vector<std::uint8_t>& received, bool fromSync) {
        if (stopped || !isState(ex.BootState) || received.size() < replyLength(ex.BootState))
            return;
        const std::int32_t before = ex.BootState;
        const std::uint8_t first = received[0];
        StepResult r = exchangeStep(ex, received, image);
        received.clear();
        checkResult(r, before);
        if (r.then == Then::LoadImage) {
            ++loads;
            stopped = true;
            if (!loadable)
                return;
            image = pending;
            r = eraseStep(r.next, image);
            checkResult(r, before);
            stopped = r.then != Then::EraseSent;
        }
        ex = r.next;
        if (r.then == Then::LastBlockDone) {
            ++completed;
            check(before == kLastState && first == kAck);
            check(ex.BootState == kFirstState);
            if (fromSync)
                check(loads >= 1 && ex.BytesLeft == 0 &&
                      ex.BytesSent == static_cast<std::int32_t>(image.size()));
        }
    }

    void checkResult(const StepResult& r, std::int32_t before) {
        check(isState(r.next.BootState));
        check(r.frame.size() <= Frame::kWorkBufferSize);
        if (r.answer != Answer::Accepted)
            check(r.next.BootState == before && r.frame.size() == 0);
        if (r.then == Then::BlockSent)
            check(r.percent >= 0 && r.percent <= 100);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzInput in{bytes, size};
    Run run;
    const int startState = static_cast<int>(in.byte() % 13); // 0 and 12 lie outside
    const std::uint8_t flags = in.byte();
    run.loadable = (flags & 0x01) == 0;
    const std::size_t chunk = 1 + (flags >> 2);
    // Up to 512 KiB: beyond what the erase list can name, so oversized images are tried.
    const std::size_t imageSize = static_cast<std::size_t>(in.word()) * ((flags & 0x80) ? 8 : 1);
    run.pending.resize(imageSize);
    for (std::size_t i = 0; i < imageSize; ++i)
        run.pending[i] = static_cast<std::uint8_t>(i * 7 + 1);
    run.ex.BootState = startState;
    if (startState > 7) {
        // A start in the middle of the write, with the image already loaded.
        run.image = run.pending;
        run.ex.BytesSent = static_cast<std::int32_t>(in.word()) - 256;
        run.ex.BytesLeft = static_cast<std::int32_t>(in.word()) - 256;
    }
    const bool fromSync = startState == 1;

    std::deque<std::uint8_t> line;
    std::vector<std::uint8_t> received;
    while (!in.empty()) {
        const std::uint8_t piece = in.byte();
        const std::vector<std::uint8_t> got = in.take(piece & 0x3F);
        line.insert(line.end(), got.begin(), got.end());
        for (int t = 0; t <= (piece >> 6); ++t) {
            const std::size_t n = std::min(chunk, line.size());
            if (received.size() + n > 1024)
                received.clear(); // the driver's buffer starts over rather than overflow
            received.insert(received.end(), line.begin(),
                            line.begin() + static_cast<std::ptrdiff_t>(n));
            line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(n));
            const std::int32_t before = run.ex.BootState;
            run.step(received, fromSync);
            if (!isState(before))
                check(run.ex.BootState == before); // a state outside the machine does nothing
        }
    }
    return 0;
}
