// What every command of the command-line tool says the same way.

#include "cli/clikit.h"

#include <QtTest>

using namespace k3vm5td;

class TestCliKit : public QObject {
    Q_OBJECT

private slots:
    // The version register as every command prints it: the minor number has no leading
    // zero, as the window's caption shows it.
    void firmware_data() {
        QTest::addColumn<int>("versionRegister");
        QTest::addColumn<QString>("text");
        QTest::newRow("150") << 150 << "1.50";
        QTest::newRow("105") << 105 << "1.5";
        QTest::newRow("7") << 7 << "0.7";
        QTest::newRow("0") << 0 << "0.0";
        QTest::newRow("200") << 200 << "2.0";
        QTest::newRow("65535") << 65535 << "655.35";
    }
    void firmware() {
        QFETCH(int, versionRegister);
        QTEST(cli::firmwareText(static_cast<std::uint16_t>(versionRegister)), "text");
    }
};

QTEST_GUILESS_MAIN(TestCliKit)
#include "tst_clikit.moc"
