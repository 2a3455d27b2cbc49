#pragma once

// Runs inspect on the next modal window to appear, then closes it. Bounded: gives up
// after about five seconds, so that a missing dialog fails the test instead of hanging.

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <functional>
#include <memory>

inline void onNextModal(std::function<void(QWidget*)> inspect) {
    auto* timer = new QTimer;
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, inspect] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w && ++*tries < 1000)
            return;
        timer->stop();
        timer->deleteLater();
        if (!w)
            return;
        inspect(w);
        if (auto* d = qobject_cast<QDialog*>(w))
            d->reject();
        else
            w->close();
    });
    timer->start(5);
}
