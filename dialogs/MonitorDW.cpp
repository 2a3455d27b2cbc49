#include "dialogs/MonitorDW.h"

#include "dialogs/dialoghost.h"
#include "dialogs/dialogkit.h"
#include "dialogs/messagebox.h"
#include "dialogs/registerwrite.h"
#include "dialogs/valuetext.h"

#include <QKeyEvent>

#include <array>
#include <limits>

namespace k3vm5td {

// The keyboard may put ten characters into the value box, but the grid fills it with any
// signed 32-bit value, and "-2147483648" is eleven: the box itself must hold that many,
// or the grid's text would be cut and a different value written back.
constexpr int kValueBoxLength = 11;

TMonitorDWf::TMonitorDWf(DialogHost& host, MessageSink& messages, QWidget* parent)
    : QDialog(parent), m_host(host), m_messages(messages) {
    buildValueDialog(*this, {.caption = QStringLiteral("MonitorDWf"),
                             .client = QSize(304, 130),
                             .groupWidth = 296,
                             .editWidth = 111,
                             .buttonLeft = 202,
                             .valueMaxLength = kValueBoxLength,
                             .initialValue = QStringLiteral("1000000000"),
                             .stayOnTop = false});
    Edit1->installEventFilter(this);
    connect(Edit1, &QLineEdit::textChanged, this, &TMonitorDWf::Edit1Change);
    connect(BitBtn1, &QPushButton::clicked, this, &TMonitorDWf::BitBtn1Click);
    connect(BitBtn3, &QPushButton::clicked, this, &TMonitorDWf::BitBtn3Click);
}

void TMonitorDWf::say(const QString& text) {
    m_messages.show(this, texts::kCaption, text, MessageIcon::Information, false);
}

void TMonitorDWf::Edit1Change() {
    const QString text = Edit1->text();
    if (text.isEmpty()) {
        Edit1->setText(QStringLiteral("0"));
        return;
    }
    // Read wide, so that every ten-digit number is caught. Negative values are how the
    // grid shows 2147483648 and more, and stand; only the upper bound is a range error.
    const auto v = readWholeNumber(text);
    if (!v || *v < std::numeric_limits<std::int32_t>::min()) {
        say(texts::notAWholeNumber(text));
        return;
    }
    if (*v > kValueLimit) {
        say(texts::kRange32);
        Edit1->setText(QString::number(kValueLimit));
    }
}

bool TMonitorDWf::Edit1KeyPress(const QKeyEvent& key) {
    return dropValueBoxKey(key, *Edit1, kValueDigits);
}

bool TMonitorDWf::Edit1KeyDown(const QKeyEvent& key) {
    if (isEnterKey(key)) {
        BitBtn1Click();
        return true;
    }
    if (isEscKey(key)) {
        BitBtn3Click();
        return true;
    }
    return false;
}

bool TMonitorDWf::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Edit1 && event->type() == QEvent::KeyPress) {
        const auto& key = static_cast<const QKeyEvent&>(*event);
        return Edit1KeyDown(key) || Edit1KeyPress(key);
    }
    return QDialog::eventFilter(watched, event);
}

void TMonitorDWf::keyPressEvent(QKeyEvent* event) {
    if (!handleDialogKey(*this, event))
        QDialog::keyPressEvent(event);
}

void TMonitorDWf::BitBtn1Click() {
    if (!m_host.isConnected()) {
        say(texts::kPortNotOpen);
        return;
    }
    const auto n = readInt32(Edit2->text());
    if (!n || *n == std::numeric_limits<std::int32_t>::max()) {
        say(texts::notAWholeNumber(Edit2->text()));
        return;
    }
    const auto v = readInt32(Edit1->text());
    if (!v) {
        say(texts::notAWholeNumber(Edit1->text()));
        return;
    }
    // Two's complement: a negative value is written back as the same two words it was
    // read from.
    const auto bits = static_cast<std::uint32_t>(*v);
    const std::array<std::uint16_t, 2> words{static_cast<std::uint16_t>(bits & 0xFFFF),
                                             static_cast<std::uint16_t>(bits >> 16)};
    if (!writeWithPollPaused(m_host, *n, words))
        say(texts::kWriteFailed);
    if (CheckBox1->isChecked())
        close();
}

void TMonitorDWf::BitBtn3Click() {
    close();
}

} // namespace k3vm5td
