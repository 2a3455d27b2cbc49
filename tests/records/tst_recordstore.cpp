// The store on a real SQLite file: records written whole and read back whole, a second
// send stored once, untrusted serials stored as typed, every way a file can refuse, the
// schema's upgrade, the queries, and the spool for a server that cannot be reached.

#include "records/recordstore.h"
#include "recordsamples.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

using namespace k3vm5td::records;
using namespace recordtest;

Q_DECLARE_METATYPE(k3vm5td::records::Record)

namespace {

StoreUrl sqliteAt(const QString& path) {
    StoreUrl u;
    u.path = path;
    return u;
}

// A server that refuses at once: nothing listens on port 1 of this machine.
StoreUrl unreachableServer() {
    UrlProblem why = UrlProblem::None;
    return *parseStoreUrl(QStringLiteral("postgresql://station@127.0.0.1:1/production"), why);
}

// Runs SQL on the file directly, past the store, as another program would.
int countRows(const QString& path, const QString& sql) {
    int n = -1;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql) && q.next())
                n = q.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
    return n;
}

bool execOn(const QString& path, const QStringList& statements) {
    bool ok = true;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        for (const QString& s : statements)
            ok = ok && q.exec(s);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    return ok;
}

} // namespace

class TestRecordStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")),
                 "Qt's SQLite driver is missing (scripts/setup installs libqt6sql6-sqlite)");
        // The embedded store of this run, not the user's.
        qputenv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")).toUtf8());
    }

    // Every field of a test and of a flash comes back as written, the offset of the
    // station's clock included, and the checks in their order.
    void roundTrip_data() {
        QTest::addColumn<Record>("record");
        QTest::newRow("test") << testRecord(
            QStringLiteral("SN-0421"), stationTime("2026-03-04T09:15:02.123", -5 * 3600), kFail);
        QTest::newRow("flash") << flashRecord(QStringLiteral("SN-0421"),
                                              stationTime("2026-03-04T08:00:00", 8 * 3600));
        Record bare = testRecord(QString(), stationTime("2026-03-04T10:00:00"), kNoAnswer);
        bare.identity.reset();
        bare.firmware.clear();
        bare.checks.clear();
        bare.parameters = {};
        QTest::newRow("no serial, no answer") << bare;
    }
    void roundTrip() {
        QFETCH(Record, record);
        const QString file =
            path(QStringLiteral("roundtrip-%1.sqlite").arg(QTest::currentDataTag()));
        StoreFailure why;
        auto store = RecordStore::open(sqliteAt(file), why);
        QVERIFY2(store, qPrintable(why.detail));
        RecordStore::Written how = RecordStore::Written::AlreadyThere;
        why = store->write(record, &how);
        QVERIFY2(!why.failed(), qPrintable(why.detail));
        QCOMPARE(how, RecordStore::Written::Stored);
        store.reset();

        auto again = RecordStore::open(sqliteAt(file), why, RecordStore::Mode::Read);
        QVERIFY(again);
        const std::vector<Record> got = again->list({}, why);
        QVERIFY(!why.failed());
        QCOMPARE(got.size(), std::size_t(1));
        QCOMPARE(got[0].checks, record.checks);
        QCOMPARE(got[0].started.offsetFromUtc(), record.started.offsetFromUtc());
        QCOMPARE(got[0].started.time(), record.started.time());
        QCOMPARE(got[0].detail, record.detail);
        QVERIFY(got[0] == record);
        QCOMPARE(again->isUnsent(record.id, why), std::optional<bool>(false));
    }

    // A record sent twice (a sync after a write whose answer was lost) is kept once, its
    // checks too.
    void secondSendStoresOnce() {
        const QString file = path(QStringLiteral("twice.sqlite"));
        StoreFailure why;
        auto store = RecordStore::open(sqliteAt(file), why);
        QVERIFY(store);
        const Record r = testRecord(QStringLiteral("SN-7"), stationTime("2026-03-04T09:00:00"));
        QVERIFY(!store->write(r).failed());
        RecordStore::Written how = RecordStore::Written::Stored;
        QVERIFY(!store->write(r, &how).failed());
        QCOMPARE(how, RecordStore::Written::AlreadyThere);
        QCOMPARE(store->list({}, why).size(), std::size_t(1));
        QCOMPARE(countRows(file, QStringLiteral("SELECT count(*) FROM checks")),
                 int(r.checks.size()));
    }

    // Serials are untrusted: quotes, semicolons and SQL in them are stored as typed, found
    // by an exact filter, and change nothing else.
    void serialStoredAsTyped() {
        const QString file = path(QStringLiteral("serials.sqlite"));
        StoreFailure why;
        auto store = RecordStore::open(sqliteAt(file), why);
        QVERIFY(store);
        const QStringList serials{QStringLiteral("A\"B';DROP TABLE records;--"),
                                  QStringLiteral("x'); DELETE FROM checks; --"),
                                  QStringLiteral("%_*"), QStringLiteral("plain")};
        for (const QString& s : serials)
            QVERIFY(!store->write(testRecord(s, stationTime("2026-03-04T09:00:00"))).failed());
        for (const QString& s : serials) {
            Filter f;
            f.module = s;
            const std::vector<Record> got = store->list(f, why);
            QVERIFY(!why.failed());
            QCOMPARE(got.size(), std::size_t(1));
            QCOMPARE(got[0].serial, s);
            QCOMPARE(got[0].checks.size(), std::size_t(5));
        }
        QCOMPARE(store->list({}, why).size(), std::size_t(serials.size()));
    }

    // A store that may not be written says so as a value, is left as it was, and can
    // still be read.
    void readOnlyFile() {
        const QString file = path(QStringLiteral("readonly.sqlite"));
        StoreFailure why;
        {
            auto store = RecordStore::open(sqliteAt(file), why);
            QVERIFY(store);
            QVERIFY(!store->write(testRecord("SN-1", stationTime("2026-03-04T09:00:00"))).failed());
        }
        QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ReadOther));
        bool immutable = false;
