#include "dialogs/messagebox.h"

#include <QMessageBox>

namespace k3vm5td {

QString portErrorText(int comNumber) {
    return QStringLiteral("当前串口号 COM") + QString::number(comNumber) +
           QStringLiteral(" 已经被占用，或其它错误 ！") + QChar(0x0D) +
           QStringLiteral("请选择其它串口，或检查串口设置是否正确。");
}

namespace {

// The texts separate their lines with a lone carriage return, which Qt's labels do not
// break on; show it as a line break. The text itself stays as it is.
QString boxText(const QString& text) {
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

QMessageBox::Icon boxIcon(MessageIcon icon) {
    return icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::Information;
}

} // namespace

bool BoxMessageSink::ask(QWidget* owner, const QString& caption, const QString& text,
                         MessageIcon icon) {
    QMessageBox box(boxIcon(icon), caption, boxText(text), QMessageBox::Yes | QMessageBox::No,
                    owner);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void BoxMessageSink::show(QWidget* owner, const QString& caption, const QString& text,
                          MessageIcon icon, bool stayOnTop) {
    QMessageBox box(boxIcon(icon), caption, boxText(text), QMessageBox::Ok, owner);
    if (stayOnTop)
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.exec();
}

} // namespace k3vm5td
