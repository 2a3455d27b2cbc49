#pragma once

// Several ports at once: each port's job on a thread of its own, so that every module moves
// at its own pace and one port's silences and time-outs hold up no other; then the worst
// port's exit code for the whole command.

#include <cstddef>
#include <functional>
#include <vector>

namespace k3vm5td::cli {

// Runs job(0) .. job(count - 1) at once, a thread each, and returns when all have ended.
void runSideBySide(std::size_t count, const std::function<void(std::size_t)>& job);

// The worst of the ports' exit codes: a port that could not be used or vanished (3) before
// a module that failed (1) before success (0).
int worstExitCode(const std::vector<int>& codes);

} // namespace k3vm5td::cli
