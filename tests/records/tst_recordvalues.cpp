// The values around a record that need no store: serials as typed or scanned, store URLs,
// report file names, and the CSV a spreadsheet opens.

#include "records/recordexport.h"
#include "records/reportname.h"
#include "records/serialnumber.h"
#include "records/storeurl.h"
#include "recordsamples.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace k3vm5td::records;
using namespace recordtest;

// Registering both enums as metatypes lets QTest::addColumn and QFETCH carry them as column types;
// without these declarations the data columns below do not compile.
Q_DECLARE_METATYPE(k3vm5td::records::SerialProblem)
Q_DECLARE_METATYPE(k3vm5td::records::UrlProblem)

class TestRecordValues : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the text as it arrives, the text that must be stored (empty when refused),
    // and the problem cleanSerial must report; only line ends at the very end are forgiven, and
    // anything unprintable elsewhere refuses the whole serial.
    void serial_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("stored"); // empty: refused
        QTest::addColumn<SerialProblem>("why");
        const auto ok = SerialProblem::None;
        QTest::newRow("plain") << "SN-0421"
                               << "SN-0421" << ok;
        // A scanner's trailing CR LF or LF is stripped; the "two line ends" row shows that
        // repeated trailing line ends go as well, not just the last one.
        QTest::newRow("scanner CR LF") << "SN-0421\r\n"
                                       << "SN-0421" << ok;
        QTest::newRow("scanner LF") << "SN-0421\n"
                                    << "SN-0421" << ok;
        QTest::newRow("two line ends") << "SN-0421\r\n\r\n"
                                       << "SN-0421" << ok;
        // Quotes, semicolons and SQL-like text are stored exactly as typed: cleaning neither
        // escapes nor rejects them.
        QTest::newRow("quotes and semicolons as typed") << "A\"B';DROP TABLE records;--"
                                                        << "A\"B';DROP TABLE records;--" << ok;
        QTest::newRow("inner blank kept") << "LOT 7 / 0421"
                                          << "LOT 7 / 0421" << ok;
        QTest::newRow("Chinese") << "模块-0421"
                                 << "模块-0421" << ok;
        QTest::newRow("64 characters")
            << QString(64, QLatin1Char('x')) << QString(64, QLatin1Char('x')) << ok;
        // Characters, not UTF-16 units: 64 characters outside the BMP are 128 units.
        const QString emoji = QString::fromUcs4(U"\U0001F600");
        QTest::newRow("64 characters outside the BMP")
            << emoji.repeated(64) << emoji.repeated(64) << ok;
        // 65 is the first refused length, so 64 characters is the largest accepted serial, counted
        // as code points per the emoji row.
        QTest::newRow("65 characters")
            << QString(65, QLatin1Char('x')) << QString() << SerialProblem::TooLong;
        // Empty input, a lone line end and only blanks all report Empty rather than NotPrintable,
        // so stripping comes before the emptiness check.
        QTest::newRow("empty") << "" << QString() << SerialProblem::Empty;
        QTest::newRow("only a line end") << "\r\n" << QString() << SerialProblem::Empty;
        QTest::newRow("blanks") << "   " << QString() << SerialProblem::Empty;
        // Tab, an inner line end and an escape sequence are refused as NotPrintable, even though a
        // trailing line end would have been stripped.
        QTest::newRow("tab") << "SN\t0421" << QString() << SerialProblem::NotPrintable;
        QTest::newRow("line end inside") << "SN\n0421" << QString() << SerialProblem::NotPrintable;
        QTest::newRow("escape sequence") << "\x1b[2JSN" << QString() << SerialProblem::NotPrintable;
        QTest::newRow("NUL") << QString(QChar(0)) + QStringLiteral("SN") << QString()
                             << SerialProblem::NotPrintable;
        // Half a surrogate pair is refused, while the complete pairs in the emoji row pass.
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + QStringLiteral("SN")
                                        << QString() << SerialProblem::NotPrintable;
    }
    // cleanSerial returns the stored text as an optional and reports the problem through its
    // second argument.
    void serial() {
        QFETCH(QString, raw);
        QFETCH(QString, stored);
        QFETCH(SerialProblem, why);
        // Starts at None, so a success that leaves the out-parameter untouched still matches the
        // expected None.
        SerialProblem got = SerialProblem::None;
        const std::optional<QString> s = cleanSerial(raw, got);
        QCOMPARE(got, why);
        // Ties the two outputs together: a value comes back exactly when no problem is reported.
        QCOMPARE(s.has_value(), why == SerialProblem::None);
        if (s)
            QCOMPARE(*s, stored);
    }

    // Refused rows fill user, host, port and database with empties and zero; they are never
    // compared, because storeUrl returns as soon as parsing fails.
    void storeUrl_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<UrlProblem>("why");
        QTest::addColumn<QString>("display"); // what may be shown; empty when refused
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("database");
        const auto ok = UrlProblem::None;
        // An SQLite store is shown with the platform's native separators, so on Windows the
        // expected display carries backslashes; its server fields are not compared because
        // isServer() is false.
        QTest::newRow("sqlite") << "sqlite:/var/lib/k3vm5td/line2.sqlite" << ok
                                << QStringLiteral("sqlite:") +
                                       QDir::toNativeSeparators(
                                           QStringLiteral("/var/lib/k3vm5td/line2.sqlite"))
                                << ""
                                << "" << 0 << "";
        // An omitted port is shown as 5432, so the display always names the port explicitly.
        QTest::newRow("server") << "postgresql://station@db.plant.local/production" << ok
                                << "postgresql://station@db.plant.local:5432/production"
                                << "station"
                                << "db.plant.local" << 5432 << "production";
        QTest::newRow("server and port") << "postgresql://station@10.0.0.5:6543/production" << ok
                                         << "postgresql://station@10.0.0.5:6543/production"
                                         << "station"
                                         << "10.0.0.5" << 6543 << "production";
        QTest::newRow("postgres:// without a user")
            << "postgres://db/production" << ok << "postgresql://db:5432/production"
            << ""
            << "db" << 5432 << "production";
        // The IPv6 host is stored without brackets but displayed with them, so the display still
        // parses back.
        QTest::newRow("IPv6") << "postgresql://station@[::1]:5433/production" << ok
                              << "postgresql://station@[::1]:5433/production"
                              << "station"
                              << "::1" << 5433 << "production";
        // The user field holds the decoded "line@2", while the display keeps "%40", so the @ does
        // not split user from host when it is reparsed.
        QTest::newRow("user with an escaped @") << "postgresql://line%402@db/production" << ok
                                                << "postgresql://line%402@db:5432/production"
                                                << "line@2"
                                                << "db" << 5432 << "production";
        // Any password is refused, even an empty one after the colon.
        QTest::newRow("password") << "postgresql://station:s3cret@db/production"
                                  << UrlProblem::HasPassword << ""
                                  << ""
                                  << "" << 0 << "";
        QTest::newRow("empty password")
            << "postgresql://station:@db/production" << UrlProblem::HasPassword << ""
            << ""
            << "" << 0 << "";
        // This URL has both a password and an out-of-range port, and HasPassword wins, so the
        // password check comes before the port check.
        QTest::newRow("password and a bad port")
            << "postgresql://station:s3cret@db:99999/production" << UrlProblem::HasPassword << ""
            << ""
            << "" << 0 << "";
        // Ports must be numeric and within 1 to 65535: 65536, 0 and "pg" all give BadPort.
        QTest::newRow("port past 65535")
            << "postgresql://station@db:65536/production" << UrlProblem::BadPort << ""
            << ""
            << "" << 0 << "";
        QTest::newRow("port 0") << "postgresql://station@db:0/production" << UrlProblem::BadPort
                                << ""
                                << ""
                                << "" << 0 << "";
        QTest::newRow("port not a number")
            << "postgresql://station@db:pg/production" << UrlProblem::BadPort << ""
            << ""
            << "" << 0 << "";
        // A database name is required; a trailing slash with nothing after it counts as none.
        QTest::newRow("no database") << "postgresql://station@db" << UrlProblem::NoDatabase << ""
                                     << ""
                                     << "" << 0 << "";
        QTest::newRow("no database after /")
            << "postgresql://station@db/" << UrlProblem::NoDatabase << ""
            << ""
            << "" << 0 << "";
        QTest::newRow("no host") << "postgresql:///production" << UrlProblem::NoHost << ""
                                 << ""
                                 << "" << 0 << "";
        // Query options such as sslmode are not accepted, so a URL that carries them is Malformed.
        QTest::newRow("options") << "postgresql://station@db/production?sslmode=disable"
                                 << UrlProblem::Malformed << ""
                                 << ""
                                 << "" << 0 << "";
        QTest::newRow("sqlite without a file") << "sqlite:" << UrlProblem::NoPath << ""
                                               << ""
                                               << "" << 0 << "";
        // A bare path with no scheme and a server scheme other than postgres are both
        // UnknownScheme.
        QTest::newRow("a bare path") << "/tmp/records.sqlite" << UrlProblem::UnknownScheme << ""
                                     << ""
                                     << "" << 0 << "";
        QTest::newRow("another server")
            << "mysql://station@db/production" << UrlProblem::UnknownScheme << ""
            << ""
            << "" << 0 << "";
        QTest::newRow("empty") << "" << UrlProblem::Empty << ""
                               << ""
                               << "" << 0 << "";
    }
    // Parses each row, checks the reported problem and presence as the serial test does, then
    // compares the display and, for server stores only, every parsed field.
    void storeUrl() {
        QFETCH(QString, text);
        QFETCH(UrlProblem, why);
        QFETCH(QString, display);
        QFETCH(QString, user);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, database);
        UrlProblem got = UrlProblem::None;
        const std::optional<StoreUrl> url = parseStoreUrl(text, got);
        QCOMPARE(got, why);
        QCOMPARE(url.has_value(), why == UrlProblem::None);
        if (!url)
            return;
        QCOMPARE(url->display(), display);
        if (url->isServer()) {
            QCOMPARE(url->user, user);
            QCOMPARE(url->host, host);
            QCOMPARE(url->port, port);
            QCOMPARE(url->database, database);
            // What is shown parses back to the same store.
            UrlProblem again = UrlProblem::None;
            // Round trip: the display must reparse to an equal StoreUrl, which holds only because
            // it adds the default port and keeps the user escaped.
            QCOMPARE(parseStoreUrl(url->display(), again), url);
        }
    }

    // --db wins over K3VM5TD_DB, which wins over the embedded store; an empty variable is
    // no choice.
    void chooseStore() {
        // The variable is saved and restored through a scope guard, because a failing QCOMPARE
        // returns early and would otherwise leave the process environment changed for later tests.
        const QByteArray saved = qgetenv(kStoreEnvironment);
        const auto restore = qScopeGuard([&] { qputenv(kStoreEnvironment, saved); });
        UrlProblem why = UrlProblem::None;
        StoreSource source = StoreSource::Default;
        // With both the option and the variable set, the option's path is the one chosen and the
        // source says Option.
        qputenv(kStoreEnvironment, "sqlite:/tmp/from-env.sqlite");
        QCOMPARE(
            k3vm5td::records::chooseStore(QStringLiteral("sqlite:/tmp/option.sqlite"), why, &source)
                ->path,
            QStringLiteral("/tmp/option.sqlite"));
        QCOMPARE(source, StoreSource::Option);
        QCOMPARE(k3vm5td::records::chooseStore(std::nullopt, why, &source)->path,
                 QStringLiteral("/tmp/from-env.sqlite"));
        QCOMPARE(source, StoreSource::Environment);
        // A refused variable makes chooseStore return nothing with HasPassword; it does not fall
        // through to the default store.
        qputenv(kStoreEnvironment, "postgresql://a:b@db/x");
        QVERIFY(!k3vm5td::records::chooseStore(std::nullopt, why, &source));
        QCOMPARE(why, UrlProblem::HasPassword);
        // Setting the variable to empty counts as no choice, so the default path is used and the
        // source reads Default.
        qputenv(kStoreEnvironment, "");
        QCOMPARE(k3vm5td::records::chooseStore(std::nullopt, why, &source)->path,
                 defaultStorePath());
        QCOMPARE(source, StoreSource::Default);
        QVERIFY(defaultStorePath().endsWith(QStringLiteral("/k3vm5td/records.sqlite")));
    }

    // Expected names follow serial_date-time_OUTCOME.html, with the station time written as digits
    // for year, month and day, a hyphen, then hour, minute and second.
    void reportName_data() {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("name");
        QTest::newRow("serial") << "SN-0421"
                                << "/dev/ttyUSB0"
                                << "PASS"
                                << "SN-0421_20260304-091502_PASS.html";
        // The space in the outcome becomes a hyphen: "NOT TESTED" gives "NOT-TESTED".
        QTest::newRow("outcome of two words") << "SN-0421"
                                              << "COM3"
                                              << "NOT TESTED"
                                              << "SN-0421_20260304-091502_NOT-TESTED.html";
        // With no serial, the last component of the port path stands in for it: the by-id path
        // yields "usb-FTDI-if00", and the Windows device path "\\.\COM12" yields "COM12".
        QTest::newRow("no serial: the port's name") << ""
                                                    << "/dev/serial/by-id/usb-FTDI-if00"
                                                    << "FAIL"
                                                    << "usb-FTDI-if00_20260304-091502_FAIL.html";
        QTest::newRow("no serial, Windows port") << ""
                                                 << "\\\\.\\COM12"
                                                 << "LINE LOST"
                                                 << "COM12_20260304-091502_LINE-LOST.html";
        // Each dot and slash becomes an underscore: "../../" is six characters, so six underscores
        // come before "etc_passwd", which leaves nothing that climbs out of the folder.
        QTest::newRow("path in the serial") << "../../etc/passwd"
                                            << "COM1"
                                            << "PASS"
                                            << "______etc_passwd_20260304-091502_PASS.html";
        // Traced: C, then ":" and "\" as two underscores, "a", "<" as one underscore, "b", ">|" as
        // two, "c", "?*\"" as three, then the separator underscore, which makes four underscores
        // after c.
        QTest::newRow("Windows separators and marks") << "C:\\a<b>|c?*\""
                                                      << "COM1"
                                                      << "PASS"
                                                      << "C__a_b__c____20260304-091502_PASS.html";
        // A bare device name gets an extra underscore, "NUL_", before the separator, so two
        // underscores follow it.
        QTest::newRow("a device name") << "NUL"
                                       << "COM1"
                                       << "PASS"
                                       << "NUL__20260304-091502_PASS.html";
        // Here the dot is replaced, giving "aux_txt", which is no longer a bare device name and
        // gets no extra underscore.
        QTest::newRow("a device name with a dot") << "aux.txt"
                                                  << "COM1"
                                                  << "PASS"
                                                  << "aux_txt_20260304-091502_PASS.html";
        QTest::newRow("trailing dot") << "SN."
                                      << "COM1"
                                      << "PASS"
                                      << "SN__20260304-091502_PASS.html";
        // Non-ASCII letters pass through unchanged.
        QTest::newRow("Chinese") << "模块0421"
                                 << "COM1"
                                 << "PASS"
                                 << "模块0421_20260304-091502_PASS.html";
    }
    // Checks the plain name and the numbered variant; number 3 inserts "-3" just before ".html".
    void reportName() {
        QFETCH(QString, serial);
        QFETCH(QString, port);
        QFETCH(QString, outcome);
        QFETCH(QString, name);
        Record r = testRecord(serial, stationTime(QStringLiteral("2026-03-04T09:15:02")), outcome);
        // The port is set after the record is built, because the empty-serial rows take their name
        // from it.
        r.port = port;
        QCOMPARE(reportFileName(r), name);
        QCOMPARE(reportFileName(r, 3),
                 QString(name).replace(QStringLiteral(".html"), QStringLiteral("-3.html")));
    }

    // A report never overwrites: a second report of the same name gets its own file, and
    // the first keeps its bytes.
    void reportNeverOverwrites() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const Record r = testRecord(QStringLiteral("SN-1"), stationTime("2026-03-04T09:15:02"));
        // createReportFile returns the opened file together with an error code; the file pointer
        // is null when creation fails.
        CreatedReport first = createReportFile(dir.path(), r);
        QVERIFY(first.file);
        first.file->write("first");
        first.file->close();
        CreatedReport second = createReportFile(dir.path(), r);
        QVERIFY(second.file);
        // The second report with the same record gets the "-2" form, the same numbering that
        // reportFileName(r, n) produces.
        QCOMPARE(QFileInfo(second.file->fileName()).fileName(),
                 QStringLiteral("SN-1_20260304-091502_PASS-2.html"));
        second.file->write("second");
        second.file->close();
        // The first QFile keeps its file name after close, so the file can be reopened by that
        // name to prove its bytes are unchanged.
        QFile check(first.file->fileName());
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), QByteArray("first"));
        // A folder that is not there is an error, not a loop over names.
        const CreatedReport none = createReportFile(dir.filePath(QStringLiteral("absent")), r);
        QVERIFY(!none.file);
        QVERIFY(none.error != QFileDevice::NoError);
    }

    // The CSV opens in a spreadsheet as it stands: a BOM, a header, one row per record,
    // ISO times; a field that holds a separator or quote is quoted, and one that a
    // spreadsheet would run as a formula is not.
    void csv() {
        // The serial starts with "=" and holds quotes and a semicolon, so it exercises formula
        // guarding and quoting in one field.
        Record tested = testRecord(QStringLiteral("=HYPERLINK(\"x\";\"y\")"),
                                   stationTime("2026-03-04T09:15:02"), kFail);
        Record flashed = flashRecord(QString(), stationTime("2026-03-04T08:00:00"));
        const QByteArray bytes = recordsCsv({tested, flashed});
        // These three bytes are the UTF-8 byte order mark, which lets a spreadsheet read the
        // non-ASCII fields correctly.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        // Rows end in CR LF; SkipEmptyParts drops the empty piece after the final line end, so
        // three lines mean a header plus one row per record.
        const QStringList lines =
            QString::fromUtf8(bytes.mid(3)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].startsWith(QStringLiteral("id,kind,started,ended,station,operator,"
                                                   "serial,port,")));
        // Traced: an apostrophe is prefixed to make "'=HYPERLINK(...)", each quote is doubled, and
        // the whole field is wrapped in quotes because it holds quotes and a semicolon; QVERIFY2
        // prints the row on failure.
        QVERIFY2(lines[1].contains(QStringLiteral(",\"'=HYPERLINK(\"\"x\"\";\"\"y\"\")\",")),
                 qPrintable(lines[1]));
        // Times are written as ISO text with milliseconds and the station's UTC offset.
        QVERIFY(lines[1].contains(QStringLiteral(",2026-03-04T09:15:02.000+01:00,")));
        QVERIFY(lines[1].contains(QStringLiteral(",Y01:rate,")));
        QVERIFY(lines[1].contains(QStringLiteral(",李明,")));
        QVERIFY(lines[2].contains(QStringLiteral(",flash,")));
        QVERIFY(lines[2].contains(QStringLiteral(",CAN:500K,12564,9f86d08")));
        // A leading minus also starts a formula, so "-5" gets the apostrophe; "a;b" is quoted for
        // its semicolon; plain text is left as it is.
        QCOMPARE(csvField(QStringLiteral("-5")), QStringLiteral("'-5"));
        QCOMPARE(csvField(QStringLiteral("a;b")), QStringLiteral("\"a;b\""));
        QCOMPARE(csvField(QStringLiteral("plain")), QStringLiteral("plain"));
    }
};

// QTEST_GUILESS_MAIN runs the tests under QCoreApplication, since none of them needs widgets.
QTEST_GUILESS_MAIN(TestRecordValues)
#include "tst_recordvalues.moc"
