// The store on a real PostgreSQL server: a throw-away cluster that pg_virtualenv starts
// for this program (ctest runs it as `pg_virtualenv -t -- tst_recordstore_pg`), with
// PGHOST, PGPORT, PGUSER, PGDATABASE and PGPASSWORD set. The server is stopped and started
// again under the test's hands to break a write halfway.

#include "records/recordstore.h"
#include "recordsamples.h"

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

using namespace k3vm5td::records;
using namespace recordtest;

Q_DECLARE_METATYPE(k3vm5td::records::Record)

namespace {

constexpr int kCommandTimeoutMs = 60000;

// psql -Atc SQL: the first row's first column, trimmed; or a null string on failure.
QString psql(const QString& sql, const QString& database = {}) {
    QProcess p;
    QStringList args{QStringLiteral("-Atc"), sql};
    if (!database.isEmpty())
        args << QStringLiteral("-d") << database;
    p.start(QStringLiteral("psql"), args);
    if (!p.waitForFinished(kCommandTimeoutMs) || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

class TestRecordStorePg : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    StoreUrl m_server;
    QStringList m_cluster; // version, name: for pg_ctlcluster
    bool m_stopped = false;

    StoreUrl spool(const QString& name) const {
        StoreUrl u;
        u.path = m_dir.filePath(name);
        return u;
    }
    StoreUrl database(const QString& name) const {
        StoreUrl u = m_server;
        u.database = name;
        return u;
    }
    bool cluster(const QString& action) {
        const int rc = QProcess::execute(
            QStringLiteral("pg_ctlcluster"),
            m_cluster + QStringList{action, QStringLiteral("-m"), QStringLiteral("fast")});
        m_stopped = action == QLatin1String("stop") ? rc == 0 : m_stopped && rc != 0;
        return rc == 0;
    }
    int rowsOf(const QUuid& id, const QString& table, const QString& column) {
        return psql(QStringLiteral("SELECT count(*) FROM %1 WHERE %2 = '%3'")
                        .arg(table, column, id.toString(QUuid::WithoutBraces)),
                    m_server.database)
            .toInt();
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // No silent skip: without a server this test fails and says how it is run.
        for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE"})
            QVERIFY2(qEnvironmentVariableIsSet(v),
                     "no PostgreSQL server: run this test as `pg_virtualenv -t -- "
                     "tst_recordstore_pg` (scripts/setup installs postgresql)");
        QVERIFY2(QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")),
                 "Qt's PostgreSQL driver is missing (scripts/setup installs libqt6sql6-psql)");
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("pg_ctlcluster")).isEmpty(),
                 "pg_ctlcluster is missing (postgresql-common)");
        qputenv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")).toUtf8());
        UrlProblem why = UrlProblem::None;
        const QString url =
            QStringLiteral("postgresql://%1@%2:%3/%4")
                .arg(qEnvironmentVariable("PGUSER"), qEnvironmentVariable("PGHOST"),
                     qEnvironmentVariable("PGPORT"), qEnvironmentVariable("PGDATABASE"));
        const auto parsed = parseStoreUrl(url, why);
        QVERIFY2(parsed, qPrintable(url));
        m_server = *parsed;
        // "15/regress": the cluster that pg_virtualenv made, to stop and start it.
        m_cluster = psql(QStringLiteral("SHOW cluster_name")).split(QLatin1Char('/'));
        QVERIFY2(m_cluster.size() == 2, "the server does not name its cluster");
    }

    void cleanup() {
        if (m_stopped)
            QVERIFY(cluster(QStringLiteral("start")));
    }

    void roundTrip_data() {
        QTest::addColumn<Record>("record");
        QTest::newRow("test") << testRecord(
            QStringLiteral("PG-1"), stationTime("2026-03-04T09:15:02.123", -5 * 3600), kFail);
        QTest::newRow("flash") << flashRecord(QStringLiteral("PG-1"),
                                              stationTime("2026-03-04T08:00:00", 8 * 3600));
    }
    void roundTrip() {
        QFETCH(Record, record);
        StoreFailure why;
        auto store = RecordStore::open(m_server, why);
        QVERIFY2(store, qPrintable(why.detail));
        QVERIFY(!store->write(record).failed());
        Filter f;
        f.kind = record.kind;
        f.module = record.serial;
        const std::vector<Record> got = store->list(f, why);
        QVERIFY2(!why.failed(), qPrintable(why.detail));
        QCOMPARE(got.size(), std::size_t(1));
        QCOMPARE(got[0].checks, record.checks);
        QCOMPARE(got[0].started.offsetFromUtc(), record.started.offsetFromUtc());
        QVERIFY(got[0] == record);
        QCOMPARE(psql(QStringLiteral("SELECT max(version) FROM schema_version"), m_server.database),
                 QString::number(kSchemaVersion));
    }

    // Sent twice, kept once; and serials with quotes and semicolons stored as typed.
    void secondSendAndUntrustedSerials() {
        StoreFailure why;
        auto store = RecordStore::open(m_server, why);
        QVERIFY(store);
        for (const QString& serial :
             {QStringLiteral("A\"B';DROP TABLE records;--"), QStringLiteral("x'); --;\\")}) {
            const Record r = testRecord(serial, stationTime("2026-03-04T10:00:00"));
            RecordStore::Written how = RecordStore::Written::AlreadyThere;
            QVERIFY(!store->write(r, &how).failed());
            QCOMPARE(how, RecordStore::Written::Stored);
            QVERIFY(!store->write(r, &how).failed());
            QCOMPARE(how, RecordStore::Written::AlreadyThere);
            QCOMPARE(rowsOf(r.id, QStringLiteral("records"), QStringLiteral("id")), 1);
            QCOMPARE(rowsOf(r.id, QStringLiteral("checks"), QStringLiteral("record_id")),
                     int(r.checks.size()));
            Filter f;
            f.module = serial;
            const std::vector<Record> got = store->list(f, why);
            QCOMPARE(got.size(), std::size_t(1));
            QCOMPARE(got[0].serial, serial);
        }
    }

