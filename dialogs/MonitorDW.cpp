#include "dialogs/MonitorDW.h"

#include "dialogs/dialogkit.h"
#include "dialogs/valuetext.h"

#include <QLineEdit>

#include <limits>

namespace k3vm5td {

constexpr int kValueLimit = 2147483647;
constexpr int kValueDigits = 10; // characters the keyboard may put in Edit1

// The keyboard may put ten characters into the value box, but the grid fills it with any
// signed 32-bit value, and "-2147483648" is eleven: the box itself must hold that many,
// or the grid's text would be cut and a different value written back.
constexpr int kValueBoxLength = 11;

TMonitorDWf::TMonitorDWf(DialogHost& host, MessageSink& messages, QWidget* parent)
    : ValueWriteDialog(host, messages,
                       {.caption = QStringLiteral("MonitorDWf"),
                        .client = QSize(304, 130),
                        .groupWidth = 296,
                        .editWidth = 111,
                        .buttonLeft = 202,
                        .valueMaxLength = kValueBoxLength,
                        .typedDigits = kValueDigits,
                        .initialValue = QStringLiteral("1000000000"),
                        .stayOnTop = false,
                        .wordCount = 2},
                       parent) {}

void TMonitorDWf::checkRange(std::int64_t value) {
    // Read wide, so that every ten-digit number is caught. Negative values are how the
    // grid shows 2147483648 and more, and stand; only the upper bound is a range error.
    if (value < std::numeric_limits<std::int32_t>::min()) {
        say(texts::notAWholeNumber(Edit1->text()));
        return;
    }
    if (value > kValueLimit) {
        say(texts::kRange32);
        Edit1->setText(QString::number(kValueLimit));
    }
}

std::optional<std::vector<std::uint16_t>> TMonitorDWf::wordsToWrite(const QString& text) const {
    const auto v = readInt32(text);
    if (!v)
        return std::nullopt;
    // Two's complement: a negative value is written back as the same two words it was
    // read from.
    const auto bits = static_cast<std::uint32_t>(*v);
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>(bits & 0xFFFF),
                                      static_cast<std::uint16_t>(bits >> 16)};
}

} // namespace k3vm5td
