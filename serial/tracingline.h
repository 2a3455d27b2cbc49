#pragma once

// A trace of everything that crosses the serial lines: one frame per line of the trace
// file, with four fields: the time in microseconds since the trace began, the source (the
// line's name: a window of the program, or the port of the command-line tool), the
// direction, and the bytes.
//
//     1234 main TX 01 03 00 00 00 64 44 21
//     5678 main RX 01 03 C8 ...
//     9012 /dev/ttyUSB0 -- open /dev/ttyUSB0
//
// The source is always there, whether one line writes into the trace or several, and it
// is one word (blanks in a name become '_'), so that a reader splits every line alike. The
// command-line tool and the program write the same format, so one reader takes both.
//
// Received bytes are gathered until the line has been quiet for kFrameGapMicros or the
// next write goes out, so a reply that arrives over several polls, with empty polls
// between its bytes on a busy machine, still stands on one line. The time of a line is
// that of its first byte.

#include "serial/serialline.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace k3vm5td {

inline constexpr long long kFrameGapMicros = 20000;

// The trace file of one run, shared by every traced line; its clock starts when it opens.
// Lines on other threads may write to it at the same time.
class TraceSink {
public:
    // Creates (or truncates) the file at path; nullptr when it cannot be written.
    static std::shared_ptr<TraceSink> open(const QString& path);

    long long micros() const { return m_clock.nsecsElapsed() / 1000; }
    void frame(const std::string& name, long long micros, const char* direction,
               const std::uint8_t* data, std::size_t n);
    void note(const std::string& name, const std::string& text);

private:
    TraceSink() = default;
    void writeLine(const QByteArray& line);

    std::mutex m_writing;
    QFile m_file;
    QElapsedTimer m_clock;
};

// A serial line that passes everything through to another one and writes it to a trace.
class TracingLine final : public SerialLine {
public:
    // name is the source field of this line's frames ("line" when empty).
    TracingLine(std::unique_ptr<SerialLine> inner, std::shared_ptr<TraceSink> sink,
                std::string name);
    ~TracingLine() override;

    LineError open(const std::string& device) override;
    void close() override;
    bool isOpen() const override { return m_inner->isOpen(); }
    void configure(const LineSettings& settings) override { m_inner->configure(settings); }
    int read(std::uint8_t* buffer, int max) override;
    int waitReadable(int timeoutMs) override { return m_inner->waitReadable(timeoutMs); }
    int readHandle() const override { return m_inner->readHandle(); }
    int inputQueued() override { return m_inner->inputQueued(); }
    int outputQueued() override { return m_inner->outputQueued(); }
    int write(const std::uint8_t* data, int count, int timeoutMs) override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void purge(bool input, bool output) override { m_inner->purge(input, output); }
    bool lost() const override { return m_inner->lost(); }

private:
    void flushReceived();

    std::unique_ptr<SerialLine> m_inner;
    std::shared_ptr<TraceSink> m_sink;
    std::string m_name;
    std::vector<std::uint8_t> m_received;
    long long m_receivedAt = 0;
    long long m_lastReceivedAt = 0;
};

// line itself when there is no trace, else line wrapped in a TracingLine writing to sink.
std::unique_ptr<SerialLine> traced(std::unique_ptr<SerialLine> line,
                                   const std::shared_ptr<TraceSink>& sink, std::string name);

} // namespace k3vm5td
