#pragma once

// Where a firmware update stands, as the update reports it: a stage and, where the stage
// has one, its value. The firmware window and the command-line tool each put it into
// words of their own.

#include "firmware/bootprotocol.h"

#include <cstdint>

namespace k3vm5td {

struct UpdateStage {
    enum Kind {
        Searching,     // an attempt has reset the controller and sent the synchronisation byte
        NoContact,     // the synchronisation byte was answered, but not with ACK
        Connected,     // the bootloader acknowledged the synchronisation byte
        Identified,    // bootloaderVersion: the bootloader's version byte
        Erasing,       // the page list has gone out
        Writing,       // percent: the share written, as the bar shows it
        Done,          // every block written and the controller released
        AttemptFailed, // attempts: the attempts failed so far; the next one starts at once
        FailedForGood, // attempts: the attempts failed, the last one just now; no more follow
    };

    Kind kind = Searching;
    std::uint8_t bootloaderVersion = 0; // Identified: 0x22 is version 2.2
    int percent = 0;                    // Writing: 0..100
    int attempts = 0;                   // AttemptFailed, FailedForGood

    static constexpr UpdateStage identified(std::uint8_t version) {
        return {.kind = Identified, .bootloaderVersion = version};
    }
    static constexpr UpdateStage writing(int percent) {
        return {.kind = Writing, .percent = percent};
    }
    static constexpr UpdateStage attemptFailed(int attempts) {
        return {.kind = AttemptFailed, .attempts = attempts};
    }
    static constexpr UpdateStage failedForGood(int attempts) {
        return {.kind = FailedForGood, .attempts = attempts};
    }

    // Identified: the bootloader's version, one nibble each (0x2A is 2.10).
    int versionMajor() const { return boot::versionMajor(bootloaderVersion); }
    int versionMinor() const { return boot::versionMinor(bootloaderVersion); }

    friend bool operator==(const UpdateStage&, const UpdateStage&) = default;
};

} // namespace k3vm5td
