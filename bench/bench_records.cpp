// Records per second into each store, and what one record costs: k3vm5td-bench-records
// writes N test records (eight channels of checks each, as the module test leaves them)
// one transaction at a time, as the tool does after each module.
//
//   k3vm5td-bench-records [--records N] [--db URL]     (default: a fresh SQLite file)
//   k3vm5td-bench-records --module N [--db URL]
//
// Prints one JSON line: the store, the records, the seconds, records per second and the
// median milliseconds per record. With --module, N times what `test` does for one module
// once its channels have run: the record made from the test's values (records/fromstation)
// with the JSON it prints, saveRecord (which opens the store each time), and the module's
// own report page (--report-dir); the median milliseconds of each step.

#include "cli/moduletest.h"
#include "cli/recordoptions.h"
#include "cli/testreport.h"
#include "records/fromstation.h"
#include "records/recordstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace k3vm5td::records;

namespace {

Record moduleTest(int n) {
    Record r;
    r.started = QDateTime::currentDateTime();
    r.ended = r.started.addSecs(17);
    r.toolVersion = QStringLiteral("1.50");
    r.station = QStringLiteral("bench");
    r.operatorName = QStringLiteral("bench");
    r.serial = QStringLiteral("BENCH-%1").arg(n);
    r.port = QStringLiteral("/dev/ttyUSB0");
    r.identity = 18080;
    r.firmware = QStringLiteral("1.50");
    r.outcome = kPass;
    r.parameters = QJsonObject{{QStringLiteral("pulses"), 2000}};
    // The checks of eight channels: starts, counts down, all pulses, rate, time, others.
    for (int ch = 0; ch < 8; ++ch)
        for (const char* check : {"starts", "counts_down", "all_pulses", "rate", "time", "others"})
            r.checks.push_back({ch, QString::fromLatin1(check), 1000.0, 1000.0, 20.0,
                                QStringLiteral("Hz"), kCheckPass});
    r.detail = QJsonObject{{QStringLiteral("channels"), 8}};
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// A module's default test as the engine leaves it: eight channels one after another, each
// polled about 23 times a second along the model's run, judged by the engine itself.
k3vm5td::station::ModuleTest defaultTest(const k3vm5td::station::TestPlan& plan) {
    using namespace k3vm5td::station;
    ModuleTest job;
    job.label = QStringLiteral("/dev/ttyUSB0");
    job.startedMs = QDateTime::currentMSecsSinceEpoch();
    job.version = 150;
    job.inputs = 0;
    const ChannelParameters& p = plan.parameters;
    const double end = expectedRunSeconds(p).value_or(0);
    for (int c : plan.channels) {
        ChannelRun& run = job.runs.emplace_back();
        run.channel = c;
        TestSample before;
        run.samples.push_back(before);
        for (double t = 0.043; t < end + 0.1; t += 0.043) {
            TestSample s;
            s.t = t;
            const auto out = static_cast<std::int32_t>(modelPulses(p, t - 0.02));
            s.remaining[static_cast<std::size_t>(c)] = p.pulses - out;
            s.runBits = out < p.pulses ? static_cast<std::uint16_t>(1u << c) : 0;
            run.samples.push_back(s);
        }
        run.limits.samplePeriod = 0.043;
        run.judgement = judgeChannel(c, p, run.samples, run.limits);
    }
    job.seconds = 18.4;
    return job;
}

int benchModule(int count, const StoreUrl& url, QTemporaryDir& dir) {
    using namespace k3vm5td;
    station::TestPlan plan;
    plan.channels = {0, 1, 2, 3, 4, 5, 6, 7};
    plan.parameters = {station::kTestPulses, station::kTestFrequency, station::kTestStartFrequency,
                       station::kTestAcceleration};
    const station::ModuleTest job = defaultTest(plan);
    cli::RecordOptions options;
    options.station = QStringLiteral("bench");
    options.operatorName = QStringLiteral("bench");
    options.store = url;
    const QString reports = dir.filePath(QStringLiteral("reports"));
    QDir().mkpath(reports);
    std::vector<double> made, saved, reported, total;
    for (int i = 0; i < count; ++i) {
        options.serials = {QStringLiteral("BENCH-%1").arg(i)};
        QElapsedTimer clock;
        clock.start();
        cli::ReportedModule m{&job, testRecord(job, plan), {}};
        cli::stampRecord(m.record, options, 0, job.label);
        m.record.detail = cli::moduleTestJson(job, plan, m.record);
        const double t1 = double(clock.nsecsElapsed()) / 1e6;
        const SaveResult result = saveRecord(m.record, url);
        if (result.where != SavedTo::Store) {
            std::fprintf(stderr, "k3vm5td-bench-records: a record was not stored\n");
            return 1;
        }
        const double t2 = double(clock.nsecsElapsed()) / 1e6;
        QString path, why;
        if (!cli::writeModuleReport(reports, m, plan, path, why)) {
            std::fprintf(stderr, "k3vm5td-bench-records: %s\n", qPrintable(why));
            return 1;
        }
        const double t3 = double(clock.nsecsElapsed()) / 1e6;
        made.push_back(t1);
        saved.push_back(t2 - t1);
        reported.push_back(t3 - t2);
        total.push_back(t3);
    }
    QJsonObject o;
    o[QStringLiteral("store")] =
        url.isServer() ? QStringLiteral("postgresql") : QStringLiteral("sqlite");
    o[QStringLiteral("modules")] = count;
    o[QStringLiteral("checks_per_record")] = static_cast<int>(testRecord(job, plan).checks.size());
    o[QStringLiteral("record_ms")] = median(made);
    o[QStringLiteral("save_ms")] = median(saved);
    o[QStringLiteral("report_ms")] = median(reported);
    o[QStringLiteral("total_ms")] = median(total);
    o[QStringLiteral("total_max_ms")] = *std::max_element(total.begin(), total.end());
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    int count = 200;
    int modules = 0;
    QString db;
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--records"))
            count = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--db"))
            db = args[i + 1];
        else if (args[i] == QLatin1String("--module"))
            modules = args[i + 1].toInt();
    }
    QTemporaryDir dir;
    if (db.isEmpty())
        db = QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("bench.sqlite"));
    UrlProblem problem = UrlProblem::None;
    const std::optional<StoreUrl> url = parseStoreUrl(db, problem);
    if (!url) {
        std::fprintf(stderr, "k3vm5td-bench-records: not a store URL\n");
        return 2;
    }
    if (modules > 0)
        return benchModule(modules, *url, dir);
    StoreFailure why;
    auto store = RecordStore::open(*url, why);
    if (!store) {
        std::fprintf(stderr, "k3vm5td-bench-records: %s\n", qPrintable(why.detail));
        return 1;
    }
    std::vector<double> each;
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < count; ++i) {
        const Record r = moduleTest(i);
        QElapsedTimer one;
        one.start();
        if (store->write(r).failed()) {
            std::fprintf(stderr, "k3vm5td-bench-records: a write failed\n");
            return 1;
        }
        each.push_back(double(one.nsecsElapsed()) / 1e6);
    }
    const double seconds = double(total.nsecsElapsed()) / 1e9;
    std::sort(each.begin(), each.end());
    QJsonObject o;
    o[QStringLiteral("store")] =
        url->isServer() ? QStringLiteral("postgresql") : QStringLiteral("sqlite");
    o[QStringLiteral("records")] = count;
    o[QStringLiteral("checks_per_record")] = 48;
    o[QStringLiteral("seconds")] = seconds;
    o[QStringLiteral("records_per_s")] = count / seconds;
    o[QStringLiteral("median_ms")] = each.empty() ? 0.0 : each[each.size() / 2];
    o[QStringLiteral("max_ms")] = each.empty() ? 0.0 : each.back();
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    return 0;
}
