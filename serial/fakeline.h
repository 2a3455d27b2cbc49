#pragma once

// A recording stand-in for the serial line, for unit tests of the driver's rules and of
// the protocol code above it. Tests feed input, shape the answers and read the log.

#include "serial/serialline.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace k3vm5td {

class FakeLine final : public SerialLine {
public:
    // --- what the test sets ---
    LineError openResult = LineError::None;
    int writeLimit = -1;       // most bytes one write takes; -1 = all
    bool writeFails = false;   // writes return -1
    int outputQueuedValue = 0; // what outputQueued() reports
    int readChunk = -1;        // most bytes one read returns; -1 = all asked for
    bool readFails = false;    // reads return -1
    bool lostFlag = false;     // lost() answer
    // Called after every write with the bytes written; may push a reply with feed().
    std::function<void(const std::vector<std::uint8_t>&)> onWrite;

    void feed(const std::vector<std::uint8_t>& bytes) {
        input.insert(input.end(), bytes.begin(), bytes.end());
    }

    // --- what the test reads ---
    struct Call {
        std::string what; // "open", "close", "configure", "write", "dtr", "rts", "purge"
        std::string device;
        LineSettings settings;
        std::vector<std::uint8_t> bytes;
        bool on = false;
        bool input = false;
        bool output = false;
    };
    std::vector<Call> calls;
    std::vector<std::vector<std::uint8_t>> writes; // every write, as the line took it
    std::deque<std::uint8_t> input;
    bool dtr = false;
    bool rts = false;
    bool open_ = false;

    std::vector<std::uint8_t> allWritten() const;
    int count(const std::string& what) const;

    // --- SerialLine ---
    LineError open(const std::string& device) override;
    void close() override;
    bool isOpen() const override { return open_; }
    void configure(const LineSettings& settings) override;
    int read(std::uint8_t* buffer, int max) override;
    // Never blocks: the fake's input only grows when the test feeds it.
    int waitReadable(int) override { return input.empty() && !readFails ? 0 : 1; }
    int inputQueued() override { return static_cast<int>(input.size()); }
    int outputQueued() override { return outputQueuedValue; }
    int write(const std::uint8_t* data, int count, int timeoutMs) override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void purge(bool input, bool output) override;
    bool lost() const override { return lostFlag; }
};

} // namespace k3vm5td
