#pragma once

// The write every dialog makes: pause the main window's poll, give the line a moment,
// write the words to consecutive registers and resume the poll. No widgets here.

#include "dialoghost.h"

#include <chrono>
#include <cstdint>
#include <span>

namespace k3vm5td {

// The poll's last request may still be answered; the pause lets that reply pass before
// the write request goes out.
inline constexpr auto kPauseBeforeWrite = std::chrono::milliseconds(50);

// Stops the poll, sleeps kPauseBeforeWrite, writes words[i] to firstRegister + i in
// order, each only if the one before was confirmed, and starts the poll again whatever
// happened. True when every word was confirmed. The caller has checked the connection
// and that the last register number fits.
bool writeWithPollPaused(DialogHost& host, std::int32_t firstRegister,
                         std::span<const std::uint16_t> words);

} // namespace k3vm5td
