// test and flash against a real PostgreSQL server: a throw-away cluster that pg_virtualenv
// starts for this program (ctest runs it as `pg_virtualenv -t -- tst_cli_records_pg`). Each
// module's record reaches the server whole; a server stopped while a module is tested
// leaves the record in the local store, unsent, and `results sync` sends it once.

#include "clitestkit.h"
#include "records/recordstore.h"

#include <QJsonArray>
#include <QStandardPaths>
#include <QtTest>

using namespace clitest;
using namespace k3vm5td::records;

namespace {

QString psql(const QString& sql) {
    QProcess p;
    p.start(QStringLiteral("psql"), {QStringLiteral("-Atc"), sql});
    if (!p.waitForFinished(kProcessTimeoutMs) || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

} // namespace

class TestCliRecordsPg : public QObject {
    Q_OBJECT

    QString m_url; // the server as --db takes it
    StoreUrl m_server;
    QStringList m_cluster; // version, name: for pg_ctlcluster
    bool m_stopped = false;

    bool cluster(const QString& action) {
        const int rc = QProcess::execute(
            QStringLiteral("pg_ctlcluster"),
            m_cluster + QStringList{action, QStringLiteral("-m"), QStringLiteral("fast")});
        m_stopped = action == QLatin1String("stop") ? rc == 0 : m_stopped && rc != 0;
        return rc == 0;
    }
    std::vector<Record> onServer(const QString& serial) {
        StoreFailure why;
        auto store = RecordStore::open(m_server, why);
        if (!store)
            return {};
        Filter f;
        f.module = serial;
        return store->list(f, why);
    }

private slots:
    void initTestCase() {
        CHECK_PROGRAMS_BUILT();
        for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE"})
            QVERIFY2(qEnvironmentVariableIsSet(v),
                     "no PostgreSQL server: run this test as `pg_virtualenv -t -- "
                     "tst_cli_records_pg` (scripts/setup installs postgresql)");
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("pg_ctlcluster")).isEmpty(),
                 "pg_ctlcluster is missing (postgresql-common)");
        m_url = QStringLiteral("postgresql://%1@%2:%3/%4")
                    .arg(qEnvironmentVariable("PGUSER"), qEnvironmentVariable("PGHOST"),
                         qEnvironmentVariable("PGPORT"), qEnvironmentVariable("PGDATABASE"));
        UrlProblem why = UrlProblem::None;
        const auto parsed = parseStoreUrl(m_url, why);
        QVERIFY2(parsed, qPrintable(m_url));
        m_server = *parsed;
        m_cluster = psql(QStringLiteral("SHOW cluster_name")).split(QLatin1Char('/'));
        QVERIFY2(m_cluster.size() == 2, "the server does not name its cluster");
    }

    void cleanup() {
        if (m_stopped)
            QVERIFY(cluster(QStringLiteral("start")));
    }

    // A test and a flash, each with its record on the server as the tool printed it.
    void recordsOnTheServer() {
        Sim module({"--fast"});
        CHECK_STARTED(module);
        const Result flashed =
            runCli({"flash", "--image", "500k", "--allow-placeholder", "--json", "--serial", "PG-1",
                    "--db", m_url, "--port", module.device()});
        QVERIFY2(flashed.exitCode == 0, qPrintable(flashed.out + flashed.err.right(400)));
        const Result tested = runCli({"test", "--yes", "--json", "--channels", "1", "--serial",
                                      "PG-1", "--db", m_url, "--port", module.device()});
        QVERIFY2(tested.exitCode == 0, qPrintable(tested.out + tested.err));
        const std::vector<Record> got = onServer(QStringLiteral("PG-1"));
        QCOMPARE(got.size(), std::size_t(2));
        QCOMPARE(got[0].kind, Kind::Flash);
        QCOMPARE(got[0].outcome, kFlashed);
        QCOMPARE(got[1].kind, Kind::Test);
        QCOMPARE(got[1].outcome, kPass);
        QJsonObject printed = lastJsonLine(tested.out);
        printed.remove(QStringLiteral("record"));
        QCOMPARE(got[1].detail, printed);
        int checks = 0;
        for (const QJsonValue& c : printed.value(QStringLiteral("channels")).toArray())
            checks += int(c.toObject().value(QStringLiteral("checks")).toArray().size());
        QVERIFY(checks >= 5);
        QVERIFY(got[1].checks.size() > std::size_t(checks)); // and the module's own
    }

    // The server stops while the module is tested: the verdict says the record waits
    // locally, and the test's own code stands; once the server is back, one sync sends
    // it, whole, and a second sends nothing.
    void serverStoppedMidRun() {
        Sim module;
        CHECK_STARTED(module);
        QProcess p;
        p.start(binary(QStringLiteral("k3vm5td-cli")),
                {"test", "--yes", "--channels", "1", "--serial", "PG-MID", "--db", m_url, "--port",
                 module.device()});
        QByteArray errText;
        QElapsedTimer t;
        t.start();
        while (!errText.contains("running Y00") && t.elapsed() < kProcessTimeoutMs &&
               p.state() != QProcess::NotRunning) {
            p.waitForReadyRead(200);
            errText += p.readAllStandardError();
        }
        QVERIFY2(errText.contains("running Y00"), errText.constData());
        QVERIFY(cluster(QStringLiteral("stop")));
        QVERIFY(p.waitForFinished(kProcessTimeoutMs));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(p.exitCode() == 0, qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("serial PG-MID: PASS")) &&
                     out.contains(QStringLiteral("record kept locally, unsent")),
                 qPrintable(out));
        QVERIFY(cluster(QStringLiteral("start")));
        QVERIFY(onServer(QStringLiteral("PG-MID")).empty());

        const Result sync = runCli({"results", "sync", "--json"});
        QVERIFY2(sync.exitCode == 0, qPrintable(sync.out + sync.err));
        QCOMPARE(lastJsonLine(sync.out).value(QStringLiteral("sent")).toInt(), 1);
        const std::vector<Record> got = onServer(QStringLiteral("PG-MID"));
        QCOMPARE(got.size(), std::size_t(1));
        QCOMPARE(got[0].outcome, kPass);
        QVERIFY(std::any_of(got[0].checks.begin(), got[0].checks.end(),
                            [](const CheckRow& c) { return c.channel == 0 && c.check == "rate"; }));
        const Result again = runCli({"results", "sync", "--json"});
        QCOMPARE(lastJsonLine(again.out).value(QStringLiteral("sent")).toInt(), 0);
        QCOMPARE(onServer(QStringLiteral("PG-MID")).size(), std::size_t(1));
    }
};

QTEST_GUILESS_MAIN(TestCliRecordsPg)
#include "tst_cli_records_pg.moc"
