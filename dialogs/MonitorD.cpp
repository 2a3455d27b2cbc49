#include "dialogs/MonitorD.h"

#include "dialogs/dialoghost.h"
#include "dialogs/dialogkit.h"
#include "dialogs/messagebox.h"
#include "dialogs/registerwrite.h"
#include "dialogs/valuetext.h"

#include <QKeyEvent>

#include <array>

namespace k3vm5td {

TMonitorDf::TMonitorDf(DialogHost& host, MessageSink& messages, QWidget* parent)
    : QDialog(parent), m_host(host), m_messages(messages) {
    buildValueDialog(*this, {.caption = QStringLiteral(" 写寄存器 "),
                             .client = QSize(265, 130),
                             .groupWidth = 257,
                             .editWidth = 68,
                             .buttonLeft = 162,
                             .valueMaxLength = kValueDigits,
                             .initialValue = QStringLiteral("100"),
                             .stayOnTop = true});
    Edit1->installEventFilter(this);
    connect(Edit1, &QLineEdit::textChanged, this, &TMonitorDf::Edit1Change);
    connect(BitBtn1, &QPushButton::clicked, this, &TMonitorDf::BitBtn1Click);
    connect(BitBtn3, &QPushButton::clicked, this, &TMonitorDf::BitBtn3Click);
}

void TMonitorDf::say(const QString& text) {
    // The dialog stays above other windows; so do its boxes.
    m_messages.show(this, texts::kCaption, text, MessageIcon::Information, true);
}

void TMonitorDf::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TMonitorDf::FormShow() {
    CheckBox1->setChecked(true);
    Edit1->setFocus();
    Edit1->selectAll(); // typing replaces the value shown
}

void TMonitorDf::Edit1Change() {
    const QString text = Edit1->text();
    if (text.isEmpty()) {
        Edit1->setText(QStringLiteral("0"));
        return;
    }
    const auto v = readWholeNumber(text);
    if (!v) {
        say(texts::notAWholeNumber(text));
        return;
    }
    // A negative number can only be pasted; it is as far outside the range as one above it.
    if (*v > kValueLimit) {
        say(texts::kRange16);
        Edit1->setText(QString::number(kValueLimit));
    } else if (*v < 0) {
        say(texts::kRange16);
        Edit1->setText(QStringLiteral("0"));
    }
}

bool TMonitorDf::Edit1KeyPress(const QKeyEvent& key) {
    return dropValueBoxKey(key, *Edit1, kValueDigits);
}

bool TMonitorDf::Edit1KeyDown(const QKeyEvent& key) {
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

bool TMonitorDf::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Edit1 && event->type() == QEvent::KeyPress) {
        const auto& key = static_cast<const QKeyEvent&>(*event);
        return Edit1KeyDown(key) || Edit1KeyPress(key);
    }
    return QDialog::eventFilter(watched, event);
}

void TMonitorDf::keyPressEvent(QKeyEvent* event) {
    if (!handleDialogKey(*this, event))
        QDialog::keyPressEvent(event);
}

void TMonitorDf::BitBtn1Click() {
    if (!m_host.isConnected()) {
        say(texts::kPortNotOpen);
        return;
    }
    const auto n = readInt32(Edit2->text());
    if (!n) {
        say(texts::notAWholeNumber(Edit2->text()));
        return;
    }
    const auto v = readWholeNumber(Edit1->text());
    if (!v) {
        say(texts::notAWholeNumber(Edit1->text()));
        return;
    }
    const std::array<std::uint16_t, 1> word{static_cast<std::uint16_t>(*v & 0xFFFF)};
    if (!writeWithPollPaused(m_host, *n, word))
        say(texts::kWriteFailed);
    if (CheckBox1->isChecked())
        close();
}

void TMonitorDf::BitBtn3Click() {
    close();
}

} // namespace k3vm5td
