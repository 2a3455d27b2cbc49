#pragma once

// Several ports at once: each port's job on a thread of its own, so that every module moves
// at its own pace and one port's silences and time-outs hold up no other.

#include <cstddef>
#include <functional>

namespace k3vm5td::station {

// Runs job(0) .. job(count - 1) at once, a thread each, and returns when all have ended.
void runSideBySide(std::size_t count, const std::function<void(std::size_t)>& job);

} // namespace k3vm5td::station
