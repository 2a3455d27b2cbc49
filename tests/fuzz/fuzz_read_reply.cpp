// The poll cycle on arbitrary input: any ReceiveBuffer contents, any ReceiveCount, any
// awaited length. Nothing may read or write out of bounds, and the image may only change
// from a reply whose CRC holds (by a CRC worked out here) and that carries the module's
// identity.

#include "fuzzinput.h"
#include "fuzzport.h"
#include "modbus/MODBUS_RTU.h"
#include "modbus/pollcycle.h"
#include "serial/VKR_ComDrv.h"
#include "serial/fakeline.h"

#include <array>
#include <cstdlib>
#include <vector>

using namespace k3vm5td;

namespace {

// CRC-16/MODBUS worked out here, apart from the code under test: a decode that let a
// frame with a wrong CRC through would agree with itself.
std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

// Whether what had arrived holds a frame of slave 1 with the awaited byte count and a CRC
// that holds, whose registers the image now shows.
bool imageFromSoundFrame(const std::vector<std::uint8_t>& in, std::uint16_t dataBytes,
                         const std::array<std::uint16_t, kRegisterImageSize>& image) {
    const std::size_t length = std::size_t{dataBytes} + 5;
    const std::size_t registers = std::min<std::size_t>(dataBytes / 2, module::kRegisters);
    for (std::size_t at = 0; at + length <= in.size(); ++at) {
        const std::uint8_t* f = in.data() + at;
        if (f[0] != kSlaveAddress || f[2] != dataBytes)
            continue;
        const std::uint16_t crc = crc16(f, length - 2);
        if (f[length - 2] != (crc & 0xFF) || f[length - 1] != (crc >> 8))
            continue;
        bool same = true;
        for (std::size_t i = 0; i < registers && same; ++i)
            same = image[i] == static_cast<std::uint16_t>(f[3 + 2 * i] << 8 | f[4 + 2 * i]);
        if (same)
            return true;
    }
    return false;
}

} // namespace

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
    // A request pending goes out first, and what arrives comes behind it, as on the line.
    state.SendRequestPending = (in.byte() & 1) != 0;
    if (state.SendRequestPending)
        cycle.tick();
    fake->feed(in.rest());
    while (!fake->input.empty())
        drv.PollInput();
    // Whatever the count says, even beyond what arrived or beyond the buffer.
    drv.ReceiveCount = static_cast<std::uint16_t>(count % 1400);

    for (int i = 0; i < 3; ++i) {
        const auto before = state.RegisterImage;
        const auto arrived = drv.received();
        const std::vector<std::uint8_t> seen(arrived.begin(), arrived.end());
        const PollTick t = cycle.tick();
        if (state.RegisterImage != before &&
            !imageFromSoundFrame(seen, rtu.ExpectedDataBytes, state.RegisterImage))
            std::abort(); // the image changed without a frame whose CRC holds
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
