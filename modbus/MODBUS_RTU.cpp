#include "modbus/MODBUS_RTU.h"

#include "serial/VKR_ComDrv.h"

#include <algorithm>
#include <thread>

namespace k3vm5td {

std::uint16_t ModbusCrc16(const std::uint8_t* data, std::uint16_t count) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint16_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

Frame8 buildRequest(std::uint8_t function, std::int32_t field1, std::int32_t field2) {
    Frame8 f{};
    f[0] = kSlaveAddress;
    f[1] = function;
    f[2] = static_cast<std::uint8_t>(field1 / 256);
    f[3] = static_cast<std::uint8_t>(field1 % 256);
    f[4] = static_cast<std::uint8_t>(field2 / 256);
    f[5] = static_cast<std::uint8_t>(field2 % 256);
    const std::uint16_t crc = ModbusCrc16(f.data(), 6);
    f[6] = static_cast<std::uint8_t>(crc & 0xFF);
    f[7] = static_cast<std::uint8_t>(crc >> 8);
    return f;
}

bool ModbusRtu::SendReadRequest(std::int32_t firstRegister, std::int32_t count,
                                std::uint8_t function) {
    const Frame8 f = buildRequest(function, firstRegister, count);
    const bool sent = m_port.SendBytes(f.data(), static_cast<std::int32_t>(f.size())) ==
                      static_cast<std::int32_t>(f.size());
    // Discarded after sending: input reaches ReceiveBuffer only through PollInput on this
    // thread, so nothing of the reply can be lost in between.
    m_port.discardInput();
    m_readRequest = f;
    // Kept to 16 bits, computed unsigned so that no count can overflow.
    ExpectedDataBytes = static_cast<std::uint16_t>(static_cast<std::uint32_t>(count) * 2u);
    return sent;
}

namespace {

// Whether request occurs in data[0, end).
bool containsFrame(const std::uint8_t* data, int end, const Frame8& request) {
    const int size = static_cast<int>(request.size());
    for (int at = 0; at + size <= end; ++at)
        if (std::equal(request.begin(), request.end(), data + at))
            return true;
    return false;
}

} // namespace

void ModbusRtu::DecodeReadReply() {
    const int n = std::min<int>(m_port.ReceiveCount, kReceiveBufferSize);
    const int registers = std::min<int>(ExpectedDataBytes / 2, kMaxReadRegisters);
    const int length = ExpectedDataBytes + 5;
    // Callers only decode once the full reply length is in; anything shorter than the
    // bytes we would read cannot be a reply.
    if (n < length || length < 5 + 2 * registers) {
        ReplyValid = false;
        return;
    }
    const auto& b = m_port.ReceiveBuffer;
    const int start = n - length;
    const std::uint8_t* reply = b.data() + start;
    const std::uint16_t crc = ModbusCrc16(reply, static_cast<std::uint16_t>(length - 2));
    if (reply[0] != kSlaveAddress || reply[1] != m_readRequest[1] ||
        reply[2] != ExpectedDataBytes || reply[length - 2] != (crc & 0xFF) ||
        reply[length - 1] != (crc >> 8)) {
        ReplyValid = false;
        return;
    }
    for (int i = 0; i < registers; ++i)
        ReplyRegisters[static_cast<size_t>(i)] =
            static_cast<std::uint16_t>(reply[3 + 2 * i] * 256 + reply[4 + 2 * i]);
    ReplyValid = true;
    // Anywhere in front, not only right in front: a stray byte may sit between the copy and
    // the reply. Erring towards "echoes" only makes writes harder to confirm.
    LineEchoes = containsFrame(b.data(), start, m_readRequest);
}

void ModbusRtu::sleep(std::chrono::milliseconds ms) {
    if (m_sleep)
        m_sleep(ms);
    else
        std::this_thread::sleep_for(ms);
}

bool ModbusRtu::echoConfirms(const Frame8& request, bool lineEchoes) const {
    const int n = std::min<int>(m_port.ReceiveCount, kReceiveBufferSize);
    const int size = static_cast<int>(request.size());
    if (n < size)
        return false;
    const std::uint8_t* last = m_port.ReceiveBuffer.data() + (n - size);
    if (!std::equal(request.begin(), request.end(), last))
        return false;
    return !lineEchoes || containsFrame(m_port.ReceiveBuffer.data(), n - size, request);
}

bool ModbusRtu::WriteRegisterOnce(std::int32_t reg, std::uint16_t value, std::uint8_t function) {
    const Frame8 f = buildRequest(function, reg, value);
    // Whatever is already there, in the system's queue or in ReceiveBuffer, belongs to an
    // earlier exchange (the tail of a poll reply, an earlier echo) and must not be taken
    // for the start of this echo.
    m_port.PurgeBuffers(true, false);
    m_port.discardInput();
    const bool sent = m_port.SendBytes(f.data(), static_cast<std::int32_t>(f.size())) ==
                      static_cast<std::int32_t>(f.size());
    if (onWriteAttempt)
        onWriteAttempt(f);
    if (!sent)
        return false;
    const bool lineEchoes = LineEchoes;
    if (m_port.reactsOnArrival()) {
        // The same 50 ms, but the echo is looked at the moment its bytes arrive.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + kEchoPolls * kEchoPollInterval;
        while (!echoConfirms(f, lineEchoes)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            m_port.WaitForInput(left);
        }
        return echoConfirms(f, lineEchoes);
    }
    for (int i = 0; i < kEchoPolls && !echoConfirms(f, lineEchoes); ++i) {
        sleep(kEchoPollInterval);
        m_port.PollInput();
    }
    return echoConfirms(f, lineEchoes);
}

bool ModbusRtu::WriteRegister(std::int32_t reg, std::uint16_t value) {
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (WriteRegisterOnce(reg, value, kWriteSingleRegister))
            return true;
        sleep(kWriteRetryPause);
    }
    return false;
}

} // namespace k3vm5td
