#pragma once

// The commands of k3vm5td-cli that talk to one module or list the ports, a file each;
// test, flash and doctor have headers of their own.

#include "cli/clikit.h"
#include "modbus/modulemap.h"

namespace k3vm5td::cli {

inline constexpr int kWritableRegisters = module::kRegisters; // 0..99

int cmdInfo(Context& ctx);
int cmdRead(Context& ctx);
int cmdWrite16(Context& ctx);
int cmdWrite32(Context& ctx);
int cmdRun(Context& ctx);
int cmdPorts(Context& ctx);

} // namespace k3vm5td::cli
