// k3vm5td-cli results against stores filled through the records library: the list and
// its filters, one module's history, the per-day summary, CSV and JSON, the refusals, and
// sync with a server that cannot be reached.

#include "clitestkit.h"
#include "records/recordstore.h"
#include "records/storeurl.h"
#include "recordsamples.h"

#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

using namespace clitest;
using namespace recordtest;

// Every slot runs k3vm5td-cli as a child process against stores that initTestCase fills once
// through the records library, so the slots share m_dir, m_db and the records and must not change
// the filled store.
class TestCliResults : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // results() appends this as --db to every call, so those calls read the filled store and not
    // the default one.
    QString m_db; // "sqlite:PATH" of the filled store
    // Holds the six records written directly; the waiting SN-4 record is written separately and is
    // not kept here.
    std::vector<Record> m_records;

    // Points XDG_DATA_HOME into the temporary directory, so the tool's default store lands there
    // (see defaultStoreIn). It also removes kStoreEnvironment, so an inherited value cannot choose
    // a different store.
    QProcessEnvironment env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        e.remove(QString::fromLatin1(kStoreEnvironment));
        return e;
    }
    // --db m_db goes after the caller's arguments, so a filter or serial given in args still
    // targets the filled store.
    Result results(const QStringList& args) const {
        return runCli(QStringList{QStringLiteral("results")} + args +
                          QStringList{QStringLiteral("--db"), m_db},
                      env());
    }
    // SkipEmptyParts drops the empty piece after the final newline, so the count equals the number
    // of printed lines.
    static QStringList lines(const QString& text) {
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private slots:
    // Seven rows end up in line.sqlite: these six plus SN-4. That is why the "all" row of list
    // expects seven lines and csv expects 1 + 7 + 1 pieces.
    void initTestCase() {
        QVERIFY(QFile::exists(binary(QStringLiteral("k3vm5td-cli"))));
        QVERIFY(m_dir.isValid());
        const QString path = m_dir.filePath(QStringLiteral("line.sqlite"));
        m_db = QStringLiteral("sqlite:") + path;
        m_records.push_back(flashRecord("SN-1", stationTime("2026-03-03T08:00:00")));
        m_records.push_back(testRecord("SN-1", stationTime("2026-03-03T08:05:00"), kFail));
        m_records.push_back(testRecord("SN-1", stationTime("2026-03-03T08:30:00"), kPass));
        // The semicolon and quotes exercise CSV quoting and exact --serial matching.
        m_records.push_back(testRecord("SN;\"2\"", stationTime("2026-03-03T09:00:00"), kPass));
        // An empty serial is listed as "(no serial)" with its port, and it appears in JSON as
        // null.
        m_records.push_back(testRecord(QString(), stationTime("2026-03-03T09:10:00"), kNoAnswer));
        m_records.push_back(testRecord("SN-3", stationTime("2026-03-04T08:00:00"), kFail));
        // Only this record has another station, so the station filter must yield SN-3 alone.
        m_records.back().station = QStringLiteral("line-3");
        StoreUrl url;
        url.path = path;
        StoreFailure why;
        auto store = RecordStore::open(url, why);
        QVERIFY(store);
        // These writes pass no server URL, and json() expects such a record to show unsent false.
        // The following write names a server on port 1 of the loopback address, which cannot be
        // reached, so SN-4 stays waiting and list shows it as [unsent].
        for (const Record& r : m_records)
            QVERIFY(!store->write(r).failed());
        // One record that waits for a server.
        QVERIFY(!store
                     ->write(testRecord("SN-4", stationTime("2026-03-04T09:00:00")), nullptr,
                             QStringLiteral("postgresql://station@127.0.0.1:1/production"))
                     .failed());
        // A file that is no store, and a store that a newer tool made.
        {
            // 2048 bytes of text make a file the tool must refuse as "is no record store".
            QFile notes(m_dir.filePath(QStringLiteral("notes.txt")));
            QVERIFY(notes.open(QIODevice::WriteOnly));
            notes.write(QByteArray(2048, 'n'));
        }
        StoreUrl newer;
        newer.path = m_dir.filePath(QStringLiteral("newer.sqlite"));
        // A real store is created first; the raw connection then raises schema_version to 7, so
        // the tool sees a schema newer than its own.
        QVERIFY(RecordStore::open(newer, why));
        {
            // A named connection keeps the default connection untouched. The block ends before
            // removeDatabase, because Qt expects every QSqlDatabase handle of a connection to be
            // gone before it is removed.
            QSqlDatabase raw =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
            raw.setDatabaseName(newer.path);
            QVERIFY(raw.open());
            QVERIFY(QSqlQuery(raw).exec(QStringLiteral("UPDATE schema_version SET version = 7")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    }

    // One line per record, oldest first; the filters narrow it.
    void list_data() {
        // Each entry is a substring that the line at the same position must contain, and the
        // number of lines must match exactly.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("expected"); // what each line holds, in order
        // Oldest first: SN-3 at 08:00 on the 4th comes before the unsent SN-4 at 09:00.
        QTest::newRow("all") << QStringList{} << QStringList{"flash  SN-1 ",
                                                             "test   SN-1 ",
                                                             "test   SN-1 ",
                                                             "SN;\"2\"",
                                                             "(no serial) /dev/ttyUSB0",
                                                             "station line-3",
                                                             "[unsent]"};
        // "no-answer" must match the outcome printed as NO ANSWER; json() passes "NO ANSWER" for
        // the same record.
        QTest::newRow("outcome, any spelling")
            << QStringList{"--outcome", "no-answer"} << QStringList{"NO ANSWER"};
        // Two FAIL records: SN-1 at 08:05 and SN-3.
        QTest::newRow("outcome FAIL")
            << QStringList{"--outcome", "fail"} << QStringList{"SN-1", "SN-3"};
        QTest::newRow("station") << QStringList{"--station", "line-3"} << QStringList{"SN-3"};
        // The date includes the unsent SN-4, so the filter does not skip waiting records.
        QTest::newRow("since a date")
            << QStringList{"--since", "2026-03-04"} << QStringList{"SN-3", "SN-4"};
        // The start time is printed with the station's +01:00 offset.
        QTest::newRow("serial with a semicolon")
            << QStringList{"--serial", "SN;\"2\""} << QStringList{"2026-03-03 09:00:00 +01:00"};
    }
    // A record that is extra, missing or out of order changes either the count or a positional
    // substring and fails.
    void list() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, expected);
        const Result r = results(args);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        const QStringList got = lines(r.out);
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i)
            QVERIFY2(got[i].contains(expected[i]), qPrintable(got[i]));
    }

    // One module's history: its flash and its tests in time order, each with what every
    // check measured against its limit, or the image it got.
    void history() {
        // Comparing first positions checks time order: the flash must come before the failed test,
        // and that before the passing one.
        const Result r = results({QStringLiteral("SN-1")});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        const QString out = r.out;
        const qsizetype flash = out.indexOf(QStringLiteral("flash  SN-1"));
        const qsizetype failed = out.indexOf(QStringLiteral("FAIL"));
        const qsizetype passed = out.indexOf(QStringLiteral("PASS"));
        QVERIFY2(flash >= 0 && flash < failed && failed < passed, qPrintable(out));
        QVERIFY(out.contains(QStringLiteral("    image CAN:500K, 12564 bytes, SHA-256 9f86d08")));
        QVERIFY2(
            out.contains(QStringLiteral("    Y01 rate: fail, 950.2 Hz (expected 1000 ± 20 Hz)")),
            qPrintable(out));
        QVERIFY(out.contains(QStringLiteral("    module firmware: pass")));
        // Other modules' records must not leak into SN-1's history.
        QVERIFY(!out.contains(QStringLiteral("SN-3")));
        // An unknown serial is no error: exit 0, nothing on stdout, and the reason on stderr.
        const Result none = results({QStringLiteral("SN-404")});
        QCOMPARE(none.exitCode, 0);
        QVERIFY(none.out.isEmpty());
        QVERIFY(none.err.contains(QStringLiteral("no records of 'SN-404'")));
    }

    // On 2026-03-03 there are four tests (SN-1 FAIL, SN-1 PASS, SN;"2" PASS, no serial NO ANSWER)
    // across three modules. Two of them passed, and only SN;"2" passed on its first test; 1 of 3
    // gives 33.3 %. The 2026-03-04 records form the second day.
    void summary() {
        const Result text = results({QStringLiteral("--summary")});
        QVERIFY2(text.exitCode == 0, qPrintable(text.err));
        const QStringList rows = lines(text.out);
        QCOMPARE(rows.size(), 3); // a header and two days
        // 2026-03-03: 4 tests of 3 modules; SN-1 failed first and passed on retest.
        QVERIFY2(rows[1].startsWith(QStringLiteral("2026-03-03")), qPrintable(rows[1]));
        // The failed SN-1 test failed its rate check, as history shows; SN-3's failure falls on
        // the other day.
        QVERIFY2(rows[1].contains(QStringLiteral("rate 1")), qPrintable(rows[1]));
        QVERIFY2(rows[1].contains(QStringLiteral("NO ANSWER 1")), qPrintable(rows[1]));
        QVERIFY2(rows[1].contains(QStringLiteral("33.3 %")), qPrintable(rows[1]));

        // In JSON there is no header: one object per line, one line per day.
        const Result json = results({QStringLiteral("--summary"), QStringLiteral("--json")});
        QCOMPARE(json.exitCode, 0);
        const QStringList days = lines(json.out);
        QCOMPARE(days.size(), 2);
        const QJsonObject d = QJsonDocument::fromJson(days[0].toUtf8()).object();
        QCOMPARE(d[QStringLiteral("day")].toString(), QStringLiteral("2026-03-03"));
        QCOMPARE(d[QStringLiteral("runs")].toInt(), 4);
        QCOMPARE(d[QStringLiteral("tested")].toInt(), 3);
        QCOMPARE(d[QStringLiteral("passed")].toInt(), 2);
        QCOMPARE(d[QStringLiteral("first_pass")].toInt(), 1);
        QCOMPARE(d[QStringLiteral("flashed")].toInt(), 1);
        QCOMPARE(d[QStringLiteral("failures_by_check")].toObject()[QStringLiteral("rate")].toInt(),
                 1);
    }

    // The CSV as a spreadsheet takes it: BOM, header, CRLF, a quoted serial, ISO times.
    void csv() {
        // QProcess is used directly so stdout stays raw bytes, which lets the BOM and the CR bytes
        // be checked.
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(binary(QStringLiteral("k3vm5td-cli")),
                {QStringLiteral("results"), QStringLiteral("--csv"), QStringLiteral("--db"), m_db});
        QVERIFY(p.waitForFinished(kProcessTimeoutMs));
        QCOMPARE(p.exitCode(), 0);
        const QByteArray bytes = p.readAllStandardOutput();
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"
                                 "id,kind,started,"));
        // mid(3) skips the BOM. Splitting at '\n' gives the header, seven records and an empty
        // piece after the final CRLF.
        const QList<QByteArray> rows = bytes.mid(3).split('\n');
        QCOMPARE(rows.size(), 1 + 7 + 1); // header, records, nothing after the last CRLF
        // Every piece but the empty tail must end in '\r', so each line ends with CRLF.
        for (int i = 0; i + 1 < rows.size(); ++i)
            QVERIFY(rows[i].endsWith('\r'));
        // The field is quoted because it holds ';' and '"', and each inner quote is doubled.
        QVERIFY(bytes.contains(",\"SN;\"\"2\"\"\","));
        QVERIFY(bytes.contains(",2026-03-03T08:05:00.000+01:00,"));
    }

    void json() {
        // Only one record matches, so the whole of stdout parses as a single JSON object.
        const Result r = results(
            {QStringLiteral("--json"), QStringLiteral("--outcome"), QStringLiteral("NO ANSWER")});
        QCOMPARE(r.exitCode, 0);
        const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
        QVERIFY(o[QStringLiteral("serial")].isNull());
        QCOMPARE(o[QStringLiteral("port")].toString(), QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(o[QStringLiteral("unsent")].toBool(), false);
        QCOMPARE(o[QStringLiteral("checks")].toArray().size(), 5);
        QCOMPARE(o[QStringLiteral("started")].toString(),
                 QStringLiteral("2026-03-03T09:10:00.000+01:00"));
    }

    // Stores that cannot be used: their own exit code and words; a URL with a password is
    // refused as usage without showing the password.
    void refusals_data() {
        // {DIR} is replaced by the temporary directory in refusals(). Store problems exit with 4
        // and usage errors with 2.
        QTest::addColumn<QString>("db");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("no store") << "sqlite:{DIR}/notes.txt" << 4 << "is no record store";
        QTest::newRow("newer schema") << "sqlite:{DIR}/newer.sqlite" << 4
                                      << "was made by a newer version of the tool (schema "
                                         "version 7;";
        QTest::newRow("unreachable")
            << "postgresql://station@127.0.0.1:1/production" << 4 << "cannot be reached";
        QTest::newRow("password") << "postgresql://station:s3cret@db/production" << 2
                                  << "a password does not go into the URL";
        // A bare path without a scheme is refused as usage, not opened as SQLite.
        QTest::newRow("no scheme") << "{DIR}/line.sqlite" << 2 << "a store is sqlite:PATH or";
    }
    void refusals() {
        QFETCH(QString, db);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        db.replace(QStringLiteral("{DIR}"), m_dir.path());
        // runCli is called directly because results() would add m_db as a second --db.
        const Result r = runCli({QStringLiteral("results"), QStringLiteral("--db"), db}, env());
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        // Checked for every row: the password must never be echoed, even on other refusals.
        QVERIFY(!r.err.contains(QStringLiteral("s3cret")));
    }

    // sync: a record that waits for a server that cannot be reached stays waiting, and
    // the tool says so with the store's exit code. The waiting record shows as such.
    void syncWithoutServer() {
        // With env(), the default store lies under the temporary XDG_DATA_HOME, which
        // defaultStoreIn mirrors.
        QProcessEnvironment e = env();
        // The local store is the spool: put one waiting record there.
        StoreFailure why;
        {
            auto local = RecordStore::open(defaultStoreIn(e), why);
            QVERIFY(local);
            QVERIFY(!local
                         ->write(testRecord("SN-W", stationTime("2026-03-04T10:00:00")), nullptr,
                                 QStringLiteral("postgresql://station@127.0.0.1:1/production"))
                         .failed());
        }
        // Without --db, sync reads the default store, which acts as the spool. An unreachable
        // server gives exit 4, the same as in refusals.
        const Result r = runCli({QStringLiteral("results"), QStringLiteral("sync")}, e);
        QCOMPARE(r.exitCode, 4);
        QVERIFY2(r.out.contains(QStringLiteral("sent 0 records; 1 left")), qPrintable(r.out));
        QVERIFY2(r.err.contains(QStringLiteral("1 record still waits in sqlite:")),
                 qPrintable(r.err));
        QVERIFY(r.err.contains(QStringLiteral("cannot be reached")));
        // Listing the default store shows the waiting record marked [unsent].
        const Result listed = runCli({QStringLiteral("results")}, e);
        QCOMPARE(listed.exitCode, 0);
        QVERIFY(listed.out.contains(QStringLiteral("SN-W")));
        QVERIFY(listed.out.contains(QStringLiteral("[unsent]")));
        // sync sends to a server only.
        const Result local = runCli(
            {QStringLiteral("results"), QStringLiteral("sync"), QStringLiteral("--db"), m_db}, e);
        // Naming a SQLite store as the sync target is a usage error.
        QCOMPARE(local.exitCode, 2);
    }

private:
    // Builds the path from e's XDG_DATA_HOME. The listing in syncWithoutServer shows SN-W, which
    // confirms the tool uses the same file.
    static StoreUrl defaultStoreIn(const QProcessEnvironment& e) {
        StoreUrl u;
        u.path =
            e.value(QStringLiteral("XDG_DATA_HOME")) + QStringLiteral("/k3vm5td/records.sqlite");
        return u;
    }
};

QTEST_GUILESS_MAIN(TestCliResults)
#include "tst_cli_results.moc"
