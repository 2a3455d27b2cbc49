/*
 * Runs job(i) for each index on its own QThread, starting them all before waiting on any.
 */
#include "station/portrunner.h"

#include <QThread>

#include <memory>
#include <vector>

namespace k3vm5td::station {

void runSideBySide(std::size_t count, const std::function<void(std::size_t)>& job) {
    std::vector<std::unique_ptr<QThread>> workers;
    for (std::size_t i = 0; i < count; ++i) {
        workers.emplace_back(QThread::create([i, &job] { job(i); }));
        workers.back()->start();
    }
    // Joining every thread here keeps the job reference they capture valid.
    for (auto& w : workers)
        w->wait();
}

} // namespace k3vm5td::station
