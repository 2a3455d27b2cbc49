// The record options that test and flash take, read before any port opens: what is
// taken, what is refused as usage (exit 2), and the defaults.

#include "cli/clikit.h"
#include "cli/recordoptions.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace k3vm5td::cli;

// Each slot checks readRecordOptions on parsed arguments and a port count only; no device or port
// is opened.
class TestRecordOptions : public QObject {
    Q_OBJECT

    static int read(const QStringList& args, int ports, RecordOptions& options) {
        // In read(), a parse error returns -1 instead of an exit code, so refused rows count only
        // if readRecordOptions itself returns kExitUsage.
        Context ctx;
        ctx.command = QStringLiteral("test");
        ctx.args = parseArgs(args, recordOptionSpecs());
        if (!ctx.args.error.isEmpty())
            return -1;
        return readRecordOptions(ctx, ports, options);
    }

private slots:
    // Keeps an inherited store setting from reaching readRecordOptions or defaultStore(), which
    // defaults() compares.
    void initTestCase() { qunsetenv(k3vm5td::records::kStoreEnvironment); }

    void refused_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("ports");
        // The number of serials must equal the number of ports.
        QTest::newRow("fewer serials than ports") << QStringList{"--serial", "A"} << 2;
        QTest::newRow("more serials than ports")
            << QStringList{"--serial", "A", "--serial", "B"} << 1;
        // Trailing CR LF is trimmed (taken() turns "SN-1\r\n" into "SN-1"), so these two serials
        // are duplicates.
        QTest::newRow("one serial for two ports")
            << QStringList{"--serial", "A", "--serial", "A\r\n"} << 2;
        // After trimming, "\r\n" leaves an empty serial.
        QTest::newRow("empty serial") << QStringList{"--serial=\r\n"} << 1;
        QTest::newRow("control character") << QStringList{"--serial", "A\x1b"} << 1;
        QTest::newRow("65 characters")
            << QStringList{"--serial", QString(65, QLatin1Char('9'))} << 1;
        QTest::newRow("operator with a tab") << QStringList{"--operator", "a\tb"} << 1;
        QTest::newRow("empty station") << QStringList{"--station="} << 1;
        QTest::newRow("password in --db") << QStringList{"--db", "postgresql://u:p@h/d"} << 1;
        QTest::newRow("--db without a scheme") << QStringList{"--db", "/tmp/x.sqlite"} << 1;
    }
    void refused() {
        QFETCH(QStringList, args);
        QFETCH(int, ports);
        RecordOptions options;
        // kExitUsage is exit 2.
        QCOMPARE(read(args, ports, options), int(kExitUsage));
    }

    void taken() {
        QTemporaryDir dir;
        const QString reports = dir.filePath(QStringLiteral("reports/today"));
        RecordOptions options;
        // Two serials for two ports. The nested reports/today directory does not exist yet and
        // must be created.
        QCOMPARE(read({"--serial", "SN-1\r\n", "--serial", "SN;\"2\"", "--operator", "李明",
                       "--station", "line-2", "--db", "postgresql://station@db:6543/production",
                       "--report-dir", reports},
                      2, options),
                 int(kExitOk));
        QCOMPARE(options.serials, (QStringList{"SN-1", "SN;\"2\""}));
        QCOMPARE(options.operatorName, QStringLiteral("李明"));
        QCOMPARE(options.station, QStringLiteral("line-2"));
        QVERIFY(options.store.isServer());
        QCOMPARE(options.store.port, 6543);
        QVERIFY(QFileInfo(reports).isDir());
        k3vm5td::records::Record r;
        // Index 1 takes the second serial, and the given port is stamped as is.
        stampRecord(r, options, 1, QStringLiteral("/dev/ttyUSB1"));
        QCOMPARE(r.serial, QStringLiteral("SN;\"2\""));
        QCOMPARE(r.port, QStringLiteral("/dev/ttyUSB1"));
        QCOMPARE(r.station, QStringLiteral("line-2"));
        QVERIFY(!r.toolVersion.isEmpty());
    }

    // Without options: no serial (the record goes by its port), the host name as the
    // station, the embedded store, no report.
    void defaults() {
        RecordOptions options;
        // Three ports with no serials is accepted; serialFor(2) returns empty instead of failing.
        QCOMPARE(read({}, 3, options), int(kExitOk));
        QVERIFY(options.serials.isEmpty());
        QVERIFY(options.serialFor(2).isEmpty());
        QCOMPARE(options.station, defaultStation());
        QCOMPARE(options.store, k3vm5td::records::defaultStore());
        QVERIFY(options.reportDir.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestRecordOptions)
#include "tst_recordoptions.moc"
