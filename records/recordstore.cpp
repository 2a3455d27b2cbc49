#include "records/recordstore.h"

#include <QAtomicInt>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <utility>

namespace k3vm5td::records {

namespace {

const QString kSqliteDriver = QStringLiteral("QSQLITE");
const QString kPostgresDriver = QStringLiteral("QPSQL");

// How long SQLite waits for another writer to let go before it says "locked".
constexpr int kSqliteBusyMs = 3000;
// libpq: a server that does not answer a connection within this many seconds is
// unreachable; one that stops answering on an open connection is found by TCP keepalives
// within about 5 + 3 × 2 s instead of the system's two hours.
const QString kPostgresOptions =
    QStringLiteral("connect_timeout=5;application_name=k3vm5td;keepalives=1;keepalives_idle=5;"
                   "keepalives_interval=2;keepalives_count=3");

// Stored bytes are untrusted too: a text column longer than this is cut when read back,
// so that a damaged or hostile store cannot make the tool take any amount of memory.
constexpr int kMaxTextRead = 1 << 20;

// One number for the advisory lock under which a PostgreSQL server's schema is created or
// upgraded, so that two stations starting at once do not both do it.
constexpr qint64 kSchemaLockKey = 0x6B33766D35746400; // "k3vm5td\0"

// SQLite's primary result codes (sqlite3.h), which the driver reports as the native code.
enum SqliteCode {
    kSqliteBusy = 5,
    kSqliteLocked = 6,
    kSqliteReadOnly = 8,
    kSqliteCorrupt = 11,
    kSqliteFull = 13,
    kSqliteCantOpen = 14,
    kSqliteNotADb = 26,
};

// The schema, step by step: step n brings a store from version n - 1 to n. A fresh store
// runs them all. Types that both SQLite and PostgreSQL take; times are ISO 8601 text.
const QList<QStringList>& schemaSteps() {
    static const QList<QStringList> steps = {
        // 1: the records and the measured value of each check.
        {QStringLiteral(
             "CREATE TABLE records ("
             "id TEXT PRIMARY KEY, kind TEXT NOT NULL, started TEXT NOT NULL, "
             "started_utc TEXT NOT NULL, ended TEXT, tool_version TEXT, station TEXT, "
             "operator_name TEXT, serial TEXT NOT NULL, port TEXT NOT NULL, identity INTEGER, "
             "firmware TEXT, outcome TEXT NOT NULL, exit_code INTEGER NOT NULL, parameters TEXT, "
             "image_name TEXT, image_size BIGINT, image_sha256 TEXT, verified INTEGER, "
             "detail TEXT)"),
         QStringLiteral("CREATE TABLE checks ("
                        "record_id TEXT NOT NULL REFERENCES records (id), seq INTEGER NOT NULL, "
                        "channel INTEGER NOT NULL, check_key TEXT NOT NULL, "
                        "measured DOUBLE PRECISION, expected DOUBLE PRECISION, "
                        "limit_value DOUBLE PRECISION, unit TEXT, result TEXT NOT NULL, "
                        "PRIMARY KEY (record_id, seq))"),
         QStringLiteral("CREATE INDEX records_serial ON records (serial)"),
         QStringLiteral("CREATE INDEX records_started ON records (started_utc)")},
        // 2: the spool: a record that a server did not take waits in the local store.
        {QStringLiteral("ALTER TABLE records ADD COLUMN sent INTEGER NOT NULL DEFAULT 1"),
         QStringLiteral("ALTER TABLE records ADD COLUMN destination TEXT")},
    };
    return steps;
}

const QString kRecordColumns = QStringLiteral(
    "id, kind, started, started_utc, ended, tool_version, station, operator_name, serial, port, "
    "identity, firmware, outcome, exit_code, parameters, image_name, image_size, image_sha256, "
    "verified, detail");
constexpr int kRecordColumnCount = 20;

QString idText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces);
}

// The instant in UTC as text that sorts as time does, for filters and order.
QString utcText(const QDateTime& t) {
    return t.isValid() ? t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")) : QString();
}

template <typename T> QVariant orNull(const std::optional<T>& v) {
    return v ? QVariant::fromValue(*v) : QVariant(QMetaType::fromType<T>());
}

