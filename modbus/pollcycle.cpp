#include "modbus/pollcycle.h"

#include "modbus/replyscan.h"
#include "serial/VKR_ComDrv.h"

#include <algorithm>

namespace k3vm5td {

PollCycle::Fetch PollCycle::fetch(std::int32_t index) {
    if (m_rtu.port().received().size() <
        static_cast<std::size_t>(m_rtu.ExpectedDataBytes + kReadReplyOverhead))
        return Fetch::Incomplete;
    m_rtu.DecodeReadReply();
    if (!m_rtu.ReplyValid)
        return Fetch::Invalid;
    const int count = std::min<int>(m_rtu.ExpectedDataBytes / 2, module::kRegisters);
    // A reply from a device that is not the module (another kind on address 1) never
    // reaches RegisterImage: the grid repaints from it for many reasons, not only on an
    // accepted sample, and the write dialogs fill their fields from it.
    if (index + module::kIdentity < kRegisterImageSize && count > module::kIdentity &&
        !module::isModule(m_rtu.ReplyRegisters[module::kIdentity]))
        return Fetch::Foreign;
    for (int i = 0; i < count; ++i) {
        const int at = index + i;
        if (at < 0 || at >= kRegisterImageSize)
            break; // never write past the image, whatever the caller asks
        m_state.RegisterImage[static_cast<size_t>(at)] =
            m_rtu.ReplyRegisters[static_cast<size_t>(i)];
    }
    return Fetch::Copied;
}

PollTick PollCycle::tick() {
    if (m_state.SendRequestPending) {
        sendRequest(); // a failed send shows as silence
        return PollTick::Sent;
    }
    ++m_state.WaitTicks;
    if (m_state.WaitTicks > kPollGiveUpTicks) {
        giveUp();
        return PollTick::GaveUp;
    }
    // The window does not tell an exception reply or a corrupt one from silence: it waits
    // for its time-out.
    const PollTick what = takeReply();
    return what == PollTick::Refused || what == PollTick::Corrupt ? PollTick::Waiting : what;
}

bool PollCycle::sendRequest() {
    const bool sent =
        m_rtu.SendReadRequest(kPollFirstRegister, module::kRegisters, kReadHoldingRegisters);
    // Marked as sent either way: a request the line did not take is given up after the
    // usual wait, like one that got no answer, and sent again.
    m_state.SendRequestPending = false;
    m_state.WaitTicks = 0;
    return sent;
}

void PollCycle::giveUp() {
    m_state.SendRequestPending = true;
    ++m_resends;
}

PollTick PollCycle::takeReply() {
    switch (fetch(0)) {
    case Fetch::Incomplete:
    case Fetch::Invalid:
        switch (m_rtu.scanReply().kind) {
        case ReplyScan::Kind::Exception:
            return PollTick::Refused;
        case ReplyScan::Kind::Corrupt:
            return PollTick::Corrupt;
        default:
            return PollTick::Waiting;
        }
    case Fetch::Foreign:
        return PollTick::WrongIdentity;
    case Fetch::Copied:
        break;
    }
    if (!module::isModule(m_state.RegisterImage[module::kIdentity]))
        return PollTick::WrongIdentity; // a short read that did not carry the identity
    ++m_state.SampleCount;
    m_state.LinkVerified = true;
    m_state.SendRequestPending = true;
    return PollTick::Accepted;
}

} // namespace k3vm5td
