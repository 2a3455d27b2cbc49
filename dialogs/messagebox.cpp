#include "messagebox.h"

#include <QMessageBox>

namespace k3vm5td {

void BoxMessageSink::show(QWidget* owner, const QString& caption, const QString& text,
                          MessageIcon icon, bool stayOnTop) {
    // The texts separate their lines with a lone carriage return, which Qt's labels do not
    // break on; show it as a line break. The text itself stays as it is.
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QMessageBox box(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::Information,
                    caption, shown, QMessageBox::Ok, owner);
    if (stayOnTop)
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.exec();
}

} // namespace k3vm5td
