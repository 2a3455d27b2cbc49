#pragma once

// Where a firmware update stands, as the update reports it: a stage and, where the stage
// has one, its number. The firmware window and the command-line tool each put it into
// words of their own.

namespace k3vm5td {

struct UpdateStage {
    enum Kind {
        Searching,     // an attempt has reset the controller and sent the synchronisation byte
        NoContact,     // the synchronisation byte was answered, but not with ACK
        Connected,     // the bootloader acknowledged the synchronisation byte
        Identified,    // number: the bootloader's version byte (0x22 is version 2.2)
        Erasing,       // the page list has gone out
        Writing,       // number: the percentage written, as the bar shows it
        Done,          // every block written and the controller released
        AttemptFailed, // number: the attempts failed so far; the next one starts at once
        FailedForGood, // number: the attempts failed, the last one just now; no more follow
    };

    Kind kind = Searching;
    int number = 0;

    // Identified: the bootloader's version, one nibble each (0x2A is 2.10).
    int versionMajor() const { return number >> 4; }
    int versionMinor() const { return number & 0x0F; }

    friend bool operator==(const UpdateStage&, const UpdateStage&) = default;
};

} // namespace k3vm5td