QString jsonText(const QJsonObject& o) {
    return o.isEmpty() ? QString()
                       : QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QJsonObject jsonObject(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString textAt(const QSqlQuery& q, int i) {
    return q.value(i).toString().left(kMaxTextRead);
}

std::optional<double> doubleAt(const QSqlQuery& q, int i) {
    const QVariant v = q.value(i);
    if (v.isNull())
        return std::nullopt;
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? std::optional<double>(d) : std::nullopt;
}

std::optional<qint64> integerAt(const QSqlQuery& q, int i) {
    const QVariant v = q.value(i);
    if (v.isNull())
        return std::nullopt;
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

StoreFailure failure(StoreError e, QString detail = {}) {
    StoreFailure f;
    f.error = e;
    f.detail = std::move(detail);
    return f;
}

// What a driver's error means for the store.
StoreFailure fromSqlError(const QSqlError& e, bool postgres) {
    const QString detail = e.text().trimmed();
    const QString code = e.nativeErrorCode();
    if (!postgres) {
        bool ok = false;
        const int primary = code.toInt(&ok) & 0xFF;
        if (!ok)
            return failure(StoreError::Failed, detail);
        switch (primary) {
        case kSqliteBusy:
        case kSqliteLocked:
            return failure(StoreError::Locked, detail);
        case kSqliteReadOnly:
            return failure(StoreError::ReadOnly, detail);
        case kSqliteFull:
            return failure(StoreError::DiskFull, detail);
        case kSqliteCantOpen:
            return failure(StoreError::CannotCreate, detail);
        case kSqliteCorrupt:
        case kSqliteNotADb:
            return failure(StoreError::NotADatabase, detail);
        default:
            return failure(StoreError::Failed, detail);
        }
    }
    // The server gives every error of a statement an SQLSTATE; an error without one comes
    // from the client: no connection, or a connection that broke.
    if (code.isEmpty()) {
        const QString lower = detail.toLower();
        if (lower.contains(QLatin1String("password")) ||
            lower.contains(QLatin1String("authentication")))
            return failure(StoreError::Denied, detail);
        if (lower.contains(QLatin1String("does not exist")))
            return failure(StoreError::Missing, detail);
        return failure(StoreError::Unreachable, detail);
    }
    const QString cls = code.left(2);
    if (cls == QLatin1String("08") || cls == QLatin1String("57"))
        return failure(StoreError::Unreachable, detail); // connection lost, server shut down
    if (cls == QLatin1String("28") || code == QLatin1String("42501"))
        return failure(StoreError::Denied, detail);
    if (code == QLatin1String("3D000"))
        return failure(StoreError::Missing, detail);
    if (code == QLatin1String("53100"))
        return failure(StoreError::DiskFull, detail);
    if (code == QLatin1String("25006"))
        return failure(StoreError::ReadOnly, detail);
    if (code == QLatin1String("55P03") || cls == QLatin1String("40"))
        return failure(StoreError::Locked, detail);
    return failure(StoreError::Failed, detail);
}

QString nextConnectionName() {
    static QAtomicInt counter;
    return QStringLiteral("k3vm5td-records-%1").arg(counter.fetchAndAddRelaxed(1));
}

// The WHERE clause of a filter, on the records table under the given alias, with its
// values in the order of their placeholders.
struct Where {
    QString sql; // " WHERE ..." or empty
    QVariantList values;
};

Where whereOf(const Filter& f, const QString& alias, const QStringList& extra = {}) {
    QStringList terms = extra;
    Where w;
    const QString a = alias.isEmpty() ? QString() : alias + QLatin1Char('.');
    if (f.module) {
        terms << QStringLiteral("(%1serial = ? OR (%1serial = '' AND %1port = ?))").arg(a);
        w.values << *f.module << *f.module;
    }
    if (f.since) {
        terms << QStringLiteral("%1started_utc >= ?").arg(a);
        w.values << utcText(*f.since);
    }
    if (f.outcome) {
        terms << QStringLiteral("%1outcome = ?").arg(a);
        w.values << *f.outcome;
    }
    if (f.station) {
        terms << QStringLiteral("%1station = ?").arg(a);
        w.values << *f.station;
    }
    if (f.kind) {
        terms << QStringLiteral("%1kind = ?").arg(a);
        w.values << kindKey(*f.kind);
    }
    if (!terms.isEmpty())
        w.sql = QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND "));
    return w;
}

// A record from a row of kRecordColumns starting at column 0.
Record recordFrom(const QSqlQuery& q) {
    Record r;
    r.id = QUuid::fromString(q.value(0).toString());
    r.kind = kindFromKey(q.value(1).toString()).value_or(Kind::Test);
    r.started = fromIsoTime(textAt(q, 2));
    r.ended = fromIsoTime(textAt(q, 4));
    r.toolVersion = textAt(q, 5);
    r.station = textAt(q, 6);
    r.operatorName = textAt(q, 7);
    r.serial = textAt(q, 8);
    r.port = textAt(q, 9);
    if (const auto identity = integerAt(q, 10); identity && *identity >= 0 && *identity <= 0xFFFF)
        r.identity = static_cast<quint16>(*identity);
    r.firmware = textAt(q, 11);
    r.outcome = textAt(q, 12);
    r.exitCode = static_cast<int>(integerAt(q, 13).value_or(0));
    r.parameters = jsonObject(textAt(q, 14));
    r.imageName = textAt(q, 15);
    r.imageSize = integerAt(q, 16).value_or(0);
    r.imageSha256 = textAt(q, 17).toLatin1();
    if (const auto verified = integerAt(q, 18))
        r.verified = *verified != 0;
    r.detail = jsonObject(q.value(19).toString().left(kMaxTextRead));
    return r;
}

} // namespace

RecordStore::RecordStore(const StoreUrl& url, QString connection)
    : m_url(url), m_connection(std::move(connection)) {}

RecordStore::~RecordStore() {
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

std::unique_ptr<RecordStore> RecordStore::open(const StoreUrl& url, StoreFailure& why, Mode mode) {
    const bool postgres = url.isServer();
    const QString driver = postgres ? kPostgresDriver : kSqliteDriver;
    if (!QSqlDatabase::isDriverAvailable(driver)) {
        why = failure(StoreError::NoDriver, driver);
        return nullptr;
    }
    if (!postgres) {
        const QFileInfo file(url.path);
        if (mode == Mode::Read && !file.exists()) {
            why = failure(StoreError::Missing, url.path);
            return nullptr;
        }
        if (file.isDir()) {
            why = failure(StoreError::CannotCreate, url.path);
            return nullptr;
        }
        if (!QDir().mkpath(file.absolutePath())) {
            why = failure(StoreError::CannotCreate, file.absolutePath());
            return nullptr;
        }
    }
    // The connection is removed again by the store's destructor, or here on failure.
    std::unique_ptr<RecordStore> store(new RecordStore(url, nextConnectionName()));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, store->m_connection);
        if (postgres) {
            db.setHostName(url.host);
            db.setPort(url.port);
            db.setDatabaseName(url.database);
            db.setUserName(url.user);
            db.setConnectOptions(kPostgresOptions);
        } else {
            db.setDatabaseName(url.path);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kSqliteBusyMs));
        }
        if (!db.open()) {
            why = fromSqlError(db.lastError(), postgres);
            return nullptr;
        }
    }
    why = store->migrate();
    if (why.failed())
        return nullptr;
    return store;
}

