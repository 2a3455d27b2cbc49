#pragma once

// A poll of the module run to its end: the window's poll cycle driven on arrival
// (ArrivalPoll), counted for a summary, ended by a count, by giving up, by a lost line or by
// a stop from outside (Ctrl-C, a window closing).

#include "modbus/MODBUS_RTU.h"
#include "modbus/replywait.h"
#include "station/sample.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace k3vm5td::station {

inline constexpr int kDefaultInterval = 50; // ms, the program's default sampling interval
inline constexpr int kMaxInterval = 9999;   // ms, the most the window's spin box takes
inline constexpr int kDefaultMaxResends = 5;

struct PollRun {
    int samples = 0; // stop after this many; 0 = until stopped
    int interval = kDefaultInterval;
    int maxResends = kDefaultMaxResends;
    std::function<void(const Sample&)> onSample;
    bool finished = false; // onSample sets it to end the run after this sample
    // Set from outside (another thread, a signal handler) to end the run.
    const std::atomic<bool>* stop = nullptr;

    int accepted = 0;
    int resends = 0;               // requests sent again for want of a good reply: lost + corrupt
    int lostReplies = 0;           // given up for silence
    int corruptReplies = 0;        // complete by their length, but their CRC failed
    int lateReplies = 0;           // replies to an earlier request, refused for the one out
    int refusals = 0;              // requests answered with an exception
    std::optional<qint64> replyMs; // the longest of this module's recent reply times
    int requests = 0;
    bool lost = false; // the line went
    bool interrupted = false;
    bool gaveUp = false;
    std::optional<std::uint16_t> wrongIdentity;
    std::uint16_t wrongVersion = 0;      // the version register of that reply
    qint64 firstAcceptedNs = 0;          // when the first and the last sample came, on the run's
    qint64 lastAcceptedNs = 0;           // clock
    std::optional<std::uint8_t> refusal; // the last exception code, until a sample came
    double seconds = 0;

    // Samples per second over the intervals between accepted samples (n samples span n-1
    // intervals); nothing before the second sample.
    std::optional<double> rate() const {
        if (accepted < 2 || lastAcceptedNs <= firstAcceptedNs)
            return std::nullopt;
        return (accepted - 1) / (static_cast<double>(lastAcceptedNs - firstAcceptedNs) / 1e9);
    }
};

// Polls through rtu, which keeps what the replies taught it (whether the line echoes), and
// through wait, which keeps how long this module takes to answer: pass the same one to
// whatever talks to the module next (ReplyWait, pollReplyWait()). The next request goes
// out as soon as a reply is accepted, or one interval after the previous request when that
// is later.
void runPoll(ModbusRtu& rtu, PollRun& run, ReplyWait* wait = nullptr);

} // namespace k3vm5td::station
