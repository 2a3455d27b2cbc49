#pragma once

// The store of production records: an SQLite file or a PostgreSQL server, through Qt SQL
// (drivers QSQLITE and QPSQL). It creates its schema and upgrades it by version number,
// writes each record in one transaction with every value bound as a parameter, and takes
// a record it already holds (by its id) without storing it twice. Failures come back as
// values; the driver's own text travels beside them only as detail.

#include "records/record.h"
#include "records/storeurl.h"

#include <QDate>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace k3vm5td::records {

// The schema this build writes. An older store is upgraded when it is opened; a newer
// one is left alone (SchemaNewer).
inline constexpr int kSchemaVersion = 2;

enum class StoreError {
    None,
    NoDriver,     // Qt's driver for the store (QSQLITE or QPSQL) is not installed
    CannotCreate, // the SQLite file or its folder cannot be created or opened
    Missing,      // opened for reading: no such SQLite file; or the server has no such database
    NotADatabase, // the file is no SQLite database, or a damaged one
    Unreachable,  // the server cannot be reached, or the connection broke
    Denied,       // the server turned the user away: authentication, or no permission
    ReadOnly,     // the file or the database may not be written
    Locked,       // another program holds the database and did not let go in time
    DiskFull,
    SchemaNewer, // written by a newer version of the tool: neither read nor written here
    Failed,      // any other error the driver reported
};

struct StoreFailure {
    StoreError error = StoreError::None;
    QString detail;        // the driver's words, for a reader who digs
    int schemaVersion = 0; // SchemaNewer: the store's version

    bool failed() const { return error != StoreError::None; }
};

// Which records a query takes. Every field left empty takes all.
struct Filter {
    std::optional<QString> module; // a serial, or a port for records without a serial
    std::optional<QDateTime> since;
    std::optional<QString> outcome; // an outcome word, exactly as stored ("PASS")
    std::optional<QString> station;
    std::optional<Kind> kind;
};

// One day of tests, by the station's local date.
struct DaySummary {
    QDate day;
    int runs = 0;      // test records
    int tested = 0;    // modules tested (a module without a serial counts once per run)
    int passed = 0;    // modules that passed at least once that day
    int firstPass = 0; // modules whose first test that day passed
    int flashed = 0;   // flash records that ended kFlashed
    int flashFailed = 0;
    std::map<QString, int> failuresByCheck; // check key: test records in which it failed
    std::map<QString, int> runsByOutcome;   // outcome word: test records

    // firstPass / tested; 0 when nothing was tested.
    double firstPassYield() const { return tested > 0 ? double(firstPass) / tested : 0.0; }
};

// A record that a server did not take, waiting in the local store.
struct Pending {
    Record record;
    QString destination; // the server's URL (display form) it was meant for
};

class RecordStore {
public:
    enum class Mode {
        Write, // create the SQLite file (and its folder) when it is not there
        Read,  // a missing SQLite file is StoreError::Missing
    };
    enum class Written {
        Stored,
        AlreadyThere, // a record with this id was there: nothing was written
    };

    // Connects (an SQLite file is created in Write mode) and creates or upgrades the schema.
    static std::unique_ptr<RecordStore> open(const StoreUrl& url, StoreFailure& why,
                                             Mode mode = Mode::Write);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    const StoreUrl& url() const { return m_url; }

    // The record and its checks in one transaction: all of it, or nothing. unsentTo marks
    // it as waiting to be sent there (the spool).
    StoreFailure write(const Record& record, Written* how = nullptr,
                       const std::optional<QString>& unsentTo = std::nullopt);
    // write(), with midWrite run inside the transaction once the record's row is in and
    // before its checks: a seam for tests that break the connection there.
    StoreFailure writeWith(const Record& record, Written* how,
                           const std::optional<QString>& unsentTo,
                           const std::function<void()>& midWrite);

    // The records the filter takes, oldest first, each with its checks.
    std::vector<Record> list(const Filter& filter, StoreFailure& why) const;
    // The per-day summary of the records the filter takes, days in order.
    std::vector<DaySummary> summary(const Filter& filter, StoreFailure& why) const;
    // The records waiting to be sent, oldest first; and marking one as sent.
    std::vector<Pending> unsent(StoreFailure& why) const;
    StoreFailure markSent(const QUuid& id);
    // Whether the record with this id was written here and has not been sent on yet.
    std::optional<bool> isUnsent(const QUuid& id, StoreFailure& why) const;

private:
    RecordStore(const StoreUrl& url, QString connection);
    StoreFailure migrate();

    StoreUrl m_url;
    QString m_connection;
};

// Where saveRecord() put a record.
enum class SavedTo {
    Store,   // the store that was named
    Spool,   // the local store, marked unsent: the server did not take it
    Nowhere, // neither: the record is lost unless the caller keeps it
};

struct SaveResult {
    SavedTo where = SavedTo::Nowhere;
    RecordStore::Written how = RecordStore::Written::Stored;
    StoreFailure store; // why the named store did not take it
    StoreFailure spool; // why the local store did not either
};

// Writes the record into store; when that is a server that cannot be reached or fails
// on the way, into spool instead (by default the embedded store), marked unsent.
// midWrite: see RecordStore::writeWith().
SaveResult saveRecord(const Record& record, const StoreUrl& store,
                      const StoreUrl& spool = defaultStore(),
                      const std::function<void()>& midWrite = {});

struct SyncResult {
    int sent = 0;         // stored on their server now
    int alreadyThere = 0; // the server had them already (sent before, unmarked)
    int left = 0;         // still waiting
    StoreFailure spool;   // the local store could not be read or marked
    StoreFailure server;  // the last failure of a server
    QString failedServer; // its URL (display form)
};

// Sends every record waiting in spool to server when given, else to the server it was
// meant for, and marks each one sent once the server has it.
SyncResult syncUnsent(const StoreUrl& spool, const std::optional<StoreUrl>& server = std::nullopt);

} // namespace k3vm5td::records
