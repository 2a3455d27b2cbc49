#include "MODBUS_RTU.h"

#include "VKR_ComDrv.h"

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

void ModbusRtu::SendReadRequest(std::int32_t firstRegister, std::int32_t count,
                                std::uint8_t function) {
    const Frame8 f = buildRequest(function, firstRegister, count);
    m_port.SendBytes(f.data(), static_cast<std::int32_t>(f.size()));
    // Discarded after sending: input reaches ReceiveBuffer only through PollInput on this
    // thread, so nothing of the reply can be lost in between.
    m_port.ReceiveCount = 0;
    // Kept to 16 bits, computed unsigned so that no count can overflow.
    ExpectedDataBytes = static_cast<std::uint16_t>(static_cast<std::uint32_t>(count) * 2u);
}

void ModbusRtu::DecodeReadReply() {
    const int n = std::min<int>(m_port.ReceiveCount, kReceiveBufferSize);
    const int registers = std::min<int>(ExpectedDataBytes / 2, kMaxReadRegisters);
    // Callers only decode once the full reply length is in; anything shorter than the
    // bytes we would read cannot be a reply.
    if (n < 2 || n < 5 + 2 * registers) {
        ReplyValid = false;
        return;
    }
    const auto& b = m_port.ReceiveBuffer;
    const std::uint16_t crc = ModbusCrc16(b.data(), static_cast<std::uint16_t>(n - 2));
    if (b[static_cast<size_t>(n - 2)] != (crc & 0xFF) ||
        b[static_cast<size_t>(n - 1)] != (crc >> 8)) {
        ReplyValid = false;
        return;
    }
    for (int i = 0; i < registers; ++i)
        ReplyRegisters[static_cast<size_t>(i)] = static_cast<std::uint16_t>(
            b[static_cast<size_t>(3 + 2 * i)] * 256 + b[static_cast<size_t>(4 + 2 * i)]);
    ReplyValid = true;
}

void ModbusRtu::sleep(std::chrono::milliseconds ms) {
    if (m_sleep)
        m_sleep(ms);
    else
        std::this_thread::sleep_for(ms);
}

bool ModbusRtu::WriteRegisterOnce(std::int32_t reg, std::uint16_t value, std::uint8_t function) {
    const Frame8 f = buildRequest(function, reg, value);
    m_port.SendBytes(f.data(), static_cast<std::int32_t>(f.size()));
    if (onWriteAttempt)
        onWriteAttempt(f);
    m_port.ReceiveCount = 0;
    for (int i = 0; i < kEchoPolls && m_port.ReceiveCount < kEchoLength; ++i) {
        sleep(kEchoPollInterval);
        m_port.PollInput();
    }
    if (m_port.ReceiveCount == 0)
        return false;
    // Only bytes of this attempt count: a reply too short to hold the compared positions
    // fails, rather than being compared against what an earlier echo left in the buffer.
    if (m_port.ReceiveCount < kComparedEchoBytes)
        return false;
    const auto& r = m_port.ReceiveBuffer;
    // Function, register high/low and the value's high byte; the address, the value's low
    // byte and the CRC are not compared.
    return r[1] == f[1] && r[2] == f[2] && r[3] == f[3] && r[4] == f[4];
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
