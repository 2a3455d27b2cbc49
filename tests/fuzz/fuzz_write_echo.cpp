// The confirmed write against arbitrary answers arriving in arbitrary pieces. A write may
// only be reported confirmed when an answer echoed the function code, the register and
// the value's high byte.

#include "MODBUS_RTU.h"
#include "VKR_ComDrv.h"
#include "fakeline.h"
#include "fuzzinput.h"
#include "fuzzport.h"

#include <algorithm>
#include <cstdlib>

using namespace k3vm5td;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    FuzzPort port;
    FakeLine* fake = port.fake;
    TVKRCommDriver& drv = *port.driver;
    ModbusRtu rtu(drv);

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
        const std::uint8_t want[4] = {f[1], f[2], f[3], f[4]};
        if (std::search(answers.begin(), answers.end(), want, want + 4) == answers.end())
            std::abort(); // confirmed without the echo ever arriving
    }
    return 0;
}
