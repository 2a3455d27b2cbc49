#include "messagebox.h"

#include <QMessageBox>

namespace k3vm5td {

void BoxMessageSink::show(QWidget* owner, const QString& caption, const QString& text,
                          MessageIcon icon, bool stayOnTop) {
    QMessageBox box(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::Information,
                    caption, text, QMessageBox::Ok, owner);
    if (stayOnTop)
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.exec();
}

} // namespace k3vm5td
