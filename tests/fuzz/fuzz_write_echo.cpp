// The confirmed write against arbitrary answers arriving in arbitrary pieces, on a quiet
// or an echoing line. A write may only be reported confirmed when the whole request, CRC
// included, came back: twice on a line that echoes.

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

    rtu.LineEchoes = (in.byte() & 1) != 0;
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
        const auto first = std::search(answers.begin(), answers.end(), f.begin(), f.end());
        if (first == answers.end())
            std::abort(); // confirmed without the echo ever arriving
        if (rtu.LineEchoes &&
            std::search(first + 8, answers.end(), f.begin(), f.end()) == answers.end())
            std::abort(); // confirmed by the line's own copy
    }
    return 0;
}