#ifdef Q_OS_LINUX
        // Root writes whatever the mode says: make the file immutable for it instead.
        if (::geteuid() == 0)
            immutable =
                QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), file}) == 0;
#endif
        const auto undo = qScopeGuard([&] {
            if (immutable)
                QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), file});
            QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        });
        {
            QFile probe(file);
            if (probe.open(QIODevice::ReadWrite))
                QSKIP("this user writes a file of mode 0444 and chattr +i failed: no read-only "
                      "file can be made here");
        }
        auto store = RecordStore::open(sqliteAt(file), why);
        QVERIFY2(store, qPrintable(why.detail)); // up to date: opening writes nothing
        why = store->write(testRecord("SN-2", stationTime("2026-03-04T10:00:00")));
        QCOMPARE(why.error, StoreError::ReadOnly);
        QVERIFY(!why.detail.isEmpty());
        QCOMPARE(store->list({}, why).size(), std::size_t(1));
        // saveRecord has nowhere else for a local file's record: it says so.
        const SaveResult saved =
            saveRecord(testRecord("SN-3", stationTime("2026-03-04T11:00:00")), sqliteAt(file));
        QCOMPARE(saved.where, SavedTo::Nowhere);
        QCOMPARE(saved.store.error, StoreError::ReadOnly);
    }

    // Another program holding the database for writing: "locked", once the busy wait is
    // over, and the record is not half there.
    void lockedDatabase() {
        const QString file = path(QStringLiteral("locked.sqlite"));
        StoreFailure why;
        auto store = RecordStore::open(sqliteAt(file), why);
        QVERIFY(store);
        {
            QSqlDatabase other =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
            other.setDatabaseName(file);
            QVERIFY(other.open());
            QSqlQuery hold(other);
            QVERIFY(hold.exec(QStringLiteral("BEGIN EXCLUSIVE")));
            why = store->write(testRecord("SN-1", stationTime("2026-03-04T09:00:00")));
            QCOMPARE(why.error, StoreError::Locked);
            QVERIFY(hold.exec(QStringLiteral("ROLLBACK")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
        QCOMPARE(store->list({}, why).size(), std::size_t(0));
        QVERIFY(!store->write(testRecord("SN-1", stationTime("2026-03-04T09:00:00"))).failed());
    }

    // Files that are no store, and folders that cannot be made.
    void unusableFiles() {
        StoreFailure why;
        const QString text = path(QStringLiteral("notes.txt"));
        {
            QFile f(text);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, 'x'));
        }
        QVERIFY(!RecordStore::open(sqliteAt(text), why));
        QCOMPARE(why.error, StoreError::NotADatabase);
        QVERIFY(!RecordStore::open(sqliteAt(text + QStringLiteral("/under/a/file.sqlite")), why));
        QCOMPARE(why.error, StoreError::CannotCreate);
        QVERIFY(!RecordStore::open(sqliteAt(m_dir.path()), why));
        QCOMPARE(why.error, StoreError::CannotCreate);
        // Reading a store that is not there creates nothing.
        const QString absent = path(QStringLiteral("absent/records.sqlite"));
        QVERIFY(!RecordStore::open(sqliteAt(absent), why, RecordStore::Mode::Read));
        QCOMPARE(why.error, StoreError::Missing);
        QVERIFY(!QFileInfo::exists(absent));
    }

    // A store of the first schema (without the spool's columns) is upgraded when opened:
    // its records stay, new ones go in beside them, the version says 2.
    void upgradeFromVersion1() {
        const QString file = path(QStringLiteral("v1.sqlite"));
        QVERIFY(execOn(
            file,
            {QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
             QStringLiteral("INSERT INTO schema_version VALUES (1)"),
             QStringLiteral(
                 "CREATE TABLE records (id TEXT PRIMARY KEY, kind TEXT NOT NULL, started TEXT "
                 "NOT NULL, started_utc TEXT NOT NULL, ended TEXT, tool_version TEXT, station "
                 "TEXT, operator_name TEXT, serial TEXT NOT NULL, port TEXT NOT NULL, identity "
                 "INTEGER, firmware TEXT, outcome TEXT NOT NULL, exit_code INTEGER NOT NULL, "
                 "parameters TEXT, image_name TEXT, image_size BIGINT, image_sha256 TEXT, "
                 "verified INTEGER, detail TEXT)"),
             QStringLiteral("CREATE TABLE checks (record_id TEXT NOT NULL REFERENCES records "
                            "(id), seq INTEGER NOT NULL, channel INTEGER NOT NULL, check_key "
                            "TEXT NOT NULL, measured DOUBLE PRECISION, expected DOUBLE "
                            "PRECISION, limit_value DOUBLE PRECISION, unit TEXT, result TEXT "
                            "NOT NULL, PRIMARY KEY (record_id, seq))"),
             QStringLiteral("INSERT INTO records VALUES ('0b7e2f64-9d5c-4c3a-8f43-5d1c7a9e0001', "
                            "'test', '2025-12-01T08:00:00.000+01:00', "
                            "'2025-12-01T07:00:00.000Z', '2025-12-01T08:00:17.000+01:00', "
                            "'1.49', 'line-1', 'old', 'SN-OLD', '/dev/ttyUSB0', 18080, '1.50', "
                            "'PASS', 0, '{}', '', 0, '', NULL, '{}')"),
             QStringLiteral("INSERT INTO checks VALUES ('0b7e2f64-9d5c-4c3a-8f43-5d1c7a9e0001', "
                            "0, 0, 'rate', 1000.5, 1000, 20, 'Hz', 'pass')")}));
        StoreFailure why;
        auto store = RecordStore::open(sqliteAt(file), why);
        QVERIFY2(store, qPrintable(why.detail));
        QCOMPARE(countRows(file, QStringLiteral("SELECT max(version) FROM schema_version")),
                 kSchemaVersion);
        QCOMPARE(countRows(file, QStringLiteral("SELECT count(*) FROM schema_version")), 1);
        std::vector<Record> got = store->list({}, why);
        QCOMPARE(got.size(), std::size_t(1));
        QCOMPARE(got[0].serial, QStringLiteral("SN-OLD"));
        QCOMPARE(got[0].checks.size(), std::size_t(1));
        QCOMPARE(*got[0].checks[0].measured, 1000.5);
        QCOMPARE(store->isUnsent(got[0].id, why), std::optional<bool>(false));
        QVERIFY(!store
                     ->write(testRecord("SN-NEW", stationTime("2026-03-04T09:00:00")), nullptr,
                             QStringLiteral("postgresql://db:5432/x"))
                     .failed());
        QCOMPARE(store->unsent(why).size(), std::size_t(1));
    }

    // A store that a newer tool made is neither read nor written.
    void newerSchemaLeftAlone() {
        const QString file = path(QStringLiteral("newer.sqlite"));
        StoreFailure why;
        QVERIFY(RecordStore::open(sqliteAt(file), why));
        QVERIFY(execOn(file, {QStringLiteral("UPDATE schema_version SET version = 99")}));
        QVERIFY(!RecordStore::open(sqliteAt(file), why));
        QCOMPARE(why.error, StoreError::SchemaNewer);
        QCOMPARE(why.schemaVersion, 99);
        QCOMPARE(countRows(file, QStringLiteral("SELECT max(version) FROM schema_version")), 99);
    }

    // The queries over one small production history: two days, two stations, a module
    // that failed and passed on retest, one without a serial, and flashes.
    void queries() {
        const QString file = path(QStringLiteral("history.sqlite"));
        StoreFailure why;
        auto store = RecordStore::open(sqliteAt(file), why);
        QVERIFY(store);
        std::vector<Record> all;
        all.push_back(flashRecord("SN-1", stationTime("2026-03-03T08:00:00")));
        all.push_back(testRecord("SN-1", stationTime("2026-03-03T08:05:00"), kFail));
        all.push_back(testRecord("SN-1", stationTime("2026-03-03T08:30:00"), kPass));
        all.push_back(testRecord("SN-2", stationTime("2026-03-03T09:00:00"), kPass));
        all.push_back(testRecord(QString(), stationTime("2026-03-03T09:10:00"), kNoAnswer));
        all.push_back(testRecord(QString(), stationTime("2026-03-03T09:20:00"), kPass));
        all.push_back(flashRecord("SN-3", stationTime("2026-03-04T07:59:00"), kFlashFailed));
        all.push_back(testRecord("SN-3", stationTime("2026-03-04T08:00:00"), kFail));
        all.back().station = QStringLiteral("line-3");
        // A late evening test east of UTC: its day is the station's, not UTC's.
        all.push_back(testRecord("SN-4", stationTime("2026-03-04T00:30:00", 8 * 3600), kPass));
        // Written out of order: lists come in the order of time.
        for (int i : {3, 0, 8, 2, 1, 5, 4, 7, 6})
            QVERIFY(!store->write(all[std::size_t(i)]).failed());

        const auto ids = [](const std::vector<Record>& rs) {
            QList<QUuid> out;
            for (const Record& r : rs)
                out << r.id;
            return out;
        };
        Filter history;
        history.module = QStringLiteral("SN-1");
        QCOMPARE(ids(store->list(history, why)), (QList<QUuid>{all[0].id, all[1].id, all[2].id}));
        Filter byPort; // records without a serial go by their port
        byPort.module = QStringLiteral("/dev/ttyUSB0");
        QCOMPARE(ids(store->list(byPort, why)), (QList<QUuid>{all[4].id, all[5].id}));
        Filter failed;
        failed.outcome = kFail;
        QCOMPARE(ids(store->list(failed, why)), (QList<QUuid>{all[1].id, all[7].id}));
        Filter station;
        station.station = QStringLiteral("line-3");
        QCOMPARE(ids(store->list(station, why)), (QList<QUuid>{all[7].id}));
        Filter since;
        since.since = stationTime("2026-03-04T00:00:00");
        QCOMPARE(ids(store->list(since, why)), (QList<QUuid>{all[6].id, all[7].id}));

        const std::vector<DaySummary> days = store->summary({}, why);
        QVERIFY(!why.failed());
        QCOMPARE(days.size(), std::size_t(2));
        const DaySummary& d1 = days[0];
        QCOMPARE(d1.day, QDate(2026, 3, 3));
        QCOMPARE(d1.runs, 5);
        QCOMPARE(d1.tested, 4);    // SN-1, SN-2 and two modules without a serial
        QCOMPARE(d1.passed, 3);    // SN-1 on retest, SN-2, the second one without a serial
        QCOMPARE(d1.firstPass, 2); // SN-2 and the second one without a serial
        QCOMPARE(d1.firstPassYield(), 0.5);
        QCOMPARE(d1.flashed, 1);
        QCOMPARE(d1.failuresByCheck, (std::map<QString, int>{{QStringLiteral("rate"), 1}}));
        QCOMPARE(d1.runsByOutcome.at(kNoAnswer), 1);
        const DaySummary& d2 = days[1];
        QCOMPARE(d2.day, QDate(2026, 3, 4));
        QCOMPARE(d2.tested, 2);
        QCOMPARE(d2.passed, 1);
        QCOMPARE(d2.firstPass, 1);
        QCOMPARE(d2.flashFailed, 1);
        QCOMPARE(d2.failuresByCheck.at(QStringLiteral("rate")), 1);
    }

    // A server that cannot be reached: the record waits in the local store, marked
    // unsent for that server, and a sync that still cannot reach it leaves it waiting.
    void unreachableServerSpools() {
        const StoreUrl spool = sqliteAt(path(QStringLiteral("spool.sqlite")));
        const Record r = testRecord("SN-9", stationTime("2026-03-04T09:00:00"));
        const SaveResult saved = saveRecord(r, unreachableServer(), spool);
        QCOMPARE(saved.where, SavedTo::Spool);
        QCOMPARE(saved.store.error, StoreError::Unreachable);
        QVERIFY(!saved.spool.failed());
        StoreFailure why;
        auto local = RecordStore::open(spool, why);
        QVERIFY(local);
        const std::vector<Pending> pending = local->unsent(why);
        QCOMPARE(pending.size(), std::size_t(1));
        QVERIFY(pending[0].record == r);
        QCOMPARE(pending[0].destination, unreachableServer().display());
        local.reset();

        const SyncResult sync = syncUnsent(spool);
        QCOMPARE(sync.sent, 0);
        QCOMPARE(sync.left, 1);
        QCOMPARE(sync.server.error, StoreError::Unreachable);
        QCOMPARE(sync.failedServer, unreachableServer().display());
        // Nothing to sync from a spool that was never made.
        const SyncResult none = syncUnsent(sqliteAt(path(QStringLiteral("no-spool.sqlite"))));
        QVERIFY(!none.spool.failed());
        QCOMPARE(none.left + none.sent, 0);
    }
};

QTEST_GUILESS_MAIN(TestRecordStore)
#include "tst_recordstore.moc"
