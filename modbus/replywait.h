#pragma once

// How long the command-line tool waits for this module's reply before it gives up, learned
// from the replies themselves.
//
// Before the first accepted reply the wait is generous (the caller's, at least 1 s), so that
// a slow module's first reply is measured as it is. After that it is the longest of the
// recent reply times (request sent to reply complete) plus a margin (never less than their
// spread, wider while few were seen), never less than the reply's own line time plus a
// floor and never more than the first wait. The measured
// times hold whatever the adapter and the system add (a USB adapter's latency timer, the
// scheduler), so nothing of the line's timing is assumed beyond the bytes' own time.
//
// A reply that completes after the request was given up is late: it shows that the wait
// was too short, and its time (from its own request) joins the recent ones, which
// lengthens the wait to cover it. After a resend, a reply that completes sooner than this
// module has ever answered belongs to the request before (tooSoon()).
//
// Plain values, no timers: the poll on arrival and the write transaction (of the tool's
// commands and of the module test) ask it for the wait and tell it what they measured. The
// line check keeps its own fixed waits: it must also hear a device that never answered.

#include <chrono>
#include <cstdint>
#include <optional>

namespace k3vm5td {

inline constexpr auto kMinFirstReplyWait = std::chrono::milliseconds(1000);
// Reply times that decide the wait: the latest this many.
inline constexpr int kRecentReplies = 16;
// Above the longest recent reply: this much plus 1/16 of it, or the spread of the recent
// replies when that is more, for jitter that they did not show; while fewer than
// kRecentReplies were seen, as many times wider as they are fewer (16 times after one).
inline constexpr auto kReplyMarginFloor = std::chrono::milliseconds(3);
inline constexpr int kReplyMarginShare = 16;
// Above the bytes' own line time, whatever was measured.
inline constexpr auto kLineTimeFloor = std::chrono::milliseconds(5);
// A reply this much (1/8) sooner than the shortest seen still counts as the current one's:
// timers and the scheduler set new minimums by a little now and then.
inline constexpr int kTooSoonShare = 8;

// The line time of count characters at baud, 11 bits each (8E1), rounded up to whole ms.
std::chrono::milliseconds lineTimeMs(int characters, std::uint32_t baud);
// The quiet that ends a frame: 3.5 characters, at least 1.75 ms, in whole ms.
std::chrono::milliseconds frameGapMs(std::uint32_t baud);

class ReplyWait {
public:
    using ms = std::chrono::milliseconds;
    // ownLineTime: the request and its reply on the line; firstWait: before any reply.
    ReplyWait(ms ownLineTime, ms firstWait);

    ms wait() const;
    ms firstWait() const { return m_first; }
    // An accepted reply took this long.
    void answered(ms took);
    // A reply came after its request was given up, this long after that request.
    void late(ms took);
    // Whether a reply that completes this long after a resend is too soon to be its answer.
    bool tooSoon(ms took) const;

    std::optional<ms> shortest() const { return m_shortest; }
    std::optional<ms> longest() const; // of the recent replies
    bool learned() const { return m_count > 0; }

private:
    void remember(ms took);

    ms m_lineTime;
    ms m_first;
    ms m_recent[kRecentReplies]{};
    int m_count = 0; // replies remembered, up to kRecentReplies
    int m_next = 0;  // where the next goes
    std::optional<ms> m_shortest;
};

} // namespace k3vm5td
