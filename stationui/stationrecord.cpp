#include "stationui/stationrecord.h"

#include "records/fromstation.h"

#include <QDateTime>

namespace k3vm5td::stationui {

using namespace k3vm5td::station;

// The record itself comes from records/fromstation, as the command-line tool's does: the
// same keys, units and outcome words whichever edge ran the module. The station adds the
// detail it keeps beside it.

records::Record testRecord(const ModuleTest& test, const TestPlan& plan) {
    records::Record r = records::testRecord(test, plan);
    r.detail = QJsonObject{{QStringLiteral("port"), test.label},
                           {QStringLiteral("restored"), test.restored},
                           {QStringLiteral("seconds"), test.seconds},
                           {QStringLiteral("lost"), test.lostReplies},
                           {QStringLiteral("corrupt"), test.corruptReplies},
                           {QStringLiteral("late"), test.lateReplies}};
    return r;
}

records::Record flashRecord(const FlashJob& job, const FlashRequest& request,
                            const QString& imageName, const QByteArray& sha256) {
    const QDateTime ended = QDateTime::currentDateTime();
    std::optional<bool> verified;
    if (request.verify && job.verify && !verifyCut(job))
        verified = *job.verify == FlashReadBack::Outcome::Match;
    records::Record r =
        records::flashRecord(job, imageName, request.imageSize, sha256, verified,
                             ended.addMSecs(-static_cast<qint64>(job.seconds * 1000)), ended);
    r.detail = QJsonObject{{QStringLiteral("port"), job.label},
                           {QStringLiteral("failed_attempts"), job.failedAttempts},
                           {QStringLiteral("seconds"), job.seconds}};
    return r;
}

} // namespace k3vm5td::stationui
