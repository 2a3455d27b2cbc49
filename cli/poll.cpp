#include "cli/poll.h"

#include "cli/clikit.h"
#include "modbus/modulemap.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#ifdef _WIN32
#include "serial/windowsapi.h"
#endif

namespace k3vm5td::cli {

namespace {

// Lock-free, so that the signal handler may set it and every port's thread read it.
std::atomic<bool> g_interrupted{false};
// Set when the watch ends: the work it guarded (a restore) is over.
std::atomic<bool> g_watchOver{true};
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void onInterrupt(int) {
    g_interrupted.store(true);
}

#ifdef _WIN32
// A closed console window, a log-off or a shutdown ends the process as soon as this
// returns: it waits (Windows allows about 5 s) for the restore that the stop starts.
BOOL WINAPI onConsoleEvent(DWORD event) {
    g_interrupted.store(true);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        for (int i = 0; i < 90 && !g_watchOver.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return TRUE;
}
#endif

} // namespace

void requestInterrupt() {
    g_interrupted.store(true);
}

bool interruptRequested() {
    return g_interrupted.load();
}

const std::atomic<bool>* interruptFlag() {
    return &g_interrupted;
}

InterruptWatch::InterruptWatch() {
    g_interrupted.store(false);
    g_watchOver.store(false);
    m_previousInt = std::signal(SIGINT, onInterrupt);
    m_previousTerm = std::signal(SIGTERM, onInterrupt);
#ifdef _WIN32
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    // A closed terminal or SSH session; and a closed pipe, which then shows as EPIPE on the
    // next write (print() turns that into a stop) instead of ending the process mid-test.
    m_previousHup = std::signal(SIGHUP, onInterrupt);
    m_previousPipe = std::signal(SIGPIPE, SIG_IGN);
#endif
}

InterruptWatch::~InterruptWatch() {
    g_watchOver.store(true);
    std::signal(SIGINT, m_previousInt);
    std::signal(SIGTERM, m_previousTerm);
#ifdef _WIN32
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
#else
    std::signal(SIGHUP, m_previousHup);
    std::signal(SIGPIPE, m_previousPipe);
#endif
}

QString lineCounts(const PollRun& run) {
    QString text = plural(run.resends, QStringLiteral("resend"), QStringLiteral("resends"));
    if (run.lostReplies + run.corruptReplies + run.lateReplies > 0)
        text += QStringLiteral(" (%1 lost, %2 corrupt, %3 late)")
                    .arg(run.lostReplies)
                    .arg(run.corruptReplies)
                    .arg(run.lateReplies);
    return text;
}

int failedPoll(const PollRun& run, const QString& label) {
    if (run.lost)
        return portVanished(label);
    if (run.refusal)
        err(QStringLiteral("the module on %1 refused the read: %2")
                .arg(label, exceptionText(*run.refusal)));
    else if (run.wrongIdentity)
        err(QStringLiteral("the module on %1 answered with identity code %2, expected %3")
                .arg(label)
                .arg(*run.wrongIdentity)
                .arg(module::kIdentityCode));
    else if (run.lateReplies > 0)
        // It answers, only later than the wait allowed: not a silent module.
        err(QStringLiteral("the module on %1 answered too late (%2)").arg(label, lineCounts(run)));
    else
        err(QStringLiteral("the module on %1 did not answer (%2)")
                .arg(label,
                     plural(run.requests, QStringLiteral("request"), QStringLiteral("requests"))));
    return kExitModule;
}

} // namespace k3vm5td::cli
