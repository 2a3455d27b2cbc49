#pragma once

// Who and what a production record names, as `test` and `flash` take it from the command
// line: --serial (once per --port, in the same order), --operator, --station, --db (or
// K3VM5TD_DB) and --report-dir. All of it is read and checked before any port opens; a
// wrong value is a usage error (exit 2). Also the words for the store's failures, which
// every command that records says the same way.

#include "cli/args.h"
#include "records/record.h"
#include "records/recordstore.h"
#include "records/serialnumber.h"
#include "records/storeurl.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace k3vm5td::cli {

struct Context;

struct RecordOptions {
    QStringList serials; // one per port, in the order of the ports; empty when none given
    QString operatorName;
    QString station;
    records::StoreUrl store;
    QString reportDir; // empty: no per-module report

    // The serial of the i-th port; empty when none was given ("no serial").
    QString serialFor(int portIndex) const { return serials.value(portIndex); }
};

// The options as the commands' tables take them, and their lines of help; --report-dir
// only where reports: true (test, not flash).
QList<OptionSpec> recordOptionSpecs(bool reports = true);
QString recordOptionHelp(bool reports = true);

// The options of ctx for a run on portCount ports: kExitOk with options filled, or the
// usage error already said (exit 2).
int readRecordOptions(const Context& ctx, int portCount, RecordOptions& options);

// The who and where of a record for the i-th port: station, operator, serial, port and
// the tool's version.
void stampRecord(records::Record& record, const RecordOptions& options, int portIndex,
                 const QString& port);

// --db, else K3VM5TD_DB, else the embedded store: kExitOk with store set, or the usage
// error already said.
int readStoreOption(const Context& ctx, records::StoreUrl& store);

// The host name, the default station.
QString defaultStation();

QString serialProblemText(records::SerialProblem why);
QString urlProblemText(records::UrlProblem why);
// "the record store sqlite:/home/x/.local/share/k3vm5td/records.sqlite is read-only (...)"
QString storeFailureText(const records::StoreUrl& store, const records::StoreFailure& f);
// What became of a record, for the end of a verdict line: empty when it went where it was
// sent; "record kept locally, unsent: ..." when it waits in the spool; "RECORD NOT SAVED:
// ..." when it went nowhere.
QString saveResultText(const records::StoreUrl& store, const records::SaveResult& saved);

} // namespace k3vm5td::cli
