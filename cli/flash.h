#pragma once

// k3vm5td-cli flash: the firmware update of one or several modules at once, each port on
// a thread of its own, with an optional read-back before the controller is released.

#include "cli/clikit.h"

namespace k3vm5td::cli {

int cmdFlash(Context& ctx);

} // namespace k3vm5td::cli
