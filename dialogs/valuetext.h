#pragma once

// Reading the numbers the write dialogs hold. The texts come from the user (typed or
// pasted) or from the grid, so every outcome is defined: a whole number, or nothing.

#include <QString>

#include <cstdint>
#include <optional>

namespace k3vm5td {

// An optional sign ('-' or '+') followed by one or more ASCII digits, nothing else (no
// spaces). Returns nothing for any other text and for numbers beyond 64 bits.
std::optional<std::int64_t> readWholeNumber(const QString& text);

// The same, limited to what a signed 32-bit number holds.
std::optional<std::int32_t> readInt32(const QString& text);

} // namespace k3vm5td
