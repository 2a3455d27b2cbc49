/*
 * Stops the host's poll, waits kPauseBeforeWrite, writes the words to consecutive registers from
 * firstRegister, stopping at the first write that fails, restarts the poll whatever the outcome,
 * and returns whether every write succeeded.
 */
#include "registerwrite.h"

namespace k3vm5td {

bool writeWithPollPaused(DialogHost& host, std::int32_t firstRegister,
                         std::span<const std::uint16_t> words) {
    host.stopPoll();
    host.sleepMs(static_cast<int>(kPauseBeforeWrite.count()));
    bool ok = true;
    for (std::size_t i = 0; i < words.size() && ok; ++i)
        ok = host.WriteRegister(firstRegister + static_cast<std::int32_t>(i), words[i]);
    host.startPoll();
    return ok;
}

} // namespace k3vm5td
