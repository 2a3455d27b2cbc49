/*
 * Implements the recording fake line. Each operation except read and a failing write appends a
 * Call to calls. A write also keeps its bytes in writes and hands them to onWrite, so a test can
 * script a reply. Reads drain input from the front, and the fields the test sets shape every
 * result.
 */
#include "serial/fakeline.h"

#include <algorithm>

namespace k3vm5td {

std::vector<std::uint8_t> FakeLine::allWritten() const {
    std::vector<std::uint8_t> all;
    for (const auto& w : writes)
        all.insert(all.end(), w.begin(), w.end());
    return all;
}

int FakeLine::count(const std::string& what) const {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.what == what; }));
}

LineError FakeLine::open(const std::string& device) {
    Call c{"open", device, {}, {}, false, false, false};
    calls.push_back(c);
    // The line counts as open only when the scripted result is success, so a failed open leaves it
    // closed.
    open_ = openResult == LineError::None;
    return openResult;
}

void FakeLine::close() {
    calls.push_back({"close", {}, {}, {}, false, false, false});
    open_ = false;
}

void FakeLine::configure(const LineSettings& settings) {
    calls.push_back({"configure", {}, settings, {}, false, false, false});
    dtr = settings.dtrOn;
    // Without CTS flow, RTS is dropped; with it, rts keeps its last value.
    if (!settings.ctsFlow)
        rts = false;
}

int FakeLine::read(std::uint8_t* buffer, int max) {
    if (readFails)
        return -1;
    int n = std::min<int>(max, static_cast<int>(input.size()));
    // Example: with 5 bytes queued, a max of 8 and readChunk 2, the read returns 2 and leaves 3
    // queued.
    if (readChunk >= 0)
        n = std::min(n, readChunk);
    for (int i = 0; i < n; ++i) {
        buffer[i] = input.front();
        input.pop_front();
    }
    return n;
}

int FakeLine::write(const std::uint8_t* data, int count, int /*timeoutMs*/) {
    if (writeFails)
        return -1;
    int n = writeLimit >= 0 ? std::min(count, writeLimit) : count;
    std::vector<std::uint8_t> bytes(data, data + n);
    calls.push_back({"write", {}, {}, bytes, false, false, false});
    writes.push_back(bytes);
    if (onWrite)
        onWrite(bytes);
    return n;
}

void FakeLine::setDtr(bool on) {
    calls.push_back({"dtr", {}, {}, {}, on, false, false});
    dtr = on;
}

void FakeLine::setRts(bool on) {
    calls.push_back({"rts", {}, {}, {}, on, false, false});
    rts = on;
}

void FakeLine::purge(bool in, bool out) {
    calls.push_back({"purge", {}, {}, {}, false, in, out});
    if (in)
        input.clear();
}

} // namespace k3vm5td
