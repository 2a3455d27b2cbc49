#pragma once

// A confirmed write of consecutive registers to the module, as a command makes it: first
// one identity read (as the window writes only once a poll was accepted), which makes sure
// the device is a K3VM-5TD and teaches the master whether the line echoes requests and how
// long this module takes to answer; then the words in order, each only when the one before
// was confirmed. The result says how far each word got.

#include "modbus/MODBUS_RTU.h"
#include "station/pollrun.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace k3vm5td::station {

// How far the write of one word got.
enum class WordEnd {
    Confirmed,   // the module echoed it
    Refused,     // the module answered with an exception: not stored
    Unconfirmed, // sent, no echo: the module may or may not hold it
    NotSent,     // an earlier word failed, so this one never went out
};

// A write of consecutive words, as far as it got.
struct WordsWrite {
    int firstRegister = 0;
    std::vector<std::uint16_t> words;
    std::vector<WordEnd> ends;           // one for each word
    std::size_t confirmed = 0;           // the words the module echoed, from the first on
    std::optional<std::uint8_t> refusal; // the exception reply that ended it
    int attempts = 0;                    // for the last word sent
    std::uint16_t lastValue = 0;         // the last word sent
};

// A write that has not sent a word yet.
WordsWrite unsentWrite(int firstRegister, const std::vector<std::uint16_t>& words);

// The register from firstRegister on, of `count`, that the module only reports; nothing
// when there is none.
std::optional<int> firstReadOnly(int firstRegister, std::size_t count);

struct ModuleWrite {
    PollRun identity; // the read before the write: no sample, no write
    WordsWrite written;
    bool lineLost = false;
};

// The identity read, then the words through rtu (whose slave address is the module's).
ModuleWrite writeToModule(ModbusRtu& rtu, int firstRegister,
                          const std::vector<std::uint16_t>& words);

} // namespace k3vm5td::station
