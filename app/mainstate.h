#pragma once

// The state the main window, the grid and the write dialogs share; one per program.

#include "modbus/pollcycle.h"

#include <QString>

#include <cstdint>

namespace k3vm5td {

// SelectedRegister's value for a cell that cannot be edited.
inline constexpr std::int32_t kNoEditableRegister = 80;

struct MainState : PollState {
    std::int32_t SelectedRegister = 0; // the register the selected grid cell stands for
};

// The parameter group's caption for the version register: "通信参数 (固件:1.50)" for 150.
QString firmwareCaption(std::uint16_t versionRegister);

} // namespace k3vm5td
