/*
 * Implements the helpers the write dialogs share: the number-error text, the two fonts, per-widget
 * text colours, the fixed frame and keyboard handling. The dialogs call handleDialogKey from
 * keyPressEvent to swallow Esc and turn Enter into a click on the focused button. ValueWriteDialog
 * calls dropValueBoxKey from its event filter to decide which keys reach the value box. None of
 * these functions keeps state between calls.
 */
#include "dialogs/dialogkit.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include <algorithm>

namespace k3vm5td {

QString texts::notAWholeNumber(const QString& text) {
    return QStringLiteral("“%1”不是有效的整数，请只输入数字 ！").arg(text);
}

QFont songTi(int pixelSize, bool bold) {
    QFont f(QStringLiteral("宋体"));
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    return f;
}

QFont msSansSerif11() {
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(11);
    return f;
}

void setTextColour(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    // The application's palette for w gives the colours restored, group by group, when colour is
    // invalid, so disabled text keeps its own shade.
    const QPalette app = QApplication::palette(w);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (auto role : {QPalette::WindowText, QPalette::Text})
            p.setColor(group, role, colour.isValid() ? colour : app.color(group, role));
    }
    w->setPalette(p);
}

void setFixedDialogFrame(QDialog& dialog, QSize client, bool stayOnTop) {
    Qt::WindowFlags flags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint |
                            Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (stayOnTop)
        flags |= Qt::WindowStaysOnTopHint;
    dialog.setWindowFlags(flags);
    // setFixedSize pins both the minimum and the maximum size, so the frame cannot be resized.
    dialog.setFixedSize(client);
}

bool isEnterKey(const QKeyEvent& event) {
    return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
}

bool isEscKey(const QKeyEvent& event) {
    return event.key() == Qt::Key_Escape;
}

bool handleDialogKey(QDialog& dialog, QKeyEvent* event) {
    if (isEscKey(*event)) {
        // Accepting Esc here keeps QDialog's own handling from rejecting and closing the dialog.
        event->accept();
        return true;
    }
    if (isEnterKey(*event)) {
        auto* button = qobject_cast<QPushButton*>(dialog.focusWidget());
        // isAncestorOf stops Enter from pressing a focused button outside this dialog; a disabled
        // button is not clicked, but Enter is still taken.
        if (button && dialog.isAncestorOf(button) && button->isEnabled())
            button->click();
        event->accept();
        return true;
    }
    return false;
}

bool dropValueBoxKey(const QKeyEvent& event, const QLineEdit& box, int typedLimit) {
    // With Ctrl a letter key types a control character (Ctrl+V is 0x16), which the filter
    // drops like any other character that is not a digit.
    if ((event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) &&
        event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z)
        return true;
    // Backspace always reaches the box, whatever character it carries.
    if (event.key() == Qt::Key_Backspace)
        return false;
    const QString typed = event.text();
    if (typed.isEmpty())
        return false; // a key that types nothing: cursor movement, Delete, ...
    const bool digits =
        std::all_of(typed.begin(), typed.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (digits)
        return box.text().size() - box.selectedText().size() + typed.size() > typedLimit;
    const bool printable = std::any_of(
        typed.begin(), typed.end(), [](QChar c) { return c.category() != QChar::Other_Control; });
    // Tab, Delete and the like arrive with a control character but keep their own meaning.
    return printable;
}

} // namespace k3vm5td