    // Two stations that open a new database at the same moment: one creates the schema,
    // the other finds it; neither fails.
    void schemaCreatedOnceByTwoStations() {
        QVERIFY(!psql(QStringLiteral("CREATE DATABASE two_stations")).isNull());
        const StoreUrl url = database(QStringLiteral("two_stations"));
        StoreFailure a, b;
        const auto station = [&url](StoreFailure* why) {
            for (int i = 0; i < 5; ++i)
                if (!RecordStore::open(url, *why))
                    return;
        };
        std::thread first(station, &a);
        std::thread second(station, &b);
        first.join();
        second.join();
        QVERIFY2(!a.failed(), qPrintable(a.detail));
        QVERIFY2(!b.failed(), qPrintable(b.detail));
        QCOMPARE(psql(QStringLiteral("SELECT count(*) FROM schema_version"),
                      QStringLiteral("two_stations")),
                 QStringLiteral("1"));
    }

    // The server's refusals as values: no such database, a wrong password.
    void refusals() {
        StoreFailure why;
        QVERIFY(!RecordStore::open(database(QStringLiteral("no_such_database")), why));
        QCOMPARE(why.error, StoreError::Missing);
        const QByteArray password = qgetenv("PGPASSWORD");
        QVERIFY2(!password.isEmpty(), "pg_virtualenv sets PGPASSWORD");
        qputenv("PGPASSWORD", "wrong");
        const auto restore = qScopeGuard([&] { qputenv("PGPASSWORD", password); });
        QVERIFY(!RecordStore::open(m_server, why));
        QCOMPARE(why.error, StoreError::Denied);
        QVERIFY(!why.detail.contains(QStringLiteral("wrong")));
    }

    // The server goes down in the middle of a record: the server keeps nothing of it, the
    // local store keeps all of it, marked unsent; a sync sends it once, and a second sync
    // sends nothing.
    void serverStoppedMidWrite() {
        const StoreUrl local = spool(QStringLiteral("midwrite.sqlite"));
        const Record r = testRecord(QStringLiteral("PG-MID"), stationTime("2026-03-04T11:00:00"));
        const SaveResult saved =
            saveRecord(r, m_server, local, [this] { QVERIFY(cluster(QStringLiteral("stop"))); });
        QCOMPARE(saved.where, SavedTo::Spool);
        QCOMPARE(saved.store.error, StoreError::Unreachable);
        QVERIFY(cluster(QStringLiteral("start")));
        QCOMPARE(rowsOf(r.id, QStringLiteral("records"), QStringLiteral("id")), 0);
        QCOMPARE(rowsOf(r.id, QStringLiteral("checks"), QStringLiteral("record_id")), 0);

        const SyncResult first = syncUnsent(local);
        QVERIFY2(!first.server.failed(), qPrintable(first.server.detail));
        QCOMPARE(first.sent, 1);
        QCOMPARE(first.left, 0);
        StoreFailure why;
        auto server = RecordStore::open(m_server, why);
        QVERIFY(server);
        Filter f;
        f.module = r.serial;
        const std::vector<Record> got = server->list(f, why);
        QCOMPARE(got.size(), std::size_t(1));
        QVERIFY(got[0] == r);
        const SyncResult second = syncUnsent(local);
        QCOMPARE(second.sent + second.alreadyThere + second.left, 0);
        QCOMPARE(rowsOf(r.id, QStringLiteral("records"), QStringLiteral("id")), 1);
    }

    // The server down before the run ends: records wait; a sync while it is still down
    // leaves them; once it is back they go, and one sent again (its mark lost) is kept once.
    void serverDownThenBack() {
        const StoreUrl local = spool(QStringLiteral("down.sqlite"));
        QVERIFY(cluster(QStringLiteral("stop")));
        const Record a = testRecord(QStringLiteral("PG-A"), stationTime("2026-03-04T12:00:00"));
        const Record b = flashRecord(QStringLiteral("PG-A"), stationTime("2026-03-04T11:59:00"));
        for (const Record& r : {a, b}) {
            const SaveResult saved = saveRecord(r, m_server, local);
            QCOMPARE(saved.where, SavedTo::Spool);
            QCOMPARE(saved.store.error, StoreError::Unreachable);
        }
        const SyncResult whileDown = syncUnsent(local);
        QCOMPARE(whileDown.left, 2);
        QCOMPARE(whileDown.server.error, StoreError::Unreachable);
        QVERIFY(cluster(QStringLiteral("start")));
        const SyncResult back = syncUnsent(local);
        QCOMPARE(back.sent, 2);
        QCOMPARE(back.left, 0);
        // As if the mark had not made it to the file: sent again, stored once.
        StoreFailure why;
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("unmark"));
            db.setDatabaseName(local.path);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("UPDATE records SET sent = 0")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("unmark"));
        const SyncResult again = syncUnsent(local);
        QCOMPARE(again.alreadyThere, 2);
        QCOMPARE(again.sent, 0);
        QCOMPARE(rowsOf(a.id, QStringLiteral("records"), QStringLiteral("id")), 1);
        QCOMPARE(rowsOf(a.id, QStringLiteral("checks"), QStringLiteral("record_id")),
                 int(a.checks.size()));
    }
};

QTEST_GUILESS_MAIN(TestRecordStorePg)
#include "tst_recordstore_pg.moc"
