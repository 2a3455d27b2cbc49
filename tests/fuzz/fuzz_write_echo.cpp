// The confirmed write against arbitrary answers arriving in arbitrary pieces, on a quiet
// or an echoing line. A write may only be reported confirmed when the whole request, CRC
// included, came back; on a line that echoes, only behind a copy of it (which the line may
// have garbled: six of its eight bytes in place), since the line alone makes one copy.
// The judgement uses what the input chose, never what the code under test holds; the line's
// echo is learnt as the program learns it, from a read reply behind a copy of its request.

#include "fuzzinput.h"
#include "fuzzport.h"
#include "modbus/MODBUS_RTU.h"
#include "serial/VKR_ComDrv.h"
#include "serial/fakeline.h"

#include <algorithm>
#include <cstdlib>

using namespace k3vm5td;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    FuzzPort port;
    FakeLine* fake = port.fake;
    TVKRCommDriver& drv = *port.driver;
    ModbusRtu rtu(drv);

    const bool echoes = (in.byte() & 1) != 0;
    if (echoes) {
        // Learnt as the poll learns it: a read reply behind the line's copy of its request.
        rtu.SendReadRequest(0, module::kRegisters, kReadHoldingRegisters);
        const Frame8 copy = buildRequest(kReadHoldingRegisters, 0, module::kRegisters);
        std::vector<std::uint8_t> reply(copy.begin(), copy.end());
        const std::size_t at = reply.size();
        reply.insert(reply.end(), {kSlaveAddress, kReadHoldingRegisters, 2 * module::kRegisters});
        reply.resize(at + 3 + 2 * module::kRegisters, 0);
        reply[at + 3 + 2 * module::kIdentity] = module::kIdentityCode >> 8;
        reply[at + 4 + 2 * module::kIdentity] = module::kIdentityCode & 0xFF;
        const std::uint16_t crc =
            ModbusCrc16(reply.data() + at, static_cast<std::uint16_t>(reply.size() - at));
        reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        reply.push_back(static_cast<std::uint8_t>(crc >> 8));
        fake->feed(reply);
        while (!fake->input.empty())
            drv.PollInput();
        rtu.ExpectedDataBytes = 2 * module::kRegisters;
        rtu.DecodeReadReply();
        if (!rtu.ReplyValid || !rtu.LineEchoes)
            std::abort(); // the harness did not teach what it meant to
    }
    const std::int32_t reg = in.byte();
    const std::uint16_t value = in.word();
    drv.ReceiveCount = static_cast<std::uint16_t>(in.word() % 1100);
    const std::vector<std::uint8_t> answers = in.rest();

    // Each sleep of the transaction lets the next piece of the answers arrive.
    std::size_t fed = 0;
    std::size_t piece = 1;
    rtu.setSleep([&](std::chrono::milliseconds) {
        if (fed >= answers.size())
            return;
        const std::size_t n = std::min(piece, answers.size() - fed);
        fake->feed(std::vector<std::uint8_t>(answers.begin() + static_cast<long>(fed),
                                             answers.begin() + static_cast<long>(fed + n)));
        fed += n;
        piece = 1 + answers[fed - 1] % 9;
    });

    const bool ok = rtu.WriteRegister(reg, value);
    if (ok) {
        const Frame8 f = buildRequest(kWriteSingleRegister, reg, value);
        bool confirmedSoundly = false;
        for (std::size_t at = 0; at + 8 <= answers.size() && !confirmedSoundly; ++at) {
            if (!std::equal(f.begin(), f.end(), answers.begin() + static_cast<long>(at)))
                continue;
            if (!echoes) {
                confirmedSoundly = true;
                break;
            }
            for (std::size_t copy = 0; copy + 8 <= at && !confirmedSoundly; ++copy) {
                int same = 0;
                for (std::size_t i = 0; i < 8; ++i)
                    same += answers[copy + i] == f[i] ? 1 : 0;
                confirmedSoundly = same >= 6;
            }
        }
        if (!confirmedSoundly)
            std::abort(); // confirmed without the echo, or by the line's own copy
    }
    if (echoes) {
        // What was learnt of the line is never unlearnt by a write: after it, the line's
        // copy of the next request, and nothing else, still confirms nothing.
        fake->input.clear();
        fake->onWrite = [fake](const std::vector<std::uint8_t>& written) { fake->feed(written); };
        rtu.setSleep([](std::chrono::milliseconds) {});
        if (rtu.WriteRegister(reg, static_cast<std::uint16_t>(value ^ 1)))
            std::abort();
    }
    return 0;
}
