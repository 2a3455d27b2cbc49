#pragma once

// The state the main window, the grid and the write dialogs share; one per program.

#include "modbus/modulemap.h"
#include "modbus/pollcycle.h"

#include <QString>

#include <cstdint>

namespace k3vm5td {

// SelectedRegister's value for a cell that cannot be edited: a number that no write dialog
// takes, not a register that the cell stands for. It is 80, the register of the first
// encoder value, read-only like every register past the last run command, so a double
// click with it selected opens nothing.
inline constexpr std::int32_t kSelectionNotEditable = 80;
static_assert(kSelectionNotEditable >
              module::channelRegister(module::kChannels - 1, module::kRunCommand));

struct MainState : PollState {
    std::int32_t SelectedRegister = 0; // the register the selected grid cell stands for
};

// The parameter group's caption for the version register: "通信参数 (固件:1.50)" for 150.
QString firmwareCaption(std::uint16_t versionRegister);

} // namespace k3vm5td
