// The simulated module fed arbitrary bytes at arbitrary times, in either mode and with any
// of its faults: its framing, its register map with running channels and its bootloader
// must stay within their buffers, and every Modbus answer it sends must be a whole frame.
//
// Input: a config byte, a baud selector, a garbage prefix, then steps of
// (time step, what to do, bytes).

#include "fuzzinput.h"
#include "sim/crc.h"
#include "sim/module.h"

#include <algorithm>
#include <cstdlib>

using namespace k3vm5td::sim;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// The largest answer is the larger of the two longest ones the module can give:
// - a Read Memory of 256 bytes behind its ACK;
// - a read of 125 registers: address, function, byte count, the registers and the CRC.
constexpr std::size_t kLargestBootAnswer = 1 + 256;
constexpr std::size_t kLargestModbusAnswer = 3 + 2 * 125 + 2;
constexpr std::size_t kLargestAnswer = std::max(kLargestBootAnswer, kLargestModbusAnswer);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    const std::uint8_t flags = in.byte();
    ModuleConfig config;
    config.pacing = (flags & 0x01) != 0;
    config.fastFlash = (flags & 0x02) != 0;
    const bool startInBootloader = (flags & 0x04) != 0;
    config.silent = (flags & 0x08) != 0;
    config.dropEvery = (flags >> 4) & 0x03;
    config.corruptEvery = (flags >> 6) & 0x03;
    // One byte for the bootloader's fault and the far end's: the input keeps its layout.
    const std::uint8_t faults = in.byte();
    config.nackWrite = faults % 8;
    config.noProgram = (faults & 0x08) != 0;
    config.exceptionReply = static_cast<std::uint8_t>((faults >> 4) & 0x03);
    config.lineBaud = (faults & 0x40) != 0 ? 19200 : 0;
    config.address = static_cast<std::uint8_t>(1 + in.byte() % 247);
    config.garbageBefore = in.take(in.byte() % 4);

    SimModule module(config);
    switch (in.byte() % 5) {
    case 0:
        break;
    case 1:
        module.setBaud(0);
        break;
    case 2:
        module.setBaud(115200);
        break;
    case 3:
        module.setBaud(9600);
        break;
    default:
        module.setBaud(static_cast<std::uint32_t>(in.word()) * 97 + 1);
        break;
    }

    // Times only go forward here, but the module must also take an earlier one.
    Nanos now{0};
    if (startInBootloader) {
        now = 200ms;
        const std::uint8_t sync = kSyncByte;
        module.receive(std::span(&sync, 1), now);
        now += 50ms;
        module.advance(now);
    }

    Nanos lastStart{-1};
    const auto collect = [&] {
        for (const Answer& a : module.takeAnswers()) {
            check(!a.bytes.empty());
            check(a.bytes.size() <= config.garbageBefore.size() + kLargestAnswer);
            check(a.start >= lastStart); // one transmit line: answers never overlap
            check(a.charTime >= 0ns);
            lastStart = a.start + a.charTime * static_cast<std::int64_t>(a.bytes.size());
        }
        for (const FrameRecord& f : module.takeFrames()) {
            if (!f.sent || f.mode != Mode::Application || !f.note.empty())
                continue;
            // A Modbus answer: garbage, then address, PDU and a CRC that holds unless the
            // corruption fault is on.
            const std::size_t skip = config.garbageBefore.size();
            check(f.bytes.size() >= skip + 5);
            const std::span<const std::uint8_t> frame(f.bytes.data() + skip, f.bytes.size() - skip);
            check(frame[0] == config.address);
            if (config.corruptEvery == 0)
                check(modbusCrc(frame) == 0);
        }
    };

    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        // Steps from microseconds up to a few seconds, so that frame gaps, the silence
        // before a sync and the bootloader's idle exit are all reached.
        const std::int64_t step = in.word();
        switch (op & 0x03) {
        case 0:
            now += Nanos{step * 1000};
            break;
        case 1:
            now += Nanos{step * 100'000};
            break;
        case 2:
            break;
        default:
            now -= Nanos{step * 1000};
            break; // an earlier time counts as the latest
        }
        const std::vector<std::uint8_t> bytes = in.take((op >> 2) & 0x3F);
        if (!bytes.empty())
            module.receive(bytes, now);
        if (op == 0xFF) {
            module.clientGone(now);
            lastStart = Nanos{-1};
            collect();
            lastStart = Nanos{-1};
            continue;
        }
        module.advance(now);
        if (const auto next = module.nextDeadline())
            check(*next > Nanos{0} - kSyncSilence);
        collect();
    }
    return 0;
}
