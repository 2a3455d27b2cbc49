/*
 * Implements the shared body of the register-write dialogs. The constructor lays out and wires the
 * widgets from a ValueDialogShape, and subclasses supply checkRange and wordsToWrite. Each change
 * of Edit1's text runs Edit1Change, which refills an empty box with 0, reports text that is not a
 * whole number and otherwise passes the value to checkRange. Edit1's key presses go through
 * eventFilter, where Enter and Esc act as write and close before dropValueBoxKey filters the rest.
 * BitBtn1Click checks the connection, then the register number, then the value, and only then
 * writes.
 */
#include "dialogs/valuedialog.h"

#include "dialogs/dialoghost.h"
#include "dialogs/dialogkit.h"
#include "dialogs/messagebox.h"
#include "dialogs/valuetext.h"
#include "modbus/pausedwrite.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include <limits>

namespace k3vm5td {

ValueWriteDialog::ValueWriteDialog(DialogHost& host, MessageSink& messages,
                                   const ValueDialogShape& shape, QWidget* parent)
    : QDialog(parent), m_host(host), m_messages(messages), m_typedDigits(shape.typedDigits),
      m_stayOnTop(shape.stayOnTop), m_wordCount(shape.wordCount) {
    setWindowTitle(shape.caption);
    setFont(msSansSerif11());
    setFixedDialogFrame(*this, shape.client, shape.stayOnTop);

    GroupBox1 = new QGroupBox(QStringLiteral(" 写至模块(D) 寄存器 "), this);
    GroupBox1->setGeometry(4, 5, shape.groupWidth, 121);
    GroupBox1->setFont(songTi(16));
    setTextColour(GroupBox1, kRed);

    CheckBox1 = new QCheckBox(QStringLiteral("写入后关闭对话框"), GroupBox1);
    CheckBox1->setGeometry(10, 21, 161, 25);
    CheckBox1->setFont(songTi(16));
    CheckBox1->setChecked(true);
    setTextColour(CheckBox1);

    Label2 = new QLabel(QStringLiteral("寄存器 D:"), GroupBox1);
    Label2->setFont(songTi(16));
    setTextColour(Label2, kBlue);
    Label2->move(10, 57);
    Label2->adjustSize();

    Edit2 = new QLineEdit(QStringLiteral("10000"), GroupBox1);
    Edit2->setGeometry(85, 52, shape.editWidth, 27);
    Edit2->setFont(songTi(19));
    Edit2->setMaxLength(5);
    Edit2->setEnabled(false);
    setTextColour(Edit2);

    const auto picture = [this](QStyle::StandardPixmap which) {
        return style()->standardIcon(which, nullptr, this);
    };
    BitBtn1 = new QPushButton(picture(QStyle::SP_DialogApplyButton), QStringLiteral("写入(&W)"),
                              GroupBox1);
    BitBtn1->setGeometry(shape.buttonLeft, 51, 85, 28);

    Label3 = new QLabel(QStringLiteral("写入数值:"), GroupBox1);
    Label3->setFont(songTi(16));
    setTextColour(Label3, kBlue);
    Label3->move(10, 90);
    Label3->adjustSize();

    Edit1 = new QLineEdit(shape.initialValue, GroupBox1);
    Edit1->setGeometry(85, 85, shape.editWidth, 27);
    Edit1->setFont(songTi(19));
    Edit1->setMaxLength(shape.valueMaxLength);
    // Typed characters go through the key filter; an input method would go around it.
    Edit1->setAttribute(Qt::WA_InputMethodEnabled, false);
    setTextColour(Edit1);

    BitBtn3 = new QPushButton(picture(QStyle::SP_DialogCloseButton), QStringLiteral("关闭(&C)"),
                              GroupBox1);
    BitBtn3->setGeometry(shape.buttonLeft, 84, 85, 28);

    for (QPushButton* b : {BitBtn1, BitBtn3}) {
        b->setFont(songTi(16));
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    QWidget::setTabOrder(BitBtn1, Edit2);
    QWidget::setTabOrder(Edit2, Edit1);
    QWidget::setTabOrder(Edit1, BitBtn3);
    QWidget::setTabOrder(BitBtn3, CheckBox1);

    // The filter sees Edit1's key presses before the box does, so a key it takes never changes the
    // text.
    Edit1->installEventFilter(this);
    connect(Edit1, &QLineEdit::textChanged, this, &ValueWriteDialog::Edit1Change);
    connect(BitBtn1, &QPushButton::clicked, this, &ValueWriteDialog::BitBtn1Click);
    connect(BitBtn3, &QPushButton::clicked, this, &ValueWriteDialog::BitBtn3Click);
}

void ValueWriteDialog::say(const QString& text) {
    // A dialog that stays above other windows keeps its boxes above them too.
    m_messages.show(this, texts::kCaption, text, MessageIcon::Information, m_stayOnTop);
}

void ValueWriteDialog::Edit1Change() {
    const QString text = Edit1->text();
    if (text.isEmpty()) {
        // Setting "0" emits textChanged again, so this handler runs once more with "0".
        Edit1->setText(QStringLiteral("0"));
        return;
    }
    const auto v = readWholeNumber(text);
    if (!v) {
        say(texts::notAWholeNumber(text));
        return;
    }
    checkRange(*v);
}

bool ValueWriteDialog::Edit1KeyPress(const QKeyEvent& key) {
    return dropValueBoxKey(key, *Edit1, m_typedDigits);
}

bool ValueWriteDialog::Edit1KeyDown(const QKeyEvent& key) {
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

bool ValueWriteDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Edit1 && event->type() == QEvent::KeyPress) {
        const auto& key = static_cast<const QKeyEvent&>(*event);
        // Enter and Esc are tested first, so the digit filter never sees them; returning true
        // keeps the key from Edit1.
        return Edit1KeyDown(key) || Edit1KeyPress(key);
    }
    return QDialog::eventFilter(watched, event);
}

void ValueWriteDialog::keyPressEvent(QKeyEvent* event) {
    // Keys that reach the dialog itself rather than Edit1 get the shared Esc and Enter handling.
    if (!handleDialogKey(*this, event))
        QDialog::keyPressEvent(event);
}

void ValueWriteDialog::BitBtn1Click() {
    if (!m_host.isConnected()) {
        say(texts::kPortNotOpen);
        return;
    }
    // The last register written must be a number too.
    const auto n = readInt32(Edit2->text());
    // Example with two words: register 2147483647 would put the high word at 2147483648, which
    // does not fit, so the highest number accepted is max - 1 = 2147483646.
    if (!n || *n > std::numeric_limits<std::int32_t>::max() - (m_wordCount - 1)) {
        say(texts::notAWholeNumber(Edit2->text()));
        return;
    }
    const auto words = wordsToWrite(Edit1->text());
    if (!words) {
        say(texts::notAWholeNumber(Edit1->text()));
        return;
    }
    // A failed write is reported, but the dialog still closes below if the box is checked.
    if (writeWordsPaused(m_host, *n, *words) != words->size())
        say(texts::kWriteFailed);
    // With the box unchecked the dialog stays open for another write.
    if (CheckBox1->isChecked())
        close();
}

void ValueWriteDialog::BitBtn3Click() {
    close();
}

} // namespace k3vm5td
