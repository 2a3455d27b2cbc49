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

// Sets the flag as Ctrl-C would: an output that was closed under a running test.
void requestInterrupt();

// While one lives, Ctrl-C, SIGTERM and SIGHUP (a console closed, on Windows) end a running
// poll or test (run.interrupted) instead of the process, so that a test restores the module
// and the summary is still printed; a closed pipe does not end the process either.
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
    Handler m_previousHup = nullptr;
    Handler m_previousPipe = nullptr;
};

} // namespace k3vm5td::cli
