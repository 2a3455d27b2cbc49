/*
 * Counts the consecutive words confirmed between stopping and restarting the poll.
 */
#include "modbus/pausedwrite.h"

namespace k3vm5td {

std::size_t writeWordsPaused(PollPauseHost& host, std::int32_t firstRegister,
                             std::span<const std::uint16_t> words) {
    host.stopPoll();
    host.pause(kPauseBeforeWrite);
    std::size_t confirmed = 0;
    // The first unconfirmed write ends the loop, so later words are never sent.
    while (
        confirmed < words.size() &&
        host.WriteRegister(firstRegister + static_cast<std::int32_t>(confirmed), words[confirmed]))
        ++confirmed;
    // Reached on every path, so the poll resumes even after a failed write.
    host.startPoll();
    return confirmed;
}

} // namespace k3vm5td