namespace {

// A transaction on one connection; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(QSqlDatabase db) : m_db(std::move(db)) {}
    ~Transaction() {
        if (m_open)
            QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // SQLite takes the write lock at once (IMMEDIATE), so that a busy store is found before
    // anything is written, and waits its busy time-out for it.
    StoreFailure begin(bool postgres) {
        QSqlQuery q(m_db);
        if (!q.exec(postgres ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE")))
            return fromSqlError(q.lastError(), postgres);
        m_open = true;
        return {};
    }
    StoreFailure commit(bool postgres) {
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("COMMIT")))
            return fromSqlError(q.lastError(), postgres);
        m_open = false;
        return {};
    }

private:
    QSqlDatabase m_db;
    bool m_open = false;
};

// Runs a statement with its values bound; the failure, if any.
StoreFailure run(QSqlQuery& q, const QString& sql, const QVariantList& values, bool postgres) {
    // Only a statement with values is prepared: PostgreSQL prepares no CREATE or ALTER.
    if (values.isEmpty())
        return q.exec(sql) ? StoreFailure{} : fromSqlError(q.lastError(), postgres);
    if (!q.prepare(sql))
        return fromSqlError(q.lastError(), postgres);
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec())
        return fromSqlError(q.lastError(), postgres);
    return {};
}

} // namespace

