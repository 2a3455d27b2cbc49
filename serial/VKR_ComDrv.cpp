#include "serial/VKR_ComDrv.h"

#include "serial/portmap.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

namespace k3vm5td {

TVKRCommDriver::TVKRCommDriver(QObject* parent, std::unique_ptr<SerialLine> line)
    : QObject(parent), m_line(std::move(line)), m_readBuffer(new std::uint8_t[m_inBufSize]),
      m_resolver(portDevice) {
    m_pollTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pollTimer, &QTimer::timeout, this, &TVKRCommDriver::PollInput);
}

TVKRCommDriver::~TVKRCommDriver() {
    ClosePort();
}

std::uint32_t TVKRCommDriver::tickCount() const {
    if (m_ticks)
        return m_ticks();
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return static_cast<std::uint32_t>(clock.elapsed());
}

bool TVKRCommDriver::IsPortOpen() const {
    return m_handleValid && m_line->isOpen();
}

void TVKRCommDriver::setComPort(TComPortNumber port) {
    if (IsPortOpen())
        return; // the open port stays; the property keeps its value
    m_port = port;
}

void TVKRCommDriver::setComPortSpeed(TComPortBaudRate v) {
    m_speed = v;
    ApplyLineSettings();
}
void TVKRCommDriver::setComPortDataBits(TComPortDataBits v) {
    m_dataBits = v;
    ApplyLineSettings();
}
void TVKRCommDriver::setComPortStopBits(TComPortStopBits v) {
    m_stopBits = v;
    ApplyLineSettings();
}
void TVKRCommDriver::setComPortParity(TComPortParity v) {
    m_parity = v;
    ApplyLineSettings();
}
void TVKRCommDriver::setComPortHwHandshaking(TComPortHwHandshaking v) {
    m_hw = v;
    ApplyLineSettings();
}
void TVKRCommDriver::setComPortSwHandshaking(TComPortSwHandshaking v) {
    m_sw = v;
    ApplyLineSettings();
}

void TVKRCommDriver::setComPortInBufSize(std::uint16_t v) {
    // One read lands in ReceiveBuffer in one piece, so it can never be larger.
    if (IsPortOpen() || v == 0 || v > kReceiveBufferSize)
        return;
    m_readBuffer.reset(new std::uint8_t[v]);
    m_inBufSize = v;
}

void TVKRCommDriver::setComPortOutBufSize(std::uint16_t v) {
    if (!IsPortOpen())
        return;
    m_outBufSize = v;
}

void TVKRCommDriver::setComPortPollingDelay(std::uint16_t ms) {
    if (ms == m_pollingDelay)
        return;
    const bool open = IsPortOpen();
    if (open)
        m_pollTimer.stop();
    m_pollingDelay = ms;
    if (open)
        m_pollTimer.start(m_pollingDelay);
}

bool TVKRCommDriver::OpenPort() {
    if (IsPortOpen())
        return true;
    m_lastDevice = m_fixedDevice ? *m_fixedDevice : resolveDevice(static_cast<int>(m_port));
    m_lastOpenError = m_lastDevice.empty() ? LineError::Missing : m_line->open(m_lastDevice);
    m_handleValid = m_lastOpenError == LineError::None;
    if (!IsPortOpen()) {
        m_handleValid = false;
        return false;
    }
    ApplyLineSettings();
    startInputWatch();
    return true;
}

void TVKRCommDriver::ClosePort() {
    if (!IsPortOpen()) {
        m_handleValid = false;
        return;
    }
    stopInputWatch();
    m_line->close();
    m_handleValid = false;
}

void TVKRCommDriver::setReactOnArrival(bool on) {
    if (!IsPortOpen())
        m_reactOnArrival = on;
}

void TVKRCommDriver::startInputWatch() {
    const int fd = m_line->readHandle();
    if (!m_reactOnArrival) {
        // Reads never wait: the backend returns what has arrived at once.
        m_pollTimer.start(m_pollingDelay);
    } else if (fd >= 0) {
        m_notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &TVKRCommDriver::PollInput);
    } else {
        m_pollTimer.start(1);
    }
}

void TVKRCommDriver::stopInputWatch() {
    m_pollTimer.stop();
    if (m_notifier) {
        // The port may close from a slot that the watch itself called (an exchange that
        // ends on its last answer): the watch goes quiet now and away later.
        m_notifier->setEnabled(false);
        m_notifier->disconnect(this);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
}

bool TVKRCommDriver::WaitForInput(std::chrono::milliseconds timeout) {
    if (!IsPortOpen())
        return false;
    const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        timeout.count(), 0, std::numeric_limits<int>::max()));
    // A line that is gone answers no wait: it ends at once, and lineLost() says why.
    if (m_line->lost() || m_line->waitReadable(ms) <= 0)
        return false;
    return takeInput() > 0;
}

