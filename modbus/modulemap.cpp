/*
 * Configures and opens the module's serial line, and reads channel, input and encoder values out
 * of a polled register image by the module's register map. Every read goes through
 * registerValue16, so a register outside the image reads as 0 instead of indexing past it.
 */
#include "modbus/modulemap.h"

#include "serial/VKR_ComDrv.h"

namespace k3vm5td::module {

void applyLineSettings(TVKRCommDriver& drv) {
    drv.setComPortSpeed(kLineSpeed);
    drv.setComPortDataBits(db8BITS);
    drv.setComPortParity(kLineParity);
    drv.setComPortStopBits(sb1BITS);
}

bool openModuleLine(TVKRCommDriver& drv) {
    applyLineSettings(drv);
    drv.discardInput();
    return drv.OpenPort();
}

std::uint16_t registerValue16(std::span<const std::uint16_t> image, int reg) {
    // A negative reg is checked before the cast to size_t, which would otherwise turn it into a
    // huge index.
    if (reg < 0 || static_cast<std::size_t>(reg) >= image.size())
        return 0;
    return image[static_cast<std::size_t>(reg)];
}

std::int32_t registerValue32(std::span<const std::uint16_t> image, int reg) {
    // With an image of 100 registers, reg 99 gives register 99 as the low word and 0 as the high
    // one.
    return value32(registerValue16(image, reg), registerValue16(image, reg + 1));
}

ChannelState channelState(std::span<const std::uint16_t> image, int k) {
    const auto reg = [k](int offset) { return channelRegister(k, offset); };
    ChannelState c;
    c.setPulses = registerValue32(image, reg(kSetPulses));
    c.targetFrequency = registerValue32(image, reg(kTargetFrequency));
    c.startFrequency = registerValue16(image, reg(kStartFrequency));
    c.acceleration = registerValue16(image, reg(kAcceleration));
    c.runCommand = registerValue16(image, reg(kRunCommand));
    c.running = bitOf(registerValue16(image, kRunStateBits), k);
    c.remainingPulses = registerValue32(image, reg(kRemainingPulses));
    return c;
}

bool inputSet(std::span<const std::uint16_t> image, int k) {
    return bitOf(registerValue16(image, kInputBits), k);
}

std::int32_t encoderValue(std::span<const std::uint16_t> image, int k) {
    return registerValue32(image, encoderRegister(k));
}

} // namespace k3vm5td::module
