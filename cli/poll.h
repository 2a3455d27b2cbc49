#pragma once

// The CLI's words for a poll run, and Ctrl-C and SIGTERM as the flag that stops one.

#include "station/pollrun.h"

#include <QString>

#include <atomic>

namespace k3vm5td::cli {

using station::kDefaultInterval;
using station::kDefaultMaxResends;
using station::kMaxInterval;
using station::PollRun;
using station::runPoll;
using station::Sample;

// The resends of a run for the summary line, "2 resends (1 lost, 1 corrupt, 0 late)", or
// "0 resends" on a clean line.
QString lineCounts(const PollRun& run);

// Says why a run got no sample (on standard error) and returns the exit code for it.
int failedPoll(const PollRun& run, const QString& label);

// Whether Ctrl-C or SIGTERM came while an InterruptWatch lives.
bool interruptRequested();
// The same as a flag that a poll run or a module test watches (PollRun::stop).
const std::atomic<bool>* interruptFlag();

// While one lives, Ctrl-C and SIGTERM end a running poll (run.interrupted) instead of the
// process, so that the summary is still printed.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    using Handler = void (*)(int);
    Handler m_previousInt = nullptr;
    Handler m_previousTerm = nullptr;
};

} // namespace k3vm5td::cli