bool TVKRCommDriver::PauseUnlessLost(std::chrono::milliseconds time) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + time;
    while (IsPortOpen() && !lineLost()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return true;
        WaitForInput(left);
    }
    return false;
}

void TVKRCommDriver::ApplyLineSettings() {
    if (!IsPortOpen())
        return;
    LineSettings s;
    s.baudRate = kBaudRates[std::min<std::size_t>(m_speed, kBaudRates.size() - 1)];
    s.byteSize = static_cast<std::uint8_t>(5 + m_dataBits);
    s.parity = m_parity;
    s.stopBits = m_stopBits;
    s.ctsFlow = m_hw == hhRTSCTS;
    s.xonXoff = m_sw == shXONXOFF;
    s.dtrOn = m_dtrOnOpen;
    s.inQueue = m_inBufSize;
    s.outQueue = m_outBufSize;
    m_line->configure(s);
    PurgeBuffers(true, true);
}

void TVKRCommDriver::PurgeBuffers(bool input, bool output) {
    if (!IsPortOpen())
        return;
    m_line->purge(input, output);
}

std::uint16_t TVKRCommDriver::FreeOutputSpace() {
    if (!IsPortOpen())
        return 65535;
    // A status that cannot be read counts as an empty queue.
    const int queued = std::max(0, m_line->outputQueued());
    return static_cast<std::uint16_t>(m_outBufSize - queued);
}

std::int32_t TVKRCommDriver::SendBytes(const std::uint8_t* data, std::int32_t count) {
    if (!IsPortOpen() || count <= 0 || data == nullptr)
        return 0;
    std::uint32_t t = tickCount();
    std::int32_t sent = 0;
    std::int32_t remaining = count;
    while (remaining > 0) {
        if (FreeOutputSpace() != 0) {
            const int w = m_line->write(data + sent, remaining, m_outputTimeout);
            if (w > 0) {
                sent += w;
                remaining -= w;
                t = tickCount();
                continue;
            }
            // A failed write (the port is gone) ends the send at once rather than
            // retrying it until the time-out; a write that took nothing counts as no
            // progress under the time-out rule, so the loop always ends.
            if (w < 0 || m_line->lost())
                return -sent;
        }
        if (static_cast<std::uint32_t>(tickCount() - t) > m_outputTimeout)
            return -sent;
        if (!m_ticks)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sent;
}

void TVKRCommDriver::SetDtrLine(bool on) {
    if (IsPortOpen())
        m_line->setDtr(on);
}

void TVKRCommDriver::SetRtsLine(bool on) {
    if (IsPortOpen())
        m_line->setRts(on);
}

void TVKRCommDriver::PollInput() {
    takeInput();
}

int TVKRCommDriver::takeInput() {
    if (!IsPortOpen())
        return 0;
    const int n = m_line->read(m_readBuffer.get(), m_inBufSize);
    if (n < 0 && m_notifier && m_notifier->isEnabled()) {
        // A descriptor that has failed stays readable; watching it on would spin. A line
        // that is gone is watched no more, and whoever waits for input learns of it now and
        // from lineLost(). A failure that leaves the line in place (an overrun, say) must
        // not end the input: it is read on by the 1 ms poll instead of the watch.
        m_notifier->setEnabled(false);
        if (!m_line->lost())
            m_pollTimer.start(1);
        emit InputArrived();
        return 0;
    }
    if (n <= 0)
        return 0;
    if (m_notifier && !m_notifier->isEnabled() && m_pollTimer.isActive()) {
        m_pollTimer.stop(); // the line reads again: back to the watch
        m_notifier->setEnabled(true);
    }
    const int got = std::min<int>(n, m_inBufSize); // never trust a backend past its buffer
    if (ReceiveCount + got > kReceiveLimit)
        ReceiveCount = 0;
    std::memcpy(ReceiveBuffer.data() + ReceiveCount, m_readBuffer.get(),
                static_cast<std::size_t>(got));
    ReceiveCount = static_cast<std::uint16_t>(ReceiveCount + got);
    if (OnReceiveData)
        OnReceiveData(this, m_readBuffer.get(), got);
    emit InputArrived();
    return got;
}

} // namespace k3vm5td
