#pragma once

// The main window's poll state and the polling cycle that fills RegisterImage.
//
// One tick of Timer1 either sends the read request for registers 0..99 or looks whether
// the complete reply has arrived; a reply with the right CRC is copied into RegisterImage
// and, when register 98 holds the module's identity, accepted. No reply after 20 ticks:
// the 21st marks the request for sending and the 22nd sends it again.

#include "modbus/MODBUS_RTU.h"
#include "modbus/modulemap.h"

#include <array>
#include <cstdint>

namespace k3vm5td {

inline constexpr int kRegisterImageSize = 101;
inline constexpr int kPollFirstRegister = 0;
inline constexpr int kPollGiveUpTicks = 20;
// Window timers never tick faster than every 10 ms, and the give-up above counts ticks on
// that footing: at a 1 ms tick it would abandon every request after 21 ms, long before a
// 100-register reply (42.7 ms at 57600 baud) could arrive, and no sample would ever be
// accepted. The interval the user sets stays what it is; the tick is never shorter.
inline constexpr int kMinPollTickMs = 10;
inline constexpr int pollTickInterval(int intervalMs) {
    return intervalMs < kMinPollTickMs ? kMinPollTickMs : intervalMs;
}

// The poll's state: where the cycle stands and the last accepted sample.
struct PollState {
    bool SendRequestPending = false;
    std::int32_t WaitTicks = 0;
    std::int32_t SampleCount = 0;
    bool LinkVerified = false;
    std::array<std::uint16_t, kRegisterImageSize> RegisterImage{};
};

enum class PollTick {
    Sent,          // a request went out
    GaveUp,        // 20 ticks without an accepted reply: the next tick resends
    Waiting,       // the reply is not complete, or its CRC does not hold
    WrongIdentity, // a CRC-valid reply whose register 98 is not the module's identity
    Accepted,      // RegisterImage holds a new sample from the module
    Refused,       // an exception reply (ModbusRtu::readRefusal() has its code); only
                   // takeReply() reports it, the window's tick() keeps waiting
    Corrupt,       // a reply complete by its length whose CRC fails; only takeReply()
                   // reports it, the window's tick() keeps waiting
    Late,          // the reply to an earlier request, refused for the one out; only
                   // ArrivalPoll reports it
};

class PollCycle {
public:
    PollCycle(ModbusRtu& rtu, PollState& state) : m_rtu(rtu), m_state(state) {}

    // The protocol half of Timer1Timer. On Accepted the caller updates the display
    // (caption, grid, sample count, WaitTicks); the state is already up to date.
    PollTick tick();

    // The three things a tick does, for a caller that reacts on arrival instead of ticking
    // (ArrivalPoll): send the request, look at the reply, give up waiting for it.
    bool sendRequest();   // false when the line did not take the request
    PollTick takeReply(); // Waiting, WrongIdentity, Accepted, Refused or Corrupt
    void giveUp();

    // Give-ups since this cycle was created; each leads to the request being sent again.
    int resends() const { return m_resends; }

private:
    enum class Fetch { Incomplete, Invalid, Foreign, Copied };
    Fetch fetch(std::int32_t index);

    ModbusRtu& m_rtu;
    PollState& m_state;
    int m_resends = 0;
};

} // namespace k3vm5td
