#pragma once

// The module's controller (the medium-density family, product id 0x410), in one table:
// where its flash starts and how large it is, how the bootloader erases it, and where its
// RAM lies. The bootloader's frames, the image files and the vector-table check all take
// these facts from here.

#include <cstdint>

namespace k3vm5td::controller {

inline constexpr std::uint32_t kFlashStart = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 64 * 1024;
inline constexpr int kPageSize = 1024; // the unit that Erase names
inline constexpr std::uint32_t kRamStart = 0x20000000;
inline constexpr std::uint32_t kRamEnd = 0x20005000; // 20 KiB of SRAM

// The word read while identifying the controller (the flash size field of its device
// signature); only the bootloader's acceptance matters, the value is not used.
inline constexpr std::uint32_t kSignatureAddress = 0x1FFFF7E0;

} // namespace k3vm5td::controller
