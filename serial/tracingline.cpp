/*
 * Logs traffic on a serial line to a trace file for inspection. TracingLine wraps another
 * SerialLine, passes every call through, and reports to a TraceSink that one or more lines may
 * share. Bytes sent become one TX line per write. Received bytes are collected into a single RX
 * line, which is written when a write comes, on close or destruction, or after a quiet gap. Open,
 * close, DTR and RTS appear as "--" note lines.
 */
#include "serial/tracingline.h"

#include "serial/hextext.h"

namespace k3vm5td {

// Returns nullptr when the path is empty or the file cannot be created; the clock starts once the
// file is open, so time stamps count microseconds from then.
std::shared_ptr<TraceSink> TraceSink::open(const QString& path) {
    std::shared_ptr<TraceSink> sink(new TraceSink);
    sink->m_file.setFileName(path);
    if (path.isEmpty() ||
        !sink->m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return nullptr;
    sink->m_clock.start();
    return sink;
}

// Each byte becomes a blank and two hex digits, high half first, so bytes 0x12 0x30 end the line
// with " 12 30".
void TraceSink::frame(const std::string& name, long long micros, const char* direction,
                      const std::uint8_t* data, std::size_t n) {
    QByteArray line = QByteArray::number(micros) + ' ' + QByteArray::fromStdString(name) + ' ';
    line += direction;
    line.reserve(line.size() + static_cast<qsizetype>(3 * n) + 1);
    for (std::size_t i = 0; i < n; ++i) {
        line += ' ';
        line += hexDigitChar(data[i] >> 4u);
        line += hexDigitChar(data[i]);
    }
    writeLine(line);
}

void TraceSink::note(const std::string& name, const std::string& text) {
    const QByteArray line =
        QByteArray::number(micros()) + ' ' + QByteArray::fromStdString(name) + ' ';
    writeLine(line + "-- " + QByteArray::fromStdString(text));
}

void TraceSink::writeLine(const QByteArray& line) {
    // Unbuffered: a trace must hold everything up to a crash or a pulled plug.
    const std::lock_guard<std::mutex> lock(m_writing);
    m_file.write(line + '\n');
}

TracingLine::TracingLine(std::unique_ptr<SerialLine> inner, std::shared_ptr<TraceSink> sink,
                         std::string name)
    : m_inner(std::move(inner)), m_sink(std::move(sink)), m_name(std::move(name)) {
    // The source is one field of the line: never empty, never split by a blank.
    if (m_name.empty())
        m_name = "line";
    for (char& c : m_name)
        if (c == ' ' || c == '\t')
            c = '_';
}

TracingLine::~TracingLine() {
    // Received bytes not yet written would otherwise be missing from the trace.
    flushReceived();
}

LineError TracingLine::open(const std::string& device) {
    const LineError e = m_inner->open(device);
    m_sink->note(m_name, "open " + device + (e == LineError::None ? "" : " failed"));
    return e;
}

void TracingLine::close() {
    flushReceived();
    m_inner->close();
    m_sink->note(m_name, "close");
}

// Received bytes are stamped with the first byte's time; an empty or failed read more than
// kFrameGapMicros after the last byte ends the frame.
int TracingLine::read(std::uint8_t* buffer, int max) {
    const int n = m_inner->read(buffer, max);
    const long long now = m_sink->micros();
    if (n > 0) {
        if (m_received.empty())
            m_receivedAt = now;
        m_received.insert(m_received.end(), buffer, buffer + n);
        m_lastReceivedAt = now;
    } else if (now - m_lastReceivedAt > kFrameGapMicros) {
        flushReceived();
    }
    return n;
}

int TracingLine::write(const std::uint8_t* data, int count, int timeoutMs) {
    // Flushing first keeps the pending reply ahead of this TX; only bytes actually written are
    // logged, stamped before the write.
    flushReceived();
    const long long at = m_sink->micros();
    const int n = m_inner->write(data, count, timeoutMs);
    if (n > 0)
        m_sink->frame(m_name, at, "TX", data, static_cast<std::size_t>(n));
    return n;
}

void TracingLine::setDtr(bool on) {
    m_inner->setDtr(on);
    m_sink->note(m_name, on ? "DTR on" : "DTR off");
}

void TracingLine::setRts(bool on) {
    m_inner->setRts(on);
    m_sink->note(m_name, on ? "RTS on" : "RTS off");
}

void TracingLine::flushReceived() {
    if (m_received.empty())
        return;
    m_sink->frame(m_name, m_receivedAt, "RX", m_received.data(), m_received.size());
    m_received.clear();
}

std::unique_ptr<SerialLine> traced(std::unique_ptr<SerialLine> line,
                                   const std::shared_ptr<TraceSink>& sink, std::string name) {
    // Without a sink the line is returned unwrapped.
    if (!sink)
        return line;
    return std::make_unique<TracingLine>(std::move(line), sink, std::move(name));
}

} // namespace k3vm5td
