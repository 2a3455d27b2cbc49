#pragma once

// What the write dialogs need of the main window: whether it is connected (its connect
// toggle is down), its poll timer to stop and start around a write, and the confirmed
// register write on its port.

#include "modbus/pausedwrite.h"

namespace k3vm5td {

// Its poll is Timer1: stopPoll stops it, startPoll starts it again with a fresh interval.
class DialogHost : public PollPauseHost {
public:
    virtual bool isConnected() const = 0; // SpeedButton1 is down
};

} // namespace k3vm5td