StoreFailure RecordStore::migrate() {
    const bool postgres = m_url.isServer();
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    const QString hasVersionTable =
        postgres ? QStringLiteral("SELECT count(*) FROM information_schema.tables WHERE "
                                  "table_schema = current_schema() AND table_name = ?")
                 : QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                                  "name = ?");
    // The version as it stands: nothing is written to a store that is up to date, so that
    // a read-only one can still be read.
    const auto readVersion = [&](int& version) -> StoreFailure {
        QSqlQuery q(db);
        if (auto f = run(q, hasVersionTable, {QStringLiteral("schema_version")}, postgres);
            f.failed())
            return f;
        if (!q.next() || q.value(0).toInt() == 0) {
            version = 0;
            return {};
        }
        if (auto f =
                run(q, QStringLiteral("SELECT max(version) FROM schema_version"), {}, postgres);
            f.failed())
            return f;
        version = q.next() ? q.value(0).toInt() : 0;
        return {};
    };
    int version = 0;
    if (auto f = readVersion(version); f.failed())
        return f;
    const auto tooNew = [](int v) {
        StoreFailure f = failure(StoreError::SchemaNewer);
        f.schemaVersion = v;
        return f;
    };
    if (version > kSchemaVersion)
        return tooNew(version);
    if (version == kSchemaVersion)
        return {};

    Transaction t(db);
    if (auto f = t.begin(postgres); f.failed())
        return f;
    QSqlQuery q(db);
    if (postgres)
        if (auto f = run(q, QStringLiteral("SELECT pg_advisory_xact_lock(?)"), {kSchemaLockKey},
                         postgres);
            f.failed())
            return f;
    // Another station or process may have done it meanwhile.
    if (auto f = readVersion(version); f.failed())
        return f;
    if (version > kSchemaVersion)
        return tooNew(version);
    if (version == 0)
        if (auto f =
                run(q, QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"), {},
                    postgres);
            f.failed())
            return f;
    const QList<QStringList>& steps = schemaSteps();
    for (int v = version + 1; v <= kSchemaVersion; ++v)
        for (const QString& sql : steps[v - 1])
            if (auto f = run(q, sql, {}, postgres); f.failed())
                return f;
    if (auto f = run(q, QStringLiteral("DELETE FROM schema_version"), {}, postgres); f.failed())
        return f;
    if (auto f = run(q, QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"),
                     {kSchemaVersion}, postgres);
        f.failed())
        return f;
    return t.commit(postgres);
}

StoreFailure RecordStore::write(const Record& r, Written* how,
                                const std::optional<QString>& unsentTo) {
    return writeWith(r, how, unsentTo, {});
}

