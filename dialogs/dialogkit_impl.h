/*
 * Lays out the value-write dialog's widgets on any type D that exposes the same public widget
 * pointers, taking sizes, caption, value length and start value from a ValueDialogShape. Every
 * widget except the group box is a child of GroupBox1, so positions are relative to it and the
 * widgets are deleted with the dialog. It only builds: it connects no signals and installs no key
 * filter, so the caller must wire the buttons and the value box itself.
 */
#pragma once

// The layout template of dialogkit.h.

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

namespace k3vm5td {

template <class D> void buildValueDialog(D& d, const ValueDialogShape& shape) {
    d.setWindowTitle(shape.caption);
    d.setFont(msSansSerif11());
    setFixedDialogFrame(d, shape.client, shape.stayOnTop);

    d.GroupBox1 = new QGroupBox(QStringLiteral(" 写至模块(D) 寄存器 "), &d);
    d.GroupBox1->setGeometry(4, 5, shape.groupWidth, 121);
    d.GroupBox1->setFont(songTi(16));
    // The group box gets red text; each child below sets its own colours so it does not inherit
    // that red.
    setTextColour(d.GroupBox1, kRed);

    d.CheckBox1 = new QCheckBox(QStringLiteral("写入后关闭对话框"), d.GroupBox1);
    d.CheckBox1->setGeometry(10, 21, 161, 25);
    d.CheckBox1->setFont(songTi(16));
    d.CheckBox1->setChecked(true);
    setTextColour(d.CheckBox1);

    d.Label2 = new QLabel(QStringLiteral("寄存器 D:"), d.GroupBox1);
    d.Label2->setFont(songTi(16));
    setTextColour(d.Label2, kBlue);
    d.Label2->move(10, 57);
    d.Label2->adjustSize();

    d.Edit2 = new QLineEdit(QStringLiteral("10000"), d.GroupBox1);
    d.Edit2->setGeometry(85, 52, shape.editWidth, 27);
    d.Edit2->setFont(songTi(19));
    // At most five characters, and disabled, so the register number can only be set by code.
    d.Edit2->setMaxLength(5);
    d.Edit2->setEnabled(false);
    setTextColour(d.Edit2);

    const auto picture = [&d](QStyle::StandardPixmap which) {
        return d.style()->standardIcon(which, nullptr, &d);
    };
    d.BitBtn1 = new QPushButton(picture(QStyle::SP_DialogApplyButton), QStringLiteral("写入(&W)"),
                                d.GroupBox1);
    d.BitBtn1->setGeometry(shape.buttonLeft, 51, 85, 28);

    d.Label3 = new QLabel(QStringLiteral("写入数值:"), d.GroupBox1);
    d.Label3->setFont(songTi(16));
    setTextColour(d.Label3, kBlue);
    d.Label3->move(10, 90);
    d.Label3->adjustSize();

    d.Edit1 = new QLineEdit(shape.initialValue, d.GroupBox1);
    d.Edit1->setGeometry(85, 85, shape.editWidth, 27);
    d.Edit1->setFont(songTi(19));
    d.Edit1->setMaxLength(shape.valueMaxLength);
    // Typed characters go through the key filter; an input method would go around it.
    d.Edit1->setAttribute(Qt::WA_InputMethodEnabled, false);
    setTextColour(d.Edit1);

    d.BitBtn3 = new QPushButton(picture(QStyle::SP_DialogCloseButton), QStringLiteral("关闭(&C)"),
                                d.GroupBox1);
    d.BitBtn3->setGeometry(shape.buttonLeft, 84, 85, 28);

    for (QPushButton* b : {d.BitBtn1, d.BitBtn3}) {
        b->setFont(songTi(16));
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    // The Tab chain is BitBtn1, Edit2, Edit1, BitBtn3, CheckBox1; Tab skips Edit2 because it is
    // disabled.
    QWidget::setTabOrder(d.BitBtn1, d.Edit2);
    QWidget::setTabOrder(d.Edit2, d.Edit1);
    QWidget::setTabOrder(d.Edit1, d.BitBtn3);
    QWidget::setTabOrder(d.BitBtn3, d.CheckBox1);
}

} // namespace k3vm5td
