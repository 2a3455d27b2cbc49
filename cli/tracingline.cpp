/*
 * Passes every call through to the inner line and logs it to a shared trace file, with times in
 * microseconds from m_clock. read gathers received bytes in m_received and stamps them with the
 * time of the first one. flushReceived turns the gathered bytes into a single RX line and is
 * called on an empty read after a quiet gap, before each write, on close and on destruction.
 * Writes become TX lines, and open, close, DTR and RTS become "--" note lines.
 */
#include "tracingline.h"

namespace k3vm5td::cli {

TracingLine::TracingLine(std::unique_ptr<SerialLine> inner, std::shared_ptr<std::FILE> file,
                         std::string name, QElapsedTimer clock)
    : m_inner(std::move(inner)), m_file(std::move(file)), m_name(std::move(name)), m_clock(clock) {}

TracingLine::~TracingLine() {
    // Bytes still gathered when the line goes away would otherwise never reach the file.
    flushReceived();
}

LineError TracingLine::open(const std::string& device) {
    const LineError e = m_inner->open(device);
    note("open " + device + (e == LineError::None ? "" : " failed"));
    return e;
}

void TracingLine::close() {
    // Flushing first keeps the last RX line ahead of the "close" note in the file.
    flushReceived();
    m_inner->close();
    note("close");
}

int TracingLine::read(std::uint8_t* buffer, int max) {
    const int n = m_inner->read(buffer, max);
    // The time is taken on every poll, so an empty poll can measure how long the line has been
    // quiet.
    const long long now = m_clock.nsecsElapsed() / 1000;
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
    // A reply is logged before the next request, so the file keeps the order of the exchange.
    flushReceived();
    // The stamp is taken before the inner write, so a TX line carries the time the write began.
    const long long at = m_clock.nsecsElapsed() / 1000;
    const int n = m_inner->write(data, count, timeoutMs);
    if (n > 0)
        line(at, "TX", data, static_cast<std::size_t>(n));
    return n;
}

void TracingLine::setDtr(bool on) {
    m_inner->setDtr(on);
    note(on ? "DTR on" : "DTR off");
}

void TracingLine::setRts(bool on) {
    m_inner->setRts(on);
    note(on ? "RTS on" : "RTS off");
}

void TracingLine::flushReceived() {
    if (m_received.empty())
        return;
    line(m_receivedAt, "RX", m_received.data(), m_received.size());
    m_received.clear();
}

void TracingLine::line(long long micros, const char* direction, const std::uint8_t* data,
                       std::size_t n) {
    if (!m_file)
        return;
    std::fprintf(m_file.get(), "%lld %s%s%s", micros, m_name.c_str(), m_name.empty() ? "" : " ",
                 direction);
    for (std::size_t i = 0; i < n; ++i)
        std::fprintf(m_file.get(), " %02X", data[i]);
    std::fputc('\n', m_file.get());
    // Each line is flushed at once, so the file is current whenever it is read, even when several
    // lines share it.
    std::fflush(m_file.get());
}

void TracingLine::note(const std::string& text) {
    if (!m_file)
        return;
    std::fprintf(m_file.get(), "%lld %s%s-- %s\n", m_clock.nsecsElapsed() / 1000, m_name.c_str(),
                 m_name.empty() ? "" : " ", text.c_str());
    std::fflush(m_file.get());
}

} // namespace k3vm5td::cli
