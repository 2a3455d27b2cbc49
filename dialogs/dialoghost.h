#pragma once

// What the write dialogs need of the main window: whether it is connected (its connect
// toggle is down), its poll timer to stop and start around a write, and the confirmed
// register write on its port.

#include <cstdint>

namespace k3vm5td {

class DialogHost {
public:
    virtual ~DialogHost() = default;
    virtual bool isConnected() const = 0; // SpeedButton1 is down
    virtual void stopPoll() = 0;          // Timer1 stopped
    virtual void startPoll() = 0;         // Timer1 started again (a fresh interval)
    virtual bool WriteRegister(std::int32_t reg, std::uint16_t value) = 0;
    virtual void sleepMs(int ms) = 0; // the blocking pause before a write
};

} // namespace k3vm5td
