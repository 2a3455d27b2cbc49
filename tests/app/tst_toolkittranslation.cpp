// The toolkit's standard buttons in Chinese, as the program loads its translation at start.

#include "app/toolkittranslation.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

using namespace k3vm5td;

// Runs under QTEST_MAIN, so an application object exists for the slot to install the translation
// into before any box is built.
class TestToolkitTranslation : public QObject {
    Q_OBJECT

private slots:
    void standardButtonsInChinese() {
        // Fails with the file's name when installToolkitTranslation returns false, which ends the
        // slot before any box is made.
        QVERIFY2(installToolkitTranslation(*qApp), "qtbase_zh_CN.qm was not found");
        // A Yes/No question and an Ok notice between them carry the three standard buttons checked
        // below; titles and texts play no part in the checks.
        QMessageBox question(QMessageBox::Warning, QStringLiteral("K3VM_5TD"),
                             QStringLiteral("是否继续？"), QMessageBox::Yes | QMessageBox::No);
        QMessageBox notice(QMessageBox::Information, QStringLiteral("串口错误"),
                           QStringLiteral("x"), QMessageBox::Ok);
        // The texts carry their keyboard shortcut, e.g. "是(&Y)".
        const auto text = [](QAbstractButton* b) { return b->text().remove(QLatin1Char('&')); };
        // startsWith rather than equality, since the word may be followed by its shortcut; a
        // failure prints the raw text, ampersand included.
        QVERIFY2(text(question.button(QMessageBox::Yes)).startsWith(QStringLiteral("是")),
                 qPrintable(question.button(QMessageBox::Yes)->text()));
        QVERIFY2(text(question.button(QMessageBox::No)).startsWith(QStringLiteral("否")),
                 qPrintable(question.button(QMessageBox::No)->text()));
        QVERIFY2(text(notice.button(QMessageBox::Ok)).startsWith(QStringLiteral("确定")),
                 qPrintable(notice.button(QMessageBox::Ok)->text()));
    }
};

QTEST_MAIN(TestToolkitTranslation)
#include "tst_toolkittranslation.moc"
