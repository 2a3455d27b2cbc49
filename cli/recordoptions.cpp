/*
 * Reads and checks the record options (serials, operator, station, store and report folder) and
 * turns the record layer's problem and failure codes into the sentences the commands print.
 * Serials, the operator and the station all pass through cleanSerial, so one set of rules on
 * length and printable characters covers them, and a bad value becomes a usage error that names
 * the option. The store comes from chooseStore, given --db or nothing. stampRecord then copies the
 * checked options into each port's record.
 */
#include "cli/recordoptions.h"

#include "cli/clikit.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

namespace k3vm5td::cli {

using namespace records;

namespace {

// One string per option, used both by recordOptionSpecs and when reading the values, so the table
// and the parsing name the same options.
const QString kSerial = QStringLiteral("serial");
const QString kOperator = QStringLiteral("operator");
const QString kStation = QStringLiteral("station");
const QString kDb = QStringLiteral("db");
const QString kReportDir = QStringLiteral("report-dir");

// An operator's or a station's name is untrusted text like a serial, under the same rules.
int takeName(const Context& ctx, const QString& option, const QString& raw, QString& name) {
    SerialProblem why = SerialProblem::None;
    const std::optional<QString> clean = cleanSerial(raw, why);
    // The rejected text is echoed, but cut to twice kSerialMaxLength characters so that a pasted
    // block cannot flood the message; the reason follows it.
    if (!clean)
        return usage(ctx.command,
                     QStringLiteral("--%1 '%2': %3")
                         .arg(option, raw.left(kSerialMaxLength * 2), serialProblemText(why)));
    name = *clean;
    return kExitOk;
}

} // namespace

QList<OptionSpec> recordOptionSpecs(bool reports) {
    QList<OptionSpec> specs{{kSerial, true, true, QStringLiteral("a serial number")},
                            {kOperator, true, false, QStringLiteral("a name")},
                            {kStation, true, false, QStringLiteral("a name")},
                            {kDb, true, false, QStringLiteral("a store URL")}};
    // --report-dir is added only for reports, in step with recordOptionHelp.
    if (reports)
        specs.append({kReportDir, true, false, QStringLiteral("a folder")});
    return specs;
}

QString recordOptionHelp(bool reports) {
    // %1 is filled with kSerialMaxLength, so the limit stated in the help follows the constant.
    QString help =
        QStringLiteral(
            "  --serial SN       the module's serial number, once per --port in the same order\n"
            "                    (printable, at most %1 characters; a scanner's CR/LF is "
            "dropped).\n"
            "                    Without it the record stands under the port's name, marked "
            "\"no "
            "serial\"\n"
            "  --operator NAME   who runs the station (default: the login name)\n"
            "  --station NAME    which station this is (default: the host name)\n"
            "  --db URL          the record store: sqlite:PATH or "
            "postgresql://user@host[:port]/db\n"
            "                    (default: K3VM5TD_DB, else the local store); the password "
            "comes\n"
            "                    from PGPASSWORD or the password file, never from the URL\n")
            .arg(kSerialMaxLength);
    if (reports)
        help += QStringLiteral("  --report-dir DIR  one HTML report per module, "
                               "SERIAL_YYYYMMDD-HHMMSS_OUTCOME.html,\n"
                               "                    never over an existing file\n");
    return help;
}

QString defaultStation() {
    return QSysInfo::machineHostName();
}

int readStoreOption(const Context& ctx, StoreUrl& store) {
    // A --db given with an empty value still counts as given and reaches chooseStore as an empty
    // string; without --db, chooseStore gets nullopt.
    const std::optional<QString> option =
        ctx.args.has(kDb) ? std::optional<QString>(ctx.args.value(kDb)) : std::nullopt;
    UrlProblem why = UrlProblem::None;
    StoreSource source = StoreSource::Default;
    const std::optional<StoreUrl> chosen = chooseStore(option, why, &source);
    // source, set by chooseStore, decides the name in the message: anything but Option is reported
    // as the environment variable.
    if (!chosen) {
        // The text is not echoed: it may hold a password.
        const QString where = source == StoreSource::Option
                                  ? QStringLiteral("--db")
                                  : QString::fromLatin1(kStoreEnvironment);
        return usage(ctx.command, QStringLiteral("%1: %2").arg(where, urlProblemText(why)));
    }
    store = *chosen;
    return kExitOk;
}

int readRecordOptions(const Context& ctx, int portCount, RecordOptions& options) {
    // options is cleared first, so after a usage error it holds only what was read before the
    // failing option.
    options = {};
    const QStringList serials = ctx.args.values(kSerial);
    // Giving no --serial at all is allowed; otherwise the count must equal portCount, so two
    // serials for three ports are refused before any is checked.
    if (!serials.isEmpty() && serials.size() != portCount)
        return usage(ctx.command,
                     QStringLiteral("%1 for %2: give --serial once per --port, in the same order")
                         .arg(plural(serials.size(), QStringLiteral("--serial"),
                                     QStringLiteral("--serial options")),
                              plural(portCount, QStringLiteral("port"), QStringLiteral("ports"))));
    for (const QString& raw : serials) {
        SerialProblem why = SerialProblem::None;
        // The duplicate check below compares the cleaned forms, not the raw text.
        const std::optional<QString> serial = cleanSerial(raw, why);
        if (!serial)
            return usage(ctx.command,
                         QStringLiteral("--serial '%1': %2")
                             .arg(raw.left(kSerialMaxLength * 2), serialProblemText(why)));
        // Two ports with one serial: a label scanned twice, and one module's record wrong.
        if (options.serials.contains(*serial))
            return usage(ctx.command,
                         QStringLiteral("the serial '%1' is given for two ports").arg(*serial));
        // The order is kept, so serials[i] belongs to the i-th port through serialFor.
        options.serials << *serial;
    }
    // Given names are checked; the defaults (the login and host names) are taken when they
    // are fit, and left empty otherwise.
    const auto fallback = [](const QString& raw) {
        // The problem code is dropped: a host name that is too long yields an empty station rather
        // than a usage error, since the user did not type it.
        SerialProblem ignored = SerialProblem::None;
        return cleanSerial(raw, ignored).value_or(QString());
    };
    if (ctx.args.has(kOperator)) {
        if (const int rc =
                takeName(ctx, kOperator, ctx.args.value(kOperator), options.operatorName);
            rc != kExitOk)
            return rc;
    } else {
        // USER is tried first, then USERNAME when USER is unset or empty.
        const QString login = qEnvironmentVariable("USER");
        options.operatorName = fallback(login.isEmpty() ? qEnvironmentVariable("USERNAME") : login);
    }
    if (ctx.args.has(kStation)) {
        if (const int rc = takeName(ctx, kStation, ctx.args.value(kStation), options.station);
            rc != kExitOk)
            return rc;
    } else {
        options.station = fallback(defaultStation());
    }
    if (const int rc = readStoreOption(ctx, options.store); rc != kExitOk)
        return rc;
    if (ctx.args.has(kReportDir)) {
        const QString dir = ctx.args.value(kReportDir);
        // mkpath also creates missing parents and succeeds when the folder already exists; isDir
        // then refuses a path that did not end up as a folder, such as an existing file. The
        // folder is made while the options are read.
        if (dir.isEmpty() || !QDir().mkpath(dir) || !QFileInfo(dir).isDir())
            return usage(
                ctx.command,
                QStringLiteral("--report-dir '%1' is no folder and cannot be made").arg(dir));
        options.reportDir = dir;
    }
    return kExitOk;
}

void stampRecord(Record& record, const RecordOptions& options, int portIndex, const QString& port) {
    // K3VM5TD_VERSION is a macro supplied to the build, so the record carries the version this
    // binary was built as.
    record.toolVersion = QStringLiteral(K3VM5TD_VERSION);
    record.station = options.station;
    record.operatorName = options.operatorName;
    // With no --serial the list is empty, and QStringList::value returns an empty string for every
    // index, so the record stands as "no serial".
    record.serial = options.serialFor(portIndex);
    record.port = port;
}

QString serialProblemText(SerialProblem why) {
    // None, and any value outside the enumerators, falls through to the closing "no error".
    switch (why) {
    case SerialProblem::None:
        break;
    case SerialProblem::Empty:
        return QStringLiteral("it is empty");
    case SerialProblem::TooLong:
        return QStringLiteral("longer than %1 characters").arg(kSerialMaxLength);
    case SerialProblem::NotPrintable:
        return QStringLiteral("it holds a character that is not printable (a tab, a line "
                              "break, a control character)");
    }
    return QStringLiteral("no error");
}

QString urlProblemText(UrlProblem why) {
    switch (why) {
    case UrlProblem::None:
        break;
    case UrlProblem::Empty:
        return QStringLiteral("no store given");
    case UrlProblem::UnknownScheme:
        return QStringLiteral("a store is sqlite:PATH or postgresql://user@host[:port]/dbname");
    case UrlProblem::NoPath:
        return QStringLiteral("sqlite: needs the file, as in sqlite:/path/records.sqlite");
    case UrlProblem::HasPassword:
        return QStringLiteral("a password does not go into the URL, where the process list and "
                              "the shell's history show it; set PGPASSWORD or put it into the "
                              "password file (~/.pgpass; on Windows "
                              "%APPDATA%\\postgresql\\pgpass.conf)");
    case UrlProblem::NoHost:
        return QStringLiteral("the server's host is missing: postgresql://user@host[:port]/dbname");
    case UrlProblem::NoDatabase:
        return QStringLiteral("the database is missing: postgresql://user@host[:port]/dbname");
    case UrlProblem::BadPort:
        return QStringLiteral("the port must be a number from 1 to 65535");
    case UrlProblem::Malformed:
        return QStringLiteral("not understood; a server is postgresql://user@host[:port]/dbname, "
                              "without options");
    }
    return QStringLiteral("no error");
}

QString storeFailureText(const StoreUrl& store, const StoreFailure& f) {
    QString what;
    switch (f.error) {
    // No failure gives an empty string, which callers can test with isEmpty().
    case StoreError::None:
        return {};
    case StoreError::NoDriver:
        // This case returns at once: its detail is the driver's name, already inside the sentence,
        // so it is not appended again in parentheses. The install hint is chosen at build time by
        // platform.
        what = QStringLiteral("cannot be used: Qt's database driver %1 is missing (%2)")
                   .arg(f.detail,
#ifdef _WIN32
                        QStringLiteral("sqldrivers\\ beside k3vm5td-cli.exe")
#else
                        QStringLiteral("Debian: libqt6sql6-sqlite and libqt6sql6-psql")
#endif
                   );
        return QStringLiteral("the record store %1 %2").arg(store.display(), what);
    case StoreError::CannotCreate:
        what = QStringLiteral("cannot be created or opened");
        break;
    case StoreError::Missing:
        // A server database must already exist, whereas a local file is only missing because
        // nothing has been recorded yet.
        what = store.isServer() ? QStringLiteral("does not exist on the server")
                                : QStringLiteral("does not exist yet (nothing was recorded)");
        break;
    case StoreError::NotADatabase:
        what = QStringLiteral("is no record store (not an SQLite database, or a damaged one)");
        break;
    case StoreError::Unreachable:
        what = QStringLiteral("cannot be reached, or the connection broke");
        break;
    case StoreError::Denied:
        what = QStringLiteral("refused this user: check the user, PGPASSWORD or the password "
                              "file, and the user's rights");
        break;
    case StoreError::ReadOnly:
        what = QStringLiteral("is read-only: it may not be written");
        break;
    case StoreError::Locked:
        what = QStringLiteral("is locked by another program, which did not let go in time");
        break;
    case StoreError::DiskFull:
        what = QStringLiteral("cannot be written: the disk is full");
        break;
    case StoreError::SchemaNewer:
        // This case also returns at once, with both schema versions in place of the detail.
        return QStringLiteral("the record store %1 was made by a newer version of the tool "
                              "(schema version %2; this one knows up to %3): it is left alone")
            .arg(store.display(), QString::number(f.schemaVersion),
                 QString::number(kSchemaVersion));
    case StoreError::Failed:
        what = QStringLiteral("reported an error");
        break;
    }
    // The remaining cases end here: a non-empty detail goes in parentheses, with its line breaks
    // and runs of whitespace collapsed by simplified(), so a driver message of two lines becomes
    // one.
    QString text = QStringLiteral("the record store %1 %2").arg(store.display(), what);
    if (!f.detail.isEmpty())
        text += QStringLiteral(" (%1)").arg(f.detail.simplified());
    return text;
}

QString saveResultText(const StoreUrl& store, const SaveResult& saved) {
    // A record saved to the store adds nothing to the verdict line.
    switch (saved.where) {
    case SavedTo::Store:
        return {};
    case SavedTo::Spool:
        // The reason given is why the store itself failed, taken from saved.store.
        return QStringLiteral("record kept locally, unsent (%1); 'k3vm5td-cli results sync' "
                              "sends it")
            .arg(storeFailureText(store, saved.store));
    case SavedTo::Nowhere:
        break;
    }
    QString text = QStringLiteral("RECORD NOT SAVED: %1").arg(storeFailureText(store, saved.store));
    // The local spool's own failure is added only when saved.spool reports one, and it is worded
    // against defaultStore().
    if (saved.spool.failed())
        text +=
            QStringLiteral("; nor locally: %1").arg(storeFailureText(defaultStore(), saved.spool));
    return text;
}

} // namespace k3vm5td::cli
