// The poll cycle on arbitrary input: any ReceiveBuffer contents, any ReceiveCount, any
// awaited length. Nothing may read or write out of bounds, and the image may only change
// from a reply whose CRC holds and that carries the module's identity.

#include "fuzzinput.h"
#include "fuzzport.h"
#include "modbus/MODBUS_RTU.h"
#include "modbus/pollcycle.h"
#include "serial/VKR_ComDrv.h"
#include "serial/fakeline.h"

#include <cstdlib>

using namespace k3vm5td;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    FuzzPort port;
    FakeLine* fake = port.fake;
    TVKRCommDriver& drv = *port.driver;
    ModbusRtu rtu(drv);
    PollState state;
    PollCycle cycle(rtu, state);

    const std::uint16_t count = in.word();
    rtu.ExpectedDataBytes = in.word();
    fake->readChunk = 1 + in.byte();
    state.SendRequestPending = (in.byte() & 1) != 0;
    fake->feed(in.rest());
    while (!fake->input.empty())
        drv.PollInput();
    // Whatever the count says, even beyond what arrived or beyond the buffer.
    drv.ReceiveCount = static_cast<std::uint16_t>(count % 1400);

    for (int i = 0; i < 3; ++i) {
        const auto before = state.RegisterImage;
        const PollTick t = cycle.tick();
        if (state.RegisterImage != before && !rtu.ReplyValid)
            std::abort(); // the image changed without a reply whose CRC holds
        if (state.RegisterImage != before && rtu.ExpectedDataBytes / 2 > module::kIdentity &&
            state.RegisterImage[module::kIdentity] != module::kIdentityCode)
            std::abort(); // the image took a reply from a device that is not the module
        if (t == PollTick::Accepted &&
            state.RegisterImage[module::kIdentity] != module::kIdentityCode)
            std::abort();
    }
    if (state.RegisterImage[100] != 0)
        std::abort(); // the poll never fills entry 100
    return 0;
}
