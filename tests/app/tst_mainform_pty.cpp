// placeholder
#include <QtTest>
class TestMainFormPty : public QObject {
    Q_OBJECT
};
QTEST_MAIN(TestMainFormPty)
#include "tst_mainform_pty.moc"
