// Records per second into each store, and what one record costs: k3vm5td-bench-records
// writes N test records (eight channels of checks each, as the module test leaves them)
// one transaction at a time, as the tool does after each module.
//
//   k3vm5td-bench-records [--records N] [--db URL]     (default: a fresh SQLite file)
//
// Prints one JSON line: the store, the records, the seconds, records per second and the
// median milliseconds per record.

#include "records/recordstore.h"

#include <QCoreApplication>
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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    int count = 200;
    QString db;
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--records"))
            count = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--db"))
            db = args[i + 1];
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
