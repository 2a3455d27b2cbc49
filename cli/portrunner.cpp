/*
 * Runs each port's job on a thread of its own, waits for all of them, and folds the ports' exit
 * codes into one.
 */
#include "cli/portrunner.h"

#include "cli/clikit.h"

#include <QThread>

#include <memory>

namespace k3vm5td::cli {

void runSideBySide(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::vector<std::unique_ptr<QThread>> workers;
    for (std::size_t i = 0; i < count; ++i) {
        workers.emplace_back(QThread::create([i, &job] { job(i); }));
        workers.back()->start();
    }
    for (auto& w : workers)
        w->wait();
}

int worstExitCode(const std::vector<int>& codes) {
    int worst = kExitOk;
    // A port code always takes over; otherwise the first failing code stays, so {1, 3, 1} ends at
    // 3 and {1, 2} ends at 1.
    for (int code : codes)
        if (code == kExitPort || (code != kExitOk && worst == kExitOk))
            worst = code;
    return worst;
}

} // namespace k3vm5td::cli