StoreFailure RecordStore::writeWith(const Record& r, Written* how,
                                    const std::optional<QString>& unsentTo,
                                    const std::function<void()>& midWrite) {
    const bool postgres = m_url.isServer();
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    Transaction t(db);
    if (auto f = t.begin(postgres); f.failed())
        return f;
    QSqlQuery q(db);
    const QString insert =
        QStringLiteral("INSERT INTO records (%1, sent, destination) VALUES (%2) "
                       "ON CONFLICT (id) DO NOTHING")
            .arg(kRecordColumns,
                 QStringLiteral("?, ").repeated(kRecordColumnCount + 1) + QStringLiteral("?"));
    QVariantList values = {
        idText(r.id),
        kindKey(r.kind),
        isoTime(r.started),
        utcText(r.started),
        isoTime(r.ended),
        r.toolVersion,
        r.station,
        r.operatorName,
        r.serial,
        r.port,
        r.identity ? QVariant(int(*r.identity)) : QVariant(QMetaType::fromType<int>()),
        r.firmware,
        r.outcome,
        r.exitCode,
        jsonText(r.parameters),
        r.imageName,
        r.imageSize,
        QString::fromLatin1(r.imageSha256),
        r.verified ? QVariant(int(*r.verified)) : QVariant(QMetaType::fromType<int>()),
        jsonText(r.detail),
        unsentTo ? 0 : 1,
        unsentTo ? QVariant(*unsentTo) : QVariant(QMetaType::fromType<QString>()),
    };
    // A null QString binds as NULL: the text columns take "" instead.
    for (QVariant& v : values)
        if (v.typeId() == QMetaType::QString && !v.isNull() && v.toString().isNull())
            v = QString(QLatin1String(""));
    if (auto f = run(q, insert, values, postgres); f.failed())
        return f;
    if (q.numRowsAffected() == 0) {
        // Sent before: the transaction ends without a change.
        if (how)
            *how = Written::AlreadyThere;
        return t.commit(postgres);
    }
    if (midWrite)
        midWrite();
    const QString insertCheck =
        QStringLiteral("INSERT INTO checks (record_id, seq, channel, check_key, measured, "
                       "expected, limit_value, unit, result) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    int seq = 0;
    for (const CheckRow& c : r.checks) {
        if (auto f = run(q, insertCheck,
                         {idText(r.id), seq++, c.channel, c.check, orNull(c.measured),
                          orNull(c.expected), orNull(c.limit), c.unit, c.result},
                         postgres);
            f.failed())
            return f;
    }
    if (auto f = t.commit(postgres); f.failed())
        return f;
    if (how)
        *how = Written::Stored;
    return {};
}

std::vector<Record> RecordStore::list(const Filter& filter, StoreFailure& why) const {
    const bool postgres = m_url.isServer();
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    std::vector<Record> records;
    QHash<QString, std::size_t> byId;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    const Where w = whereOf(filter, {});
    why = run(q,
              QStringLiteral("SELECT %1 FROM records%2 ORDER BY started_utc, id")
                  .arg(kRecordColumns, w.sql),
              w.values, postgres);
    if (why.failed())
        return {};
    while (q.next()) {
        byId.insert(q.value(0).toString(), records.size());
        records.push_back(recordFrom(q));
    }
    const Where cw = whereOf(filter, QStringLiteral("r"));
    why = run(q,
              QStringLiteral("SELECT c.record_id, c.channel, c.check_key, c.measured, c.expected, "
                             "c.limit_value, c.unit, c.result FROM checks c JOIN records r ON "
                             "r.id = c.record_id%1 ORDER BY c.record_id, c.seq")
                  .arg(cw.sql),
              cw.values, postgres);
    if (why.failed())
        return {};
    while (q.next()) {
        const auto it = byId.constFind(q.value(0).toString());
        if (it == byId.constEnd())
            continue; // a record written between the two queries
        CheckRow c;
        c.channel = static_cast<int>(integerAt(q, 1).value_or(kModuleLevel));
        c.check = textAt(q, 2);
        c.measured = doubleAt(q, 3);
        c.expected = doubleAt(q, 4);
        c.limit = doubleAt(q, 5);
        c.unit = textAt(q, 6);
        c.result = textAt(q, 7);
        records[*it].checks.push_back(c);
    }
    return records;
}

std::vector<DaySummary> RecordStore::summary(const Filter& filter, StoreFailure& why) const {
    const bool postgres = m_url.isServer();
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    const Where w = whereOf(filter, {});
    why = run(q,
              QStringLiteral("SELECT id, kind, serial, port, started, outcome FROM records%1 "
                             "ORDER BY started_utc, id")
                  .arg(w.sql),
              w.values, postgres);
    if (why.failed())
        return {};
    std::map<QDate, DaySummary> days;
    // Per day: the modules seen, and those that passed.
    std::map<QDate, QSet<QString>> seen, passed;
    QHash<QString, QDate> dayOfTest;
    while (q.next()) {
        // The station's own date: the start's local part.
        const QDate day = QDate::fromString(textAt(q, 4).left(10), Qt::ISODate);
        if (!day.isValid())
            continue;
        DaySummary& d = days[day];
        d.day = day;
        const QString outcome = textAt(q, 5);
        if (kindFromKey(q.value(1).toString()) == Kind::Flash) {
            ++(outcome == kFlashed ? d.flashed : d.flashFailed);
            continue;
        }
        const QString id = q.value(0).toString();
        dayOfTest.insert(id, day);
        ++d.runs;
        ++d.runsByOutcome[outcome];
        // A module without a serial cannot be told from the next one on its port.
        const QString serial = textAt(q, 2);
        const QString module = serial.isEmpty() ? QStringLiteral("\n") + id : serial;
        const bool pass = outcome == kPass;
        if (!seen[day].contains(module)) {
            seen[day].insert(module);
            ++d.tested;
            if (pass)
                ++d.firstPass;
        }
        if (pass && !passed[day].contains(module)) {
            passed[day].insert(module);
            ++d.passed;
        }
    }
    const Where cw = whereOf(filter, QStringLiteral("r"), {QStringLiteral("c.result = ?")});
    QVariantList values{kCheckFail};
    values += cw.values;
    why = run(q,
              QStringLiteral("SELECT DISTINCT c.record_id, c.check_key FROM checks c JOIN records "
                             "r ON r.id = c.record_id%1")
                  .arg(cw.sql),
              values, postgres);
    if (why.failed())
        return {};
    while (q.next()) {
        const auto it = dayOfTest.constFind(q.value(0).toString());
        if (it != dayOfTest.constEnd())
            ++days[*it].failuresByCheck[textAt(q, 1)];
    }
    std::vector<DaySummary> out;
    for (auto& [day, d] : days)
        out.push_back(std::move(d));
    return out;
}

std::vector<Pending> RecordStore::unsent(StoreFailure& why) const {
    const bool postgres = m_url.isServer();
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    why = run(q,
              QStringLiteral("SELECT id, destination FROM records WHERE sent = 0 "
                             "ORDER BY started_utc, id"),
              {}, postgres);
    if (why.failed())
        return {};
    QHash<QString, QString> destinations;
    while (q.next())
        destinations.insert(q.value(0).toString(), textAt(q, 1));
    if (destinations.isEmpty())
        return {};
    std::vector<Pending> pending;
    // The whole records, checks and all, through the one reader of records.
    Filter all;
    for (Record& r : list(all, why)) {
        const auto it = destinations.constFind(idText(r.id));
        if (it != destinations.constEnd())
            pending.push_back({std::move(r), *it});
    }
    return pending;
}

StoreFailure RecordStore::markSent(const QUuid& id) {
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    return run(q, QStringLiteral("UPDATE records SET sent = 1 WHERE id = ?"), {idText(id)},
               m_url.isServer());
}

std::optional<bool> RecordStore::isUnsent(const QUuid& id, StoreFailure& why) const {
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    why = run(q, QStringLiteral("SELECT sent FROM records WHERE id = ?"), {idText(id)},
              m_url.isServer());
    if (why.failed() || !q.next())
        return std::nullopt;
    return q.value(0).toInt() == 0;
}

SaveResult saveRecord(const Record& record, const StoreUrl& store, const StoreUrl& spool,
                      const std::function<void()>& midWrite) {
    SaveResult result;
    if (auto s = RecordStore::open(store, result.store)) {
        result.store = s->writeWith(record, &result.how, std::nullopt, midWrite);
        if (!result.store.failed()) {
            result.where = SavedTo::Store;
            return result;
        }
    }
    // Only a server's records wait locally: a local file that fails has nowhere better.
    if (!store.isServer() || spool == store)
        return result;
    if (auto local = RecordStore::open(spool, result.spool)) {
        result.spool = local->write(record, &result.how, store.display());
        if (!result.spool.failed())
            result.where = SavedTo::Spool;
    }
    return result;
}

SyncResult syncUnsent(const StoreUrl& spool, const std::optional<StoreUrl>& server) {
    SyncResult result;
    auto local = RecordStore::open(spool, result.spool, RecordStore::Mode::Read);
    if (!local) {
        // No local store yet: nothing waits.
        if (result.spool.error == StoreError::Missing)
            result.spool = {};
        return result;
    }
    std::vector<Pending> pending = local->unsent(result.spool);
    if (result.spool.failed())
        return result;
    // One connection per server; a server that fails keeps its records waiting.
    std::map<QString, std::unique_ptr<RecordStore>> open;
    QSet<QString> failedServers;
    for (const Pending& p : pending) {
        UrlProblem problem = UrlProblem::None;
        const std::optional<StoreUrl> target =
            server ? server : parseStoreUrl(p.destination, problem);
        const QString key = target ? target->display() : p.destination;
        if (!target || failedServers.contains(key)) {
            ++result.left;
            continue;
        }
        auto& store = open[key];
        StoreFailure f;
        if (!store)
            store = RecordStore::open(*target, f);
        RecordStore::Written how = RecordStore::Written::Stored;
        if (store)
            f = store->write(p.record, &how);
        if (f.failed()) {
            result.server = f;
            result.failedServer = key;
            failedServers.insert(key);
            store.reset();
            ++result.left;
            continue;
        }
        // The server has it: only now does it leave the queue. Should the mark fail, the
        // next sync sends it again and the server keeps it once.
        if (auto m = local->markSent(p.record.id); m.failed()) {
            result.spool = m;
            ++result.left;
            continue;
        }
        ++(how == RecordStore::Written::Stored ? result.sent : result.alreadyThere);
    }
    return result;
}

} // namespace k3vm5td::records
