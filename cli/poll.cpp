#include "cli/poll.h"

#include "cli/clikit.h"
#include "modbus/modulemap.h"

#include <atomic>
#include <csignal>

namespace k3vm5td::cli {

namespace {

// Lock-free, so that the signal handler may set it and every port's thread read it.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void onInterrupt(int) {
    g_interrupted.store(true);
}

} // namespace

bool interruptRequested() {
    return g_interrupted.load();
}

const std::atomic<bool>* interruptFlag() {
    return &g_interrupted;
}

InterruptWatch::InterruptWatch() {
    g_interrupted.store(false);
    m_previousInt = std::signal(SIGINT, onInterrupt);
    m_previousTerm = std::signal(SIGTERM, onInterrupt);
}

InterruptWatch::~InterruptWatch() {
    std::signal(SIGINT, m_previousInt);
    std::signal(SIGTERM, m_previousTerm);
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
