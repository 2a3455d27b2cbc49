/*
 * Turns a decimal text into a number, with every outcome defined: readWholeNumber builds the value
 * digit by digit, and readInt32 narrows that result to 32 bits or gives nothing.
 */
#include "dialogs/valuetext.h"

#include <limits>

namespace k3vm5td {

std::optional<std::int64_t> readWholeNumber(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    // An empty text or a bare sign ends here.
    if (i == text.size())
        return std::nullopt;
    // Accumulate towards the negative side, which holds one more value than the positive.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Division truncates towards zero, so this is the smallest value whose value * 10 - digit
        // stays at or above kMin; "-9223372036854775808" just passes.
        if (value < (kMin + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    if (value == kMin)
        return std::nullopt;
    return -value;
}

std::optional<std::int32_t> readInt32(const QString& text) {
    const auto v = readWholeNumber(text);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
        *v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

} // namespace k3vm5td
