#pragma once

// A serial line that passes everything through to another one and writes every byte
// sent and received to a trace file: one frame per line, with the time in microseconds
// since the trace began and the direction.
//
//     1234 TX 01 03 00 00 00 64 44 21
//     5678 RX 01 03 C8 ...
//
// Received bytes are gathered until the line has been quiet for kFrameGapMicros or the
// next write goes out, so a reply that arrives over several polls, with empty polls
// between its bytes on a busy machine, still stands on one line. The time of a line is
// that of its first byte.

#include "serialline.h"

#include <QElapsedTimer>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace k3vm5td::cli {

inline constexpr long long kFrameGapMicros = 20000;

class TracingLine final : public SerialLine {
public:
    // file is shared by several lines when several ports are traced into one file; name
    // tells them apart (empty for a single port).
    TracingLine(std::unique_ptr<SerialLine> inner, std::shared_ptr<std::FILE> file,
                std::string name, QElapsedTimer clock);
    ~TracingLine() override;

    LineError open(const std::string& device) override;
    void close() override;
    bool isOpen() const override { return m_inner->isOpen(); }
    void configure(const LineSettings& settings) override { m_inner->configure(settings); }
    int read(std::uint8_t* buffer, int max) override;
    int inputQueued() override { return m_inner->inputQueued(); }
    int outputQueued() override { return m_inner->outputQueued(); }
    int write(const std::uint8_t* data, int count, int timeoutMs) override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void purge(bool input, bool output) override { m_inner->purge(input, output); }
    bool lost() const override { return m_inner->lost(); }

private:
    void flushReceived();
    void line(long long micros, const char* direction, const std::uint8_t* data, std::size_t n);
    void note(const std::string& text);

    std::unique_ptr<SerialLine> m_inner;
    std::shared_ptr<std::FILE> m_file;
    std::string m_name;
    QElapsedTimer m_clock;
    std::vector<std::uint8_t> m_received;
    long long m_receivedAt = 0;
    long long m_lastReceivedAt = 0;
};

} // namespace k3vm5td::cli
