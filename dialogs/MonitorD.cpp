/*
 * Configures the shared ValueWriteDialog for one 16-bit register: five typed digits, one word, a
 * window that stays on top. It overrides the range check and the conversion of the value text into
 * words. ValueWriteDialog calls checkRange on each change of Edit1's text and wordsToWrite when
 * the write button is pressed.
 */
#include "dialogs/MonitorD.h"

#include "dialogs/dialogkit.h"
#include "dialogs/valuetext.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QShowEvent>

namespace k3vm5td {

constexpr int kValueLimit = 65535;
constexpr int kValueDigits = 5; // characters the keyboard may put in Edit1

TMonitorDf::TMonitorDf(DialogHost& host, MessageSink& messages, QWidget* parent)
    : ValueWriteDialog(host, messages,
                       {.caption = QStringLiteral(" 写寄存器 "),
                        .client = QSize(265, 130),
                        .groupWidth = 257,
                        .editWidth = 68,
                        .buttonLeft = 162,
                        .valueMaxLength = kValueDigits,
                        .typedDigits = kValueDigits,
                        .initialValue = QStringLiteral("100"),
                        .stayOnTop = true,
                        .wordCount = 1},
                       parent) {}

void TMonitorDf::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only a show the program asks for resets the box, not one the window system sends, such as a
    // restore.
    if (!event->spontaneous())
        FormShow();
}

void TMonitorDf::FormShow() {
    CheckBox1->setChecked(true);
    Edit1->setFocus();
    Edit1->selectAll(); // typing replaces the value shown
}

void TMonitorDf::checkRange(std::int64_t value) {
    // A negative number can only be pasted; it is as far outside the range as one above it.
    if (value > kValueLimit) {
        say(texts::kRange16);
        // Setting the text runs the change handler again, and 65535 then passes, so the correction
        // stops there.
        Edit1->setText(QString::number(kValueLimit));
    } else if (value < 0) {
        say(texts::kRange16);
        Edit1->setText(QStringLiteral("0"));
    }
}

std::optional<std::vector<std::uint16_t>> TMonitorDf::wordsToWrite(const QString& text) const {
    const auto v = readWholeNumber(text);
    if (!v)
        return std::nullopt;
    // The mask keeps the low 16 bits; for example 65536 would become 0, but checkRange resets such
    // text when it changes.
    return std::vector<std::uint16_t>{static_cast<std::uint16_t>(*v & 0xFFFF)};
}

} // namespace k3vm5td
