// The bootloader exchange fed arbitrary replies in arbitrary pieces, from any state, with
// any image: it must stay inside its buffers and the image, keep BootState in range, and
// report the update complete only on an ACK in AwaitLastBlockDone, after every byte of the
// image went out when it started from the synchronisation byte.
//
// Input: start state, flags, image size, BytesSent/BytesLeft for a start in the middle,
// then pieces of (length, bytes), each followed by one to four ticks.

#include "firmware/bootexchange.h"
#include "fuzzinput.h"
#include "fuzzport.h"
#include "serial/VKR_ComDrv.h"
#include "serial/fakeline.h"

#include <cstdlib>
#include <vector>

using namespace k3vm5td;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

class Host final : public BootHost {
public:
    explicit Host(TVKRCommDriver& drv) : m_drv(drv) {}
    TVKRCommDriver& bootDriver() override { return m_drv; }
    void resetIdleTicks() override {}
    void reportStage(UpdateStage) override {}
    void setProgress(int position) override {
        check(position >= 0 && position <= 100);
        m_progress = position;
    }
    int progress() const override { return m_progress; }
    void setStepping(bool) override {}
    void stopWatchdog() override {}
    bool LoadFirmwareImage() override {
        ++loads;
        if (!loadable)
            return false;
        data = pending;
        return true;
    }
    // Exactly the image's size, so that a read past it is caught.
    const std::uint8_t* imageData() const override { return data.empty() ? nullptr : data.data(); }
    std::int32_t imageSize() const override { return static_cast<std::int32_t>(data.size()); }
    void pause(std::chrono::milliseconds) override {}
    bool portOpenedHere() const override { return openedHere; }
    void exchangeComplete() override { ++completed; }

    bool loadable = true;
    bool openedHere = false;
    std::vector<std::uint8_t> pending;
    std::vector<std::uint8_t> data;
    int loads = 0;
    int completed = 0;

private:
    TVKRCommDriver& m_drv;
    int m_progress = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzInput in{bytes, size};
    FuzzPort port;
    FakeLine* fake = port.fake;
    TVKRCommDriver& drv = *port.driver;
    Host host(drv);
    BootExchange ex(host);

    const int startState = static_cast<int>(in.byte() % 13); // 0 and 12 lie outside
    const std::uint8_t flags = in.byte();
    host.loadable = (flags & 0x01) == 0;
    host.openedHere = (flags & 0x02) != 0;
    fake->readChunk = 1 + (flags >> 2);
    // Up to 512 KiB: beyond what the erase list can name, so oversized images are tried.
    const std::size_t imageSize = static_cast<std::size_t>(in.word()) * ((flags & 0x80) ? 8 : 1);
    host.pending.resize(imageSize);
    for (std::size_t i = 0; i < imageSize; ++i)
        host.pending[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ex.BootState = startState;
    if (startState > 7) {
        // A start in the middle of the write, with the image already loaded.
        host.data = host.pending;
        ex.BytesSent = static_cast<std::int32_t>(in.word()) - 256;
        ex.BytesLeft = static_cast<std::int32_t>(in.word()) - 256;
    }
    const bool fromSync = startState == 1;

    while (!in.empty()) {
        const std::uint8_t piece = in.byte();
        fake->feed(in.take(piece & 0x3F));
        drv.PollInput();
        for (int t = 0; t <= (piece >> 6); ++t) {
            const std::int32_t before = ex.BootState;
            const std::uint8_t first = drv.ReceiveCount > 0 ? drv.ReceiveBuffer[0] : 0;
            const int done = host.completed;
            ex.step();
            if (before < boot::kFirstState || before > boot::kLastState)
                check(ex.BootState == before); // a state outside the machine does nothing
            else
                check(ex.BootState >= boot::kFirstState && ex.BootState <= boot::kLastState);
            if (host.completed != done) {
                check(host.completed == done + 1);
                check(before == boot::kLastState && first == boot::kAck);
                check(ex.BootState == boot::kFirstState);
                if (fromSync) {
                    check(host.loads >= 1 && ex.BytesLeft == 0);
                    check(ex.BytesSent == host.imageSize());
                }
            }
        }
    }
    return 0;
}
