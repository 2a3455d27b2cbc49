#include "modbus/MODBUS_RTU.h"

#include "modbus/modulemap.h"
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

namespace {

// How many of request's bytes data[0, 8) holds in place.
int bytesInPlace(const std::uint8_t* data, const Frame8& request) {
    int same = 0;
    for (std::size_t i = 0; i < request.size(); ++i)
        same += data[i] == request[i] ? 1 : 0;
    return same;
}

} // namespace

bool isRequestCopy(const std::uint8_t* data, const Frame8& request) {
    return bytesInPlace(data, request) >= kNearCopyBytes;
}

bool holdsRequestCopy(const std::uint8_t* data, int end, const Frame8& request) {
    const int size = static_cast<int>(request.size());
    for (int at = 0; at + size <= end; ++at)
        if (isRequestCopy(data + at, request))
            return true;
    return false;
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

int findReadReply(const std::uint8_t* data, int end, std::uint8_t slave, std::uint8_t function,
                  int dataBytes) {
    const int length = dataBytes + kReadReplyOverhead;
    const int registers = dataBytes / 2;
    // From the latest possible start backwards: the header is compared first, so the CRC
    // is computed only where a reply may begin.
    int found = -1;
    for (int start = end - length; start >= 0; --start) {
        if (data[start] != slave || data[start + 1] != function || data[start + 2] != dataBytes ||
            !frameCrcHolds(data + start, length))
            continue;
        if (found < 0)
            found = start;
        const int identityAt = start + 3 + 2 * module::kIdentity;
        if (registers > module::kIdentity &&
            data[identityAt] * 256 + data[identityAt + 1] == module::kIdentityCode)
            return start;
    }
    return found;
}

void ModbusRtu::DecodeReadReply() {
    const auto in = m_port.received();
    const int n = static_cast<int>(in.size());
    const int registers = std::min<int>(ExpectedDataBytes / 2, module::kRegisters);
    const int length = ExpectedDataBytes + kReadReplyOverhead;
    // Callers only decode once the full reply length is in; anything shorter than the
    // bytes we would read cannot be a reply.
    if (n < length || length < kReadReplyOverhead + 2 * registers) {
        ReplyValid = false;
        return;
    }
    const std::uint8_t* b = in.data();
    const int found = findReadReply(b, n, SlaveAddress, m_readRequest[1], ExpectedDataBytes);
    if (found < 0) {
        ReplyValid = false;
        return;
    }
    for (int i = 0; i < registers; ++i)
        ReplyRegisters[static_cast<size_t>(i)] =
            static_cast<std::uint16_t>(b[found + 3 + 2 * i] * 256 + b[found + 4 + 2 * i]);
    ReplyValid = true;
    // Anywhere in front, not only right in front: a stray byte may sit between the copy and
    // the reply. Erring towards "echoes" only makes writes harder to confirm.
    if (holdsRequestCopy(b, found, m_readRequest))
        LineEchoes = true;
}

std::optional<std::uint8_t> ModbusRtu::readRefusal() const {
    const auto in = m_port.received();
    const std::uint8_t* b = in.data();
    const int at =
        findExceptionReply(b, static_cast<int>(in.size()), m_readRequest[1], SlaveAddress);
    if (at < 0)
        return std::nullopt;
    // Not the inside of a reply that is still arriving: its registers may hold anything.
    const std::uint8_t header[] = {SlaveAddress, m_readRequest[1],
                                   static_cast<std::uint8_t>(ExpectedDataBytes)};
    if (std::search(b, b + at, std::begin(header), std::end(header)) != b + at)
        return std::nullopt;
    return b[at + 2];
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

bool ModbusRtu::refusedWrite(const Frame8& request) {
    const auto in = m_port.received();
    const int at =
        findExceptionReply(in.data(), static_cast<int>(in.size()), request[1], SlaveAddress);
    if (at < 0)
        return false;
    LastRefusal = in[static_cast<size_t>(at + 2)];
    return true;
}

bool ModbusRtu::WriteRegisterOnce(std::int32_t reg, std::uint16_t value, std::uint8_t function) {
    const Frame8 f = buildRequest(function, reg, value, SlaveAddress);
    LastRefusal.reset();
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
    // Decided once per attempt: a copy learnt during this wait does not change its rule.
    const bool lineEchoes = LineEchoes;
    const auto answered = [&] {
        return echoConfirms(f, lineEchoes) || (StopOnRefusal && refusedWrite(f));
    };
    if (m_port.reactsOnArrival()) {
        // The same 50 ms, but the echo is looked at the moment its bytes arrive.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + kEchoPolls * kEchoPollInterval;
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
    if (echoConfirms(f, lineEchoes))
        return true;
    refusedWrite(f); // said why, for whoever reports the failure
    return false;
}

bool ModbusRtu::WriteRegister(std::int32_t reg, std::uint16_t value) {
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
        if (WriteRegisterOnce(reg, value, kWriteSingleRegister))
            return true;
        // A vanished line answers no attempt; a refusal is the module's answer.
        if (m_port.lineLost() || (StopOnRefusal && LastRefusal))
            return false;
        sleep(kWriteRetryPause);
    }
    return false;
}

} // namespace k3vm5td
