#pragma once

// What the three write dialogs share: their texts, fonts and frame, the value box's key
// filter and the dialog-level handling of Enter and Esc.

#include <QColor>
#include <QFont>
#include <QSize>
#include <QString>

class QDialog;
class QKeyEvent;
class QLineEdit;
class QWidget;

namespace k3vm5td {

namespace texts {
inline const QString kCaption = QStringLiteral("K3VM_5TD");
inline const QString kPortNotOpen = QStringLiteral("通信端口未打开 ！");
inline const QString kWriteFailed = QStringLiteral("通信失败 ！");
inline const QString kRange16 = QStringLiteral("设定范围: 0-65535 ！");
inline const QString kRange32 = QStringLiteral("设定范围: 0-2147483647 ！");
// A box holding something that is not a whole number (it can only be pasted there).
QString notAWholeNumber(const QString& text);
} // namespace texts

inline const QColor kRed(0xFF, 0x00, 0x00);
inline const QColor kBlue(0x00, 0x00, 0xFF);

// "宋体" at a character height in pixels; the application maps the name to a CJK face.
QFont songTi(int pixelSize, bool bold = false);
// The dialogs' default font.
QFont msSansSerif11();

// Gives w its own text colours (label/check box text and edit text) so that it neither
// inherits nor passes on a parent's coloured font. An invalid colour restores the
// application's colours (disabled shades included).
void setTextColour(QWidget* w, const QColor& colour = QColor());

// Fixed dialog frame with only a close box, the client area fixed to client.
void setFixedDialogFrame(QDialog& dialog, QSize client, bool stayOnTop);

// The dialogs have no default and no cancel button: Esc does nothing and Enter only
// presses a button that has the focus, as a focused push button does on its own.
// Returns true when the key was taken.
bool handleDialogKey(QDialog& dialog, QKeyEvent* event);

// The value box's key filter: true when the key must not reach the box. Only digits and
// backspace get through as characters; keys that type nothing (arrows, Home, End,
// Delete, Tab) pass, control characters typed with Ctrl do not. A digit is also dropped
// once the box holds typedLimit characters (a selection it would replace not counted).
bool dropValueBoxKey(const QKeyEvent& event, const QLineEdit& box, int typedLimit);

bool isEnterKey(const QKeyEvent& event);
bool isEscKey(const QKeyEvent& event);

} // namespace k3vm5td
