/*
 * Decodes a register image into a Sample: the raw registers, plus per-channel, encoder and
 * fixed-register fields taken through the module map's helpers.
 */
#include "station/sample.h"

namespace k3vm5td::station {

Sample decodeSample(const std::array<std::uint16_t, kRegisterImageSize>& r) {
    Sample s;
    // Copies only the first kRegisters words, so the image must hold at least that many.
    for (std::size_t i = 0; i < s.registers.size(); ++i)
        s.registers[i] = r[i];
    for (int c = 0; c < module::kChannels; ++c) {
        s.channels[static_cast<std::size_t>(c)] = module::channelState(r, c);
        s.inputs[static_cast<std::size_t>(c)] = module::inputSet(r, c);
    }
    for (int k = 0; k < module::kEncoders; ++k)
        s.encoders[static_cast<std::size_t>(k)] = module::encoderValue(r, k);
    s.register88 = r[module::kFirstAuxValue];
    s.register89 = r[module::kFirstAuxValue + 1];
    s.identity = r[module::kIdentity];
    s.version = r[module::kVersion];
    return s;
}

} // namespace k3vm5td::station
