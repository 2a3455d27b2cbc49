/*
 * Turns character counts into line times and keeps the learned reply wait: remember() fills a ring
 * of the latest kRecentReplies reply times, answered() and late() feed it, and wait() and
 * tooSoon() read from it.
 */
#include "modbus/replywait.h"

#include "serial/linetime.h"

#include <algorithm>

namespace k3vm5td {

namespace {
constexpr auto kMinFrameGapUs = 1750;
} // namespace

std::chrono::milliseconds lineTimeMs(int characters, std::uint32_t baud) {
    const std::int64_t bits = static_cast<std::int64_t>(characters) * kBitsPerCharacter;
    const std::int64_t b = std::max<std::int64_t>(baud, 1);
    return std::chrono::milliseconds((bits * 1000 + b - 1) / b);
}

std::chrono::milliseconds frameGapMs(std::uint32_t baud) {
    const std::int64_t b = std::max<std::int64_t>(baud, 1);
    const std::int64_t us =
        std::max<std::int64_t>(kMinFrameGapUs, 35 * kBitsPerCharacter * 100000 / b);
    return std::chrono::milliseconds((us + 999) / 1000);
}

ReplyWait::ReplyWait(ms ownLineTime, ms firstWait)
    : m_lineTime(ownLineTime), m_first(std::max(firstWait, kMinFirstReplyWait)) {}

std::optional<std::chrono::milliseconds> ReplyWait::longest() const {
    if (m_count == 0)
        return std::nullopt;
    return *std::max_element(m_recent, m_recent + m_count);
}

std::chrono::milliseconds ReplyWait::wait() const {
    const std::optional<ms> most = longest();
    if (!most)
        return m_first;
    // The spread the recent replies showed, at least the floor and a share: and the fewer
    // replies were seen, the less that spread says, so the margin is wider until there
    // are kRecentReplies of them.
    const ms least = *std::min_element(m_recent, m_recent + m_count);
    // With one reply of 40 ms, the margin is max(3 + 40/16, 0) = 5 ms times 16/1 = 80 ms, so the
    // wait is 120 ms; once 16 replies are held, the factor is 1.
    const ms margin = std::max(kReplyMarginFloor + *most / kReplyMarginShare, *most - least) *
                      kRecentReplies / m_count;
    const ms wanted = *most + margin;
    // The lower bound is capped at m_first, so std::clamp never gets a lower bound above its upper
    // one.
    return std::clamp(wanted, std::min(m_lineTime + kLineTimeFloor, m_first), m_first);
}

void ReplyWait::remember(ms took) {
    m_recent[m_next] = took;
    m_next = (m_next + 1) % kRecentReplies;
    m_count = std::min(m_count + 1, kRecentReplies);
}

void ReplyWait::answered(ms took) {
    remember(took);
    m_shortest = m_shortest ? std::min(*m_shortest, took) : took;
}

void ReplyWait::late(ms took) {
    // Capped at the first wait, which is also the most that wait() returns; late times never lower
    // m_shortest.
    remember(std::min(took, m_first));
}

bool ReplyWait::tooSoon(ms took) const {
    // False until a reply was accepted; with a shortest of 40 ms, anything under 35 ms is too
    // soon.
    return m_shortest && took < *m_shortest - *m_shortest / kTooSoonShare;
}

} // namespace k3vm5td
