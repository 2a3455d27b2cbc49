#pragma once

// A module's serial number as an operator types or scans it. It is untrusted text: it
// goes into the store (as a bound value), into file names (made safe there) and onto
// the screen, so only printable text of a bounded length is taken.

#include <QString>

#include <optional>

namespace k3vm5td::records {

inline constexpr int kSerialMaxLength = 64; // characters (Unicode code points)

enum class SerialProblem {
    None,
    Empty,        // nothing, or only blanks, once a scanner's line end is dropped
    TooLong,      // more than kSerialMaxLength characters
    NotPrintable, // a control character (a tab, an escape, a line break inside), or broken text
};

// The serial as stored: raw without the CR/LF that a barcode scanner sends after it; or
// nothing, with why set, when that is no serial.
std::optional<QString> cleanSerial(QString raw, SerialProblem& why);

} // namespace k3vm5td::records
