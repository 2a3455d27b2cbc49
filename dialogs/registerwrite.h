#pragma once

// The write every dialog makes: pause the main window's poll, give the line a moment,
// write the words to consecutive registers and resume the poll. No widgets here.

#include "dialogs/dialoghost.h"
#include "modbus/pausedwrite.h"

#include <cstdint>
#include <span>

namespace k3vm5td {

// True when every word was confirmed. The caller has checked the connection and that the
// last register number fits.
inline bool writeWithPollPaused(DialogHost& host, std::int32_t firstRegister,
                                std::span<const std::uint16_t> words) {
    return writeWordsPaused(host, firstRegister, words) == words.size();
}

} // namespace k3vm5td
