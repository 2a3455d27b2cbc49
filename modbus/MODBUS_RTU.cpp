#include "modbus/MODBUS_RTU.h"

#include "modbus/modulemap.h"
#include "modbus/replyscan.h"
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

Frame8 buildRequest(std::uint8_t function, std::int32_t field1, std::int32_t field2,
                    std::uint8_t slave) {
    Frame8 f{};
    f[0] = slave;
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
    const Frame8 f = buildRequest(function, firstRegister, count, SlaveAddress);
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

bool frameCrcHolds(const std::uint8_t* frame, int length) {
    const std::uint16_t crc = ModbusCrc16(frame, static_cast<std::uint16_t>(length - 2));
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

int findExceptionReply(const std::uint8_t* data, int end, std::uint8_t function,
                       std::uint8_t slave) {
    const auto refused = static_cast<std::uint8_t>(function | kExceptionFlag);
    for (int at = end - kExceptionReplyLength; at >= 0; --at)
        if (data[at] == slave && data[at + 1] == refused &&
            frameCrcHolds(data + at, kExceptionReplyLength))
            return at;
    return -1;
}

ReplyScan ModbusRtu::scanReply() const {
    return scanReadReply(m_port.received(), m_readRequest, ExpectedDataBytes);
}

void ModbusRtu::DecodeReadReply() {
    const auto in = m_port.received();
    const ReplyScan scan = scanReply();
    ReplyValid = scan.kind == ReplyScan::Kind::Registers || scan.kind == ReplyScan::Kind::Foreign;
    if (!ReplyValid)
        return;
    const int registers = std::min<int>(ExpectedDataBytes / 2, module::kRegisters);
    for (int i = 0; i < registers; ++i) {
        const auto at = static_cast<std::size_t>(scan.start + 3 + 2 * i);
        ReplyRegisters[static_cast<size_t>(i)] =
            static_cast<std::uint16_t>(in[at] * 256 + in[at + 1]);
    }
    // Anywhere in front, not only right in front: a stray byte may sit between the copy and
    // the reply. Erring towards "echoes" only makes writes harder to confirm.
    if (scan.copyBefore)
        LineEchoes = true;
}

std::optional<std::uint8_t> ModbusRtu::readRefusal() const {
    const ReplyScan scan = scanReply();
    if (scan.kind != ReplyScan::Kind::Exception)
        return std::nullopt;
    return scan.exceptionCode;
}

void ModbusRtu::sleep(std::chrono::milliseconds ms) {
    if (m_sleep)
        m_sleep(ms);
    else
        std::this_thread::sleep_for(ms);
}

bool ModbusRtu::echoConfirms(const Frame8& request, bool lineEchoes) {
    const auto in = m_port.received();
    const int n = static_cast<int>(in.size());
    const int size = static_cast<int>(request.size());
    const std::uint8_t* b = in.data();
    for (int at = 0; at + size <= n; ++at) {
        if (!std::equal(request.begin(), request.end(), b + at))
            continue;
        // A copy before this one: the line hands requests back (its copy may be garbled).
        const bool copyBefore = holdsRequestCopy(b, at, request);
        if (copyBefore)
            LineEchoes = true;
        if (!lineEchoes || copyBefore)
            return true;
    }
    return false;
}

std::optional<std::uint8_t> ModbusRtu::writeRefusal(const Frame8& request) const {
    const auto in = m_port.received();
    const int at =
        findExceptionReply(in.data(), static_cast<int>(in.size()), request[1], SlaveAddress);
    if (at < 0)
        return std::nullopt;
    return in[static_cast<std::size_t>(at + 2)];
}

WriteResult ModbusRtu::writeRegisterOnce(std::int32_t reg, std::uint16_t value,
                                         std::uint8_t function) {
    const Frame8 f = buildRequest(function, reg, value, SlaveAddress);
    WriteResult result;
    result.attempts = 1;
    // Whatever is already there, in the system's queue or in ReceiveBuffer, belongs to an
    // earlier exchange (the tail of a poll reply, an earlier echo) and must not be taken
    // for the start of this echo.
    m_port.PurgeBuffers(true, false);
    m_port.discardInput();
    const bool sent = m_port.SendBytes(f.data(), static_cast<std::int32_t>(f.size())) ==
                      static_cast<std::int32_t>(f.size());
    if (!sent) {
        result.end = WriteEnd::NotSent;
        return result;
    }
    // Decided once per attempt: a copy learnt during this wait does not change its rule.
    const bool lineEchoes = LineEchoes;
    // With a learned wait (the command-line tool) a refusal or a complete wrong echo is the
    // end of this attempt: nothing better follows for this request.
    const bool learned = static_cast<bool>(LearnedEchoWait);
    bool wrong = false;
    const auto answered = [&] {
        if (echoConfirms(f, lineEchoes))
            return true;
        if ((StopOnRefusal || learned) && writeRefusal(f))
            return true;
        wrong = learned && wrongWriteEcho(m_port.received(), f, lineEchoes);
        return wrong;
    };
    if (m_port.reactsOnArrival()) {
        // The same 50 ms unless the module taught a wait, but the echo is looked at the
        // moment its bytes arrive.
        using Clock = std::chrono::steady_clock;
        const auto deadline =
            Clock::now() + (learned ? LearnedEchoWait() : kEchoPolls * kEchoPollInterval);
        while (!answered() && !m_port.lineLost()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            m_port.WaitForInput(left);
        }
    } else {
        for (int i = 0; i < kEchoPolls && !answered() && !m_port.lineLost(); ++i) {
            sleep(kEchoPollInterval);
            m_port.PollInput();
        }
    }
    if (echoConfirms(f, lineEchoes)) {
        result.end = WriteEnd::Confirmed;
        return result;
    }
    if (const std::optional<std::uint8_t> code = writeRefusal(f)) {
        result.end = WriteEnd::Refused;
        result.exceptionCode = *code;
    } else {
        result.end = wrong ? WriteEnd::WrongEcho : WriteEnd::Silence;
    }
    return result;
}

WriteResult ModbusRtu::writeRegister(std::int32_t reg, std::uint16_t value) {
    WriteResult result;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        const int before = result.attempts;
        result = writeRegisterOnce(reg, value, kWriteSingleRegister);
        result.attempts += before;
        if (result.confirmed())
            return result;
        // A vanished line answers no attempt; a refusal is the module's answer.
        if (m_port.lineLost() || (StopOnRefusal && result.end == WriteEnd::Refused))
            return result;
        sleep(kWriteRetryPause);
    }
    return result;
}

} // namespace k3vm5td
