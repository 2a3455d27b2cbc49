#pragma once

// The command line of k3vm5td-sim.

#include "sim/module.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace k3vm5td::sim {

struct Options {
    ModuleConfig module;
    std::string link;
    std::optional<double> durationSeconds;
    std::optional<double> disconnectAfterSeconds;
    std::optional<std::uint16_t> inputs;
    std::vector<std::pair<int, std::uint16_t>> presets; // in the order given
    std::string flashInit;
    std::string dumpFlash;
    std::string logFile;
    std::string stateFile;
    bool demo = false; // channels that keep running and an input that blinks
    bool help = false;
    bool version = false;
};

// Parses argv[1..]; on failure returns nothing and says why in error.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

std::string usage();

// What --version prints: the simulator's version and the module it simulates.
std::string versionText();

// "de ad be ef", "DEADBEEF", "de:ad": an even number of hex digits, at most 256 bytes.
std::optional<std::vector<std::uint8_t>> parseHex(const std::string& text);

} // namespace k3vm5td::sim
