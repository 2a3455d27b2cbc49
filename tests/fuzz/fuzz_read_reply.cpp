// The poll cycle on arbitrary input: any ReceiveBuffer contents, any ReceiveCount, any
// awaited length. Nothing may read or write out of bounds, and the image may only change
// from a reply whose CRC holds.

#include "MODBUS_RTU.h"
#include "VKR_ComDrv.h"
#include "fakeline.h"
#include "fuzzinput.h"
#include "pollcycle.h"

#include <QCoreApplication>
#include <cstdlib>

using namespace k3vm5td;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    FuzzInput in{data, size};
    auto line = std::make_unique<FakeLine>();
    FakeLine* fake = line.get();
    TVKRCommDriver drv(nullptr, std::move(line));
    drv.setPortResolver([](int) { return std::string("/dev/fuzz"); });
    drv.OpenPort();
    ModbusRtu rtu(drv);
    MainState state;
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
        if (t == PollTick::Accepted && state.RegisterImage[kIdentityRegister] != kModuleIdentity)
            std::abort();
    }
    if (state.RegisterImage[100] != 0)
        std::abort(); // the poll never fills entry 100
    return 0;
}
