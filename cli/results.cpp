/*
 * Runs the results command. It either sends the local store's waiting records on (sync), or reads
 * records from the chosen store and prints them in one of three forms: one line each, one module's
 * history with its checks, or per-day totals. Each form can be plain text, JSON lines or raw CSV.
 * cmdResults checks every word and option before it opens a store, then builds a Filter from the
 * options and hands it to the store's list or summary; the text helpers above it only format what
 * comes back. Local stores also say which records still wait to be sent, and listing a server ends
 * with a note when the local store holds such records.
 */
#include "cli/results.h"

#include "cli/clikit.h"
#include "cli/recordoptions.h"
#include "records/recordexport.h"
#include "records/recordstore.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cstdio>
#include <cstdlib>

namespace k3vm5td::cli {

using namespace records;

namespace {

// Compared with the second positional word, so a serial spelled exactly like this is read as the
// sync command, not as a module.
const QString kSync = QStringLiteral("sync");

// The compact form keeps each object on one output line, which the --json modes need for one
// object per line.
QString json(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// The whole file as it is (the CSV's BOM and CRLF line ends included).
void writeRaw(const QByteArray& bytes) {
    // Written with fwrite as bytes rather than as text, so nothing is converted and no newline is
    // added; the flush gets them out before the function returns.
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// "PASS", "not-tested", "no_answer": the outcome words as stored, "NOT TESTED".
QString outcomeWord(QString text) {
    // Dashes and underscores become spaces first, then simplified() trims the ends and collapses
    // every run of spaces, so " no__answer " becomes "NO ANSWER".
    text.replace(QLatin1Char('-'), QLatin1Char(' ')).replace(QLatin1Char('_'), QLatin1Char(' '));
    return text.simplified().toUpper();
}

// A date is from its local midnight on; a time is taken as written (local without an
// offset).
std::optional<QDateTime> parseSince(const QString& text) {
    // The bare date form is tried first, so a date alone becomes its local midnight; any other
    // text must parse as an ISO date-time, and text that parses as neither gives nullopt, which
    // cmdResults reports as a usage error.
    if (const QDate d = QDate::fromString(text, Qt::ISODate); d.isValid())
        return QDateTime(d, QTime(0, 0));
    if (const QDateTime t = QDateTime::fromString(text, Qt::ISODate); t.isValid())
        return t;
    return std::nullopt;
}

// "2026-03-04 09:15:02 +01:00": the station's local time, as it was there.
QString whenText(const QDateTime& t) {
    // An invalid QDateTime prints as "(no time)" rather than as an empty column.
    if (!t.isValid())
        return QStringLiteral("(no time)");
    // The offset comes from the stored time itself, so each record shows the zone it was written
    // in: 3600 s gives 60 minutes and "+01:00", and -16200 s gives 270 minutes and "-04:30".
    const int offset = t.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) +
           QStringLiteral("%1%2:%3")
               .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString moduleText(const Record& r) {
    // A module without a serial is named by its port, with a marker so that a port is not mistaken
    // for a serial.
    return r.hasSerial() ? r.serial : QStringLiteral("(no serial) %1").arg(r.port);
}

QString number(const std::optional<double>& v) {
    // Eight significant digits in the shortest form: 1234.56789 prints as 1234.5679 and 0.5 as
    // 0.5; an absent value prints "-".
    return v ? QString::number(*v, 'g', 8) : QStringLiteral("-");
}

// The plain listing's line: fixed-width kind, module and outcome columns, then only the optional
// parts that hold a value. leftJustified pads but never cuts, so a longer serial or outcome shifts
// the columns after it.
QString recordLine(const Record& r, bool unsent) {
    // One multi-argument arg(): a serial holding "%3" stays as it is.
    QString line = QStringLiteral("%1  %2  %3  %4  station %5")
                       .arg(whenText(r.started), kindKey(r.kind).leftJustified(5),
                            moduleText(r).leftJustified(16), r.outcome.leftJustified(10),
                            r.station.isEmpty() ? QStringLiteral("-") : r.station);
    if (!r.operatorName.isEmpty())
        line += QStringLiteral(", operator %1").arg(r.operatorName);
    // The port is added only when a serial took the module column; otherwise moduleText already
    // shows the port there.
    if (r.hasSerial())
        line += QStringLiteral(", port %1").arg(r.port);
    if (!r.firmware.isEmpty())
        line += QStringLiteral(", firmware %1").arg(r.firmware);
    // Image names are printed only for flashes, never for test records.
    if (r.kind == Kind::Flash && !r.imageName.isEmpty())
        line += QStringLiteral(", image %1").arg(r.imageName);
    // An empty text adds no ", failed:" part.
    if (const QString failed = failedChecksText(r); !failed.isEmpty())
        line += QStringLiteral(", failed: %1").arg(failed);
    // Marks records still waiting in the local store; for a server store the unsent set is empty,
    // so this is always false there.
    if (unsent)
        line += QStringLiteral("  [unsent]");
    return line;
}

// A module's history: every record, and below it what each check measured or the image.
QStringList historyLines(const Record& r, bool unsent) {
    // The record's own line comes first. A flash adds one image line and returns, while a test
    // adds one indented line per check, in stored order.
    QStringList lines{recordLine(r, unsent)};
    if (r.kind == Kind::Flash) {
        // verified has three states: empty means the image was never read back, true means it
        // verified, and false is shown in capitals as a failure.
        lines << QStringLiteral("    image %1, %2 bytes, SHA-256 %3, %4")
                     .arg(r.imageName.isEmpty() ? QStringLiteral("-") : r.imageName,
                          QString::number(r.imageSize),
                          r.imageSha256.isEmpty() ? QStringLiteral("-")
                                                  : QString::fromLatin1(r.imageSha256),
                          !r.verified   ? QStringLiteral("not read back")
                          : *r.verified ? QStringLiteral("verified")
                                        : QStringLiteral("VERIFY FAILED"));
        return lines;
    }
    for (const CheckRow& c : r.checks) {
        // Rows whose channel is kModuleLevel belong to the module as a whole, not to a channel.
        const QString who =
            c.channel == kModuleLevel ? QStringLiteral("module") : channelName(c.channel);
        QString line = QStringLiteral("    %1 %2: %3").arg(who, c.check, c.result);
        if (c.measured) {
            // trimmed() applies only to the appended piece, dropping its trailing space when the
            // unit is empty.
            line += QStringLiteral(", %1 %2").arg(number(c.measured), c.unit).trimmed();
            // The expected value, with "± limit" when a limit exists, is printed only beside a
            // measured value; a check with no measurement shows just its result.
            if (c.expected)
                line +=
                    QStringLiteral(" (expected %1%2 %3)")
                        .arg(number(c.expected),
                             c.limit ? QStringLiteral(" ± ") + number(c.limit) : QString(), c.unit);
        }
        // An empty check name, result or unit leaves trailing spaces behind; they are chopped so
        // each line ends on text.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        lines << line;
    }
    return lines;
}

// The header's column widths match the field widths below: a positive width right-aligns a number,
// and the negative one left-aligns the yield text.
QStringList summaryLines(const std::vector<DaySummary>& days) {
    QStringList lines{QStringLiteral("day         tests  tested  passed  first pass  yield    "
                                     "flashed  failed  failures by check")};
    for (const DaySummary& d : days) {
        QStringList failures;
        // Failed checks come first, then the count of every run outcome other than pass and fail.
        for (const auto& [check, n] : d.failuresByCheck)
            failures << QStringLiteral("%1 %2").arg(check).arg(n);
        for (const auto& [outcome, n] : d.runsByOutcome)
            if (outcome != kPass && outcome != kFail)
                failures << QStringLiteral("%1 %2").arg(outcome).arg(n);
        // The yield cell is "-" when no module was tested. A firstPassYield() of 0.875 gives "
        // 87.5 %", padded on the right to 7. Its "%" is always followed by a space, so the later
        // arg() calls never read it as a placeholder.
        lines << QStringLiteral("%1  %2  %3  %4  %5  %6  %7  %8  %9")
                     .arg(d.day.toString(Qt::ISODate))
                     .arg(d.runs, 5)
                     .arg(d.tested, 6)
                     .arg(d.passed, 6)
                     .arg(d.firstPass, 10)
                     .arg(d.tested > 0
                              ? QStringLiteral("%1 %").arg(100.0 * d.firstPassYield(), 5, 'f', 1)
                              : QStringLiteral("-"),
                          -7)
                     .arg(d.flashed, 7)
                     .arg(d.flashFailed, 6)
                     .arg(failures.isEmpty() ? QStringLiteral("-")
                                             : failures.join(QStringLiteral(", ")))
                     .trimmed();
    }
    return lines;
}

// Prints the store's failure text on stderr and returns kExitStore, the code the help text gives
// for a store that cannot be read or written.
int storeFailed(const StoreUrl& store, const StoreFailure& f) {
    err(storeFailureText(store, f));
    return kExitStore;
}

// Why a server of a sync failed, in the words of every store failure.
QString serverFailureText(const SyncResult& r) {
    // The parse problem is not needed: a failed server URL that parses gets the same wording as
    // any store failure, and one that does not parse is shown as its raw text.
    UrlProblem ignored = UrlProblem::None;
    const std::optional<StoreUrl> server = parseStoreUrl(r.failedServer, ignored);
    return server ? storeFailureText(*server, r.server) : r.failedServer;
}

// named counts only when namedGiven is true. It must then be a server URL and takes every waiting
// record; otherwise syncUnsent gets nullopt.
int runSync(const Context& ctx, const StoreUrl& named, bool namedGiven) {
    // The records wait in the local store; --db or K3VM5TD_DB may name the server that
    // takes them all, else each goes where it was meant to.
    if (namedGiven && !named.isServer())
        return usage(ctx.command,
                     QStringLiteral("results sync sends to a server: --db (or K3VM5TD_DB) must "
                                    "name a postgresql:// store, or be left out"));
    // The records always come from the default local store, whatever --db names.
    const StoreUrl spool = defaultStore();
    const SyncResult r =
        syncUnsent(spool, namedGiven ? std::optional<StoreUrl>(named) : std::nullopt);
    // The JSON object is written even when the spool failed; that failure still reaches stderr and
    // the exit code below.
    if (ctx.args.has(QStringLiteral("json"))) {
        QJsonObject o;
        o[QStringLiteral("sent")] = r.sent;
        o[QStringLiteral("already_there")] = r.alreadyThere;
        o[QStringLiteral("left")] = r.left;
        if (r.server.failed())
            o[QStringLiteral("error")] = serverFailureText(r);
        out(json(o));
    } else if (!r.spool.failed()) {
        out(QStringLiteral("sent %1%2; %3 left")
                .arg(plural(r.sent, QStringLiteral("record"), QStringLiteral("records")),
                     r.alreadyThere > 0 ? QStringLiteral(" (and %1 that the server had already)")
                                              .arg(r.alreadyThere)
                                        : QString())
                .arg(r.left));
    }
    // A spool failure takes precedence over records left, and only nothing left gives kExitOk.
    if (r.spool.failed())
        return storeFailed(spool, r.spool);
    // Records left without a server failure means none of them named a server that could be used,
    // which is what the fallback text says.
    if (r.left > 0) {
        err(QStringLiteral("%1 still %2 in %3: %4")
                .arg(plural(r.left, QStringLiteral("record"), QStringLiteral("records")),
                     r.left == 1 ? QStringLiteral("waits") : QStringLiteral("wait"),
                     spool.display(),
                     r.server.failed() ? serverFailureText(r)
                                       : QStringLiteral("they name no server that can be used")));
        return kExitStore;
    }
    return kExitOk;
}

} // namespace

QString resultsSynopsis() {
    return QStringLiteral("results [SN | sync] [--serial SN] [--since DATE] [--outcome WORD] "
                          "[--station NAME]\n                 [--summary] [--json | --csv] "
                          "[--db URL]");
}

// The only placeholder is %1, filled with the default store's path in the platform's separators.
QString resultsDescription() {
    return QStringLiteral(
               "Lists the production records that test and flash leave: one line per module and "
               "run, "
               "oldest first.\n'results SN' is one module's history, its flashes and tests in time "
               "order with every check's\nmeasured value and limit. --summary gives per day the "
               "modules tested, those that passed, the\nfirst-pass yield (modules whose first test "
               "that day passed) and the failures by check.\n'results sync' sends the records that "
               "wait in the local store because their server could not be\nreached; the server "
               "keeps "
               "each record once, however often it is sent.\nThe store is --db URL, else the "
               "environment's K3VM5TD_DB, else the local store\n%1.\nExit codes: 0 success; 2 "
               "usage; "
               "4 the store cannot be read or written, or records are left unsent.")
        .arg(QDir::toNativeSeparators(defaultStorePath()));
}

// Each entry names an option without its dashes. The entries with a value description are the
// options whose values are read: serial, since, outcome and station in cmdResults, and db through
// readStoreOption.
QList<OptionSpec> resultsOptions() {
    return {{QStringLiteral("serial"), true, false, QStringLiteral("a serial number")},
            {QStringLiteral("since"), true, false, QStringLiteral("a date")},
            {QStringLiteral("outcome"), true, false, QStringLiteral("an outcome")},
            {QStringLiteral("station"), true, false, QStringLiteral("a name")},
            {QStringLiteral("summary"), false, false},
            {QStringLiteral("json"), false, false},
            {QStringLiteral("csv"), false, false},
            {QStringLiteral("db"), true, false, QStringLiteral("a store URL")}};
}

QString resultsOptionHelp() {
    return QStringLiteral(
        "  SN              one module's history (a serial, or the port of a module without one)\n"
        "  sync            send the records that wait locally (to --db when given)\n"
        "  --serial SN     only this module's records\n"
        "  --since DATE    only records from DATE on (2026-03-04, or 2026-03-04T13:00)\n"
        "  --outcome WORD  only this outcome: PASS, FAIL, NOT-TESTED, NO-ANSWER, LINE-LOST,\n"
        "                  ABORTED (tests), FLASHED, FAILED (flashes)\n"
        "  --station NAME  only this station's records\n"
        "  --summary       per day: modules tested and passed, first-pass yield, failures\n"
        "  -j, --json      one JSON object per record (or day) and line\n"
        "  --csv           CSV for a spreadsheet: a header, UTF-8 with a BOM, ISO 8601 times\n"
        "  --db URL        sqlite:PATH or postgresql://user@host[:port]/dbname; the password\n"
        "                  comes from PGPASSWORD or the password file, never from the URL\n"
        "  -h, --help      show this help\n");
}

// Every check that can fail without the store runs first: too many words, --json with --csv, a bad
// store option, sync with filters, a serial given twice, an unreadable --since, and --summary with
// a history. Each returns a usage error before anything is opened.
int cmdResults(Context& ctx) {
    const QStringList& p = ctx.args.positional;
    // The serial or "sync" is the second positional word, so more than two words means more than
    // one of them.
    if (p.size() > 2)
        return usage(ctx.command, QStringLiteral("results takes one serial, or sync"));
    const bool asJson = ctx.args.has(QStringLiteral("json"));
    const bool asCsv = ctx.args.has(QStringLiteral("csv"));
    if (asJson && asCsv)
        return usage(ctx.command, QStringLiteral("give either --json or --csv, not both"));
    StoreUrl store;
    if (const int rc = readStoreOption(ctx, store); rc != kExitOk)
        return rc;
    // Whether a store was named at all, by option or by environment, decides whether sync sends
    // every record to it.
    const bool storeNamed =
        ctx.args.has(QStringLiteral("db")) || !qEnvironmentVariable(kStoreEnvironment).isEmpty();
    if (p.size() == 2 && p[1] == kSync) {
        // Sync accepts only --json and --db; each other option is refused by name.
        for (const char* o : {"serial", "since", "outcome", "station", "summary", "csv"})
            if (ctx.args.has(QLatin1String(o)))
                return usage(ctx.command,
                             QStringLiteral("results sync takes no --%1").arg(QLatin1String(o)));
        return runSync(ctx, store, storeNamed);
    }

    Filter filter;
    // A positional serial selects history mode and fills the same Filter.module as --serial;
    // giving both is refused rather than choosing one.
    if (p.size() == 2) {
        if (ctx.args.has(QStringLiteral("serial")))
            return usage(ctx.command, QStringLiteral("give the serial once: SN or --serial SN"));
        filter.module = p[1];
    } else if (ctx.args.has(QStringLiteral("serial"))) {
        filter.module = ctx.args.value(QStringLiteral("serial"));
    }
    if (ctx.args.has(QStringLiteral("since"))) {
        filter.since = parseSince(ctx.args.value(QStringLiteral("since")));
        if (!filter.since)
            return usage(ctx.command, QStringLiteral("--since takes a date (2026-03-04) or a time "
                                                     "(2026-03-04T13:00), not '%1'")
                                          .arg(ctx.args.value(QStringLiteral("since"))));
    }
    // Normalised, so "not-tested" and "not_tested" become the same word.
    if (ctx.args.has(QStringLiteral("outcome")))
        filter.outcome = outcomeWord(ctx.args.value(QStringLiteral("outcome")));
    if (ctx.args.has(QStringLiteral("station")))
        filter.station = ctx.args.value(QStringLiteral("station"));
    const bool summary = ctx.args.has(QStringLiteral("summary"));
    const bool history = p.size() == 2;
    // Per-day totals and one module's history are different views; --serial with --summary is how
    // one module is summed up.
    if (summary && history)
        return usage(ctx.command, QStringLiteral("--summary is for many modules: use --serial SN "
                                                 "with it, or leave it out for the history"));

    StoreFailure why;
    // Opened read-only; on failure the result is empty and why holds the reason.
    const auto opened = RecordStore::open(store, why, RecordStore::Mode::Read);
    // A local store that was never made holds no records; that is no failure.
    const bool nothingYet = !opened && !store.isServer() && why.error == StoreError::Missing;
    // Any server failure, and any local failure other than a missing file, stops the command here.
    if (!opened && !nothingYet)
        return storeFailed(store, why);
    // Cleared so that the Missing reason from open is not taken as a failure of the reads below.
    why = {};

    if (summary) {
        // With no store yet, each view runs on an empty list, so the output is what an empty
        // result prints.
        const std::vector<DaySummary> days =
            opened ? opened->summary(filter, why) : std::vector<DaySummary>();
        if (why.failed())
            return storeFailed(store, why);
        if (asCsv) {
            writeRaw(summaryCsv(days));
        } else if (asJson) {
            for (const DaySummary& d : days)
                out(json(daySummaryJson(d)));
        } else if (!days.empty()) {
            out(summaryLines(days).join(QLatin1Char('\n')));
        }
    } else {
        const std::vector<Record> found =
            opened ? opened->list(filter, why) : std::vector<Record>();
        if (why.failed())
            return storeFailed(store, why);
        QSet<QUuid> unsent;
        // Only a local store keeps records waiting to be sent, so the set stays empty for a
        // server.
        if (opened && !store.isServer()) {
            for (const Pending& w : opened->unsent(why))
                unsent.insert(w.record.id);
        }
        if (asCsv) {
            writeRaw(recordsCsv(found));
        } else if (asJson) {
            for (const Record& r : found) {
                QJsonObject o = recordJson(r);
                // The unsent key appears only for local stores, the only place where it can be
                // true.
                if (!store.isServer())
                    o[QStringLiteral("unsent")] = unsent.contains(r.id);
                out(json(o));
            }
        } else {
            // History mode prints each record with its check or image lines below it; otherwise
            // each record gets one line.
            for (const Record& r : found)
                out(history ? historyLines(r, unsent.contains(r.id)).join(QLatin1Char('\n'))
                            : recordLine(r, unsent.contains(r.id)));
        }
        // The empty notice goes to stderr and only in text mode, so JSON and CSV output stay
        // parseable. In history mode filter.module was always set from the positional word, so
        // dereferencing it is valid.
        if (found.empty() && !asCsv && !asJson)
            err(history ? QStringLiteral("no records of '%1' in %2")
                              .arg(*filter.module, store.display())
                        : QStringLiteral("no records in %1").arg(store.display()));
    }
    // Records that a server did not take wait locally: say so when listing the server.
    if (store.isServer()) {
        // A separate failure holder: if the local store cannot be opened, the notice is skipped
        // and the exit code does not change.
        StoreFailure localWhy;
        if (const auto local = RecordStore::open(defaultStore(), localWhy, RecordStore::Mode::Read))
            if (const auto waiting = local->unsent(localWhy); !waiting.empty())
                err(QStringLiteral("%1 %2 in the local store %3 for a server; 'k3vm5td-cli "
                                   "results sync' sends them")
                        .arg(plural(qint64(waiting.size()), QStringLiteral("record"),
                                    QStringLiteral("records")),
                             waiting.size() == 1 ? QStringLiteral("waits") : QStringLiteral("wait"),
                             defaultStore().display()));
    }
    // Success, even when no record matched.
    return kExitOk;
}

} // namespace k3vm5td::cli
