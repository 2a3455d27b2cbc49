#pragma once

// The write every caller makes while a poll may be running on the same line: stop the
// poll, give its last reply a moment to pass, write the words to consecutive registers,
// each only if the one before was confirmed, and start the poll again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace k3vm5td {

// The poll's last request may still be answered; the pause lets that reply pass before
// the write request goes out.
inline constexpr auto kPauseBeforeWrite = std::chrono::milliseconds(50);

// Whoever runs the poll and owns the line.
class PollPauseHost {
public:
    virtual ~PollPauseHost() = default;
    virtual void stopPoll() = 0;  // no request goes out until startPoll
    virtual void startPoll() = 0; // the poll goes on (a fresh interval)
    virtual bool WriteRegister(std::int32_t reg, std::uint16_t value) = 0; // confirmed
    virtual void pause(std::chrono::milliseconds ms) = 0; // the blocking pause before a write
};

// Stops the poll, sleeps kPauseBeforeWrite, writes words[i] to firstRegister + i in order
// until one is not confirmed, and starts the poll again whatever happened. Returns how
// many words were confirmed: words.size() when all were.
std::size_t writeWordsPaused(PollPauseHost& host, std::int32_t firstRegister,
                             std::span<const std::uint16_t> words);

} // namespace k3vm5td
