#include "pollcycle.h"

#include "VKR_ComDrv.h"

#include <algorithm>

namespace k3vm5td {

bool PollCycle::FetchRegisters(std::int32_t index) {
    if (m_rtu.port().ReceiveCount < m_rtu.ExpectedDataBytes + 5)
        return false;
    m_rtu.DecodeReadReply();
    if (!m_rtu.ReplyValid)
        return false;
    const int count = std::min<int>(m_rtu.ExpectedDataBytes / 2, kMaxReadRegisters);
    for (int i = 0; i < count; ++i) {
        const int at = index + i;
        if (at < 0 || at >= kRegisterImageSize)
            break; // never write past the image, whatever the caller asks
        m_state.RegisterImage[static_cast<size_t>(at)] =
            m_rtu.ReplyRegisters[static_cast<size_t>(i)];
    }
    return true;
}

PollTick PollCycle::tick() {
    if (m_state.SendRequestPending) {
        m_rtu.SendReadRequest(kPollFirstRegister, kPollRegisterCount, kReadHoldingRegisters);
        m_state.SendRequestPending = false;
        m_state.WaitTicks = 0;
        return PollTick::Sent;
    }
    ++m_state.WaitTicks;
    if (m_state.WaitTicks > kPollGiveUpTicks) {
        m_state.SendRequestPending = true;
        ++m_resends;
        return PollTick::GaveUp;
    }
    // A reply from a device that is not the module (another kind on address 1) never
    // reaches RegisterImage: the grid repaints from it for many reasons, not only on an
    // accepted sample, and the write dialogs fill their fields from it.
    if (m_rtu.port().ReceiveCount >= m_rtu.ExpectedDataBytes + 5) {
        m_rtu.DecodeReadReply();
        if (m_rtu.ReplyValid && m_rtu.ExpectedDataBytes / 2 > kIdentityRegister &&
            m_rtu.ReplyRegisters[kIdentityRegister] != kModuleIdentity)
            return PollTick::WrongIdentity;
    }
    if (!FetchRegisters(0))
        return PollTick::Waiting;
    if (m_state.RegisterImage[kIdentityRegister] != kModuleIdentity)
        return PollTick::WrongIdentity;
    ++m_state.SampleCount;
    m_state.LinkVerified = true;
    m_state.SendRequestPending = true;
    return PollTick::Accepted;
}

QString firmwareVersionText(std::uint16_t v) {
    return QString::number(v / 100) + QLatin1Char('.') + QString::number(v % 100);
}

QString firmwareCaption(std::uint16_t v) {
    return QStringLiteral("通信参数 (固件:") + firmwareVersionText(v) + QLatin1Char(')');
}

} // namespace k3vm5td
