#include "cli/flash.h"

#include "cli/clikit.h"
#include "cli/imagetext.h"
#include "cli/recordoptions.h"
#include "firmware/bootexchange.h"
#include "firmware/firmwareimages.h"
#include "firmware/firmwareupdate.h"
#include "firmware/imagefile.h"
#include "firmware/readback.h"
#include "records/fromstation.h"
#include "records/recordstore.h"
#include "serial/VKR_ComDrv.h"
#include "station/flashjob.h"
#include "station/portrunner.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace k3vm5td::cli {

namespace {

using station::FlashEnd;
using station::flashEnd;
using station::FlashJob;
using station::FlashObserver;
using station::flashOne;
using station::FlashRequest;
using station::runSideBySide;
using station::verifyCut;
using station::verifyFailed;

// Said after an update that failed once the erase list had gone out: the old program is
// gone, but the ROM bootloader cannot be erased, so the module can always be flashed again.
const QString kRecoverHint =
    QStringLiteral(" It stays reachable through its bootloader: flash it again to recover");
const QString kErasedNote =
    QStringLiteral("; the flash was erased, so the module now holds no complete program.") +
    kRecoverHint;
// The erase list went out but its answer never came: the pages may or may not be erased.
const QString kMaybeErasedNote =
    QStringLiteral("; the erase was sent but not confirmed, so the module may hold no "
                   "complete program.") +
    kRecoverHint;
// After a write that did not read back right, the module's program is not the image.
const QString kVerifyFailedNote =
    QStringLiteral("; the module may hold no complete program.") + kRecoverHint;

QString hex32(std::uint32_t v) {
    return hexNumber(v, 8);
}

// What the read-back found, after the result line's first words; nothing without one.
QString verifyWords(const FlashJob& j) {
    if (!j.verify)
        return {};
    switch (*j.verify) {
    case FlashReadBack::Outcome::Match:
        return QStringLiteral(", verified");
    case FlashReadBack::Outcome::Mismatch:
        return QStringLiteral(", VERIFY FAILED: first difference at %1").arg(hex32(*j.verifyAt)) +
               kVerifyFailedNote;
    case FlashReadBack::Outcome::Refused:
        return QStringLiteral(", VERIFY FAILED: Read Memory refused at %1")
                   .arg(hex32(*j.verifyAt)) +
               kVerifyFailedNote;
    case FlashReadBack::Outcome::NoAnswer:
    case FlashReadBack::Outcome::Running:
        break;
    }
    return QStringLiteral(", VERIFY FAILED: no answer to Read Memory at %1")
               .arg(hex32(*j.verifyAt)) +
           kVerifyFailedNote;
}

int flashExitCode(FlashEnd e) {
    return records::flashExitCode(e); // the table that the records carry too
}

QString flashEndWord(FlashEnd e) {
    switch (e) {
    case FlashEnd::Flashed:
        return QStringLiteral("flashed");
    case FlashEnd::VerifyFailed:
        return QStringLiteral("verify_failed");
    case FlashEnd::Failed:
        return QStringLiteral("failed");
    case FlashEnd::PortError:
        return QStringLiteral("port_error");
    case FlashEnd::Vanished:
        break;
    }
    return QStringLiteral("vanished");
}

QString flashResult(const FlashJob& j, qint64 imageSize) {
    const QString erased = j.erased ? kErasedNote : j.eraseSent ? kMaybeErasedNote : QString();
    switch (flashEnd(j)) {
    case FlashEnd::PortError:
        return QStringLiteral("%1: cannot open the port: %2%3")
            .arg(j.label, openErrorText(j.openError, j.device), erased);
    case FlashEnd::Vanished:
        // Every block was written and acknowledged before the port went: the program is
        // whole, only what came after (the read-back, the release) was cut.
        if (j.ok)
            return QStringLiteral("%1: written completely%2 (the port vanished)")
                .arg(j.label, verifyCut(j) ? QStringLiteral(", read-back cut at %1: not verified")
                                                 .arg(hex32(*j.verifyAt))
                                           : verifyWords(j));
        return QStringLiteral("%1: the port vanished during the update%2").arg(j.label, erased);
    case FlashEnd::Failed:
        return QStringLiteral("%1: failed after %2 (the bootloader did not answer or "
                              "refused)%3")
            .arg(j.label,
                 plural(j.failedAttempts, QStringLiteral("attempt"), QStringLiteral("attempts")),
                 erased);
    case FlashEnd::Flashed:
    case FlashEnd::VerifyFailed:
        break;
    }
    return QStringLiteral("%1: flashed %2 bytes in %3 s")
               .arg(j.label)
               .arg(imageSize)
               .arg(j.seconds, 0, 'f', 1) +
           verifyWords(j);
}

// The tool's own words for the steps of an update, one line each when standard error is no
// terminal. Writing has its progress lines, and how the update ended its result line.
QString stageWords(const UpdateStage& stage) {
    switch (stage.kind) {
    case UpdateStage::Writing:
    case UpdateStage::Done:
    case UpdateStage::FailedForGood:
        return {};
    case UpdateStage::AttemptFailed:
        return QStringLiteral("attempt %1 failed, trying again").arg(stage.attempts);
    case UpdateStage::Searching:
        return QStringLiteral("resetting the module into its bootloader");
    case UpdateStage::NoContact:
        return QStringLiteral("the bootloader did not acknowledge the sync byte");
    case UpdateStage::Connected:
        return QStringLiteral("the bootloader answered");
    case UpdateStage::Identified:
        return QStringLiteral("bootloader version %1")
            .arg(bootloaderVersionText(stage.bootloaderVersion));
    case UpdateStage::Erasing:
        break;
    }
    return QStringLiteral("erasing");
}

// An image file as the core reads it, or why the file cannot be flashed.
struct ImageFile {
    QByteArray image;
    bool hex = false;
    QString error; // why the file cannot be flashed; empty when it can
};

ImageFile readImageFile(const QString& path) {
    ImageFile result;
    const QFileInfo info(path);
    QFile f(path);
    if (!info.exists() && !info.isSymLink()) {
        result.error = QStringLiteral("cannot read the image file '%1': no such file").arg(path);
        return result;
    }
    if (info.isDir()) {
        result.error =
            QStringLiteral("cannot read the image file '%1': it is a directory").arg(path);
        return result;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        const QString why = !info.exists() ? QStringLiteral("a link that leads nowhere")
                            : f.error() == QFileDevice::PermissionsError
                                ? QStringLiteral("permission denied")
                                : f.errorString();
        result.error = QStringLiteral("cannot read the image file '%1': %2").arg(path, why);
        return result;
    }
    const QByteArray bytes = f.read(static_cast<qint64>(image::kMaxImageFileBytes) + 1);
    image::ImageFile file =
        image::readImageFile({reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                              static_cast<std::size_t>(bytes.size())},
                             path.endsWith(QStringLiteral(".hex"), Qt::CaseInsensitive));
    // A regular file states its own size, which may be beyond what was read.
    if (file.problem == image::FileProblem::TooLarge && info.isFile())
        file.size = static_cast<std::size_t>(info.size());
    result.hex = file.hex;
    result.error = imageFileText(path, file, info.isFile());
    result.image = QByteArray(reinterpret_cast<const char*>(file.image.data()),
                              static_cast<qsizetype>(file.image.size()));
    return result;
}

// Whether the read-back matched: nothing without one, or when the port's loss cut it
// (neither verified nor refuted).
std::optional<bool> verifiedOf(const FlashJob& j) {
    if (!j.verify || verifyCut(j))
        return std::nullopt;
    return *j.verify == FlashReadBack::Outcome::Match;
}

// One port's result as one JSON object: "result" is flashed, verify_failed, failed,
// port_error or vanished; "outcome" the record's word (FLASHED, FAILED); "message" is the
// result line's text. record: as records::flashRecord made it and stampRecord stamped it.
QJsonObject flashJson(const FlashJob& j, qint64 imageSize, const records::Record& record) {
    const FlashEnd end = flashEnd(j);
    QJsonObject o;
    o[QStringLiteral("port")] = j.label;
    o[QStringLiteral("serial")] = record.hasSerial() ? QJsonValue(record.serial) : QJsonValue();
    o[QStringLiteral("outcome")] = record.outcome;
    o[QStringLiteral("started")] = records::isoTime(record.started);
    o[QStringLiteral("ended")] = records::isoTime(record.ended);
    o[QStringLiteral("tool_version")] = record.toolVersion;
    o[QStringLiteral("station")] = record.station;
    o[QStringLiteral("operator")] = record.operatorName;
    o[QStringLiteral("record_id")] = record.id.toString(QUuid::WithoutBraces);
    o[QStringLiteral("image")] = record.imageName;
    o[QStringLiteral("image_sha256")] = QString::fromLatin1(record.imageSha256);
    o[QStringLiteral("device")] = QString::fromStdString(j.device);
    o[QStringLiteral("ok")] = end == FlashEnd::Flashed;
    o[QStringLiteral("result")] = flashEndWord(end);
    o[QStringLiteral("exit_code")] = flashExitCode(end);
    o[QStringLiteral("bytes")] = imageSize;
    o[QStringLiteral("seconds")] = j.ok ? QJsonValue(j.seconds) : QJsonValue(QJsonValue::Null);
    o[QStringLiteral("failed_attempts")] = j.failedAttempts;
    o[QStringLiteral("erased")] = j.erased;
    const std::optional<bool> verified = verifiedOf(j);
    o[QStringLiteral("verified")] = verified ? QJsonValue(*verified) : QJsonValue();
    if (j.verifyAt && (verifyFailed(j) || verifyCut(j)))
        o[QStringLiteral("verify_address")] = hex32(*j.verifyAt);
    // The line as the text output gives it, without the port it begins with.
    o[QStringLiteral("message")] = flashResult(j, imageSize).mid(j.label.size() + 2);
    return o;
}

// The progress on standard error: one redrawn line for all ports on a terminal, else a
// line per port every ten per cent. Workers call it from their threads.
class ProgressBoard {
public:
    ProgressBoard(std::vector<std::unique_ptr<FlashJob>>& jobs, bool tty)
        : m_jobs(jobs), m_tty(tty) {
        m_clock.start();
    }
    qint64 now() const { return m_clock.elapsed(); }
    bool tty() const { return m_tty; }

    // A step of one port's update, on a line of its own; not on a terminal, where the
    // line of bars is redrawn.
    void note(const FlashJob& job, const QString& words) {
        if (m_tty || words.isEmpty())
            return;
        const std::lock_guard<std::mutex> lock(m_drawing);
        print(stderr, QStringLiteral("%1: %2").arg(job.label, words));
    }

    void show(FlashJob& job) {
        const std::lock_guard<std::mutex> lock(m_drawing);
        if (m_tty) {
            QStringList parts;
            for (const auto& j : m_jobs) {
                const int progress = j->progress.load();
                const int filled = progress / 5;
                parts << QStringLiteral("%1 [%2%3] %4% %5 B/s")
                             .arg(j->label, QString(filled, QLatin1Char('#')),
                                  QString(20 - filled, QLatin1Char('-')))
                             .arg(progress, 3)
                             .arg(rate(*j), 0, 'f', 0);
            }
            std::fprintf(stderr, "\r%s", parts.join(QStringLiteral("  ")).toUtf8().constData());
            std::fflush(stderr);
            return;
        }
        const int progress = job.progress.load();
        if (progress / 10 <= job.printedStep)
            return;
        job.printedStep = progress / 10;
        print(stderr, QStringLiteral("%1: %2% (%3 bytes, %4 B/s)")
                          .arg(job.label)
                          .arg(progress)
                          .arg(job.bytesSent.load())
                          .arg(rate(job), 0, 'f', 0));
    }

private:
    double rate(const FlashJob& j) const {
        const qint64 started = j.startedMs.load();
        const double s = started < 0 ? 0 : static_cast<double>(now() - started) / 1e3;
        return s > 0 ? j.bytesSent.load() / s : 0.0;
    }

    std::vector<std::unique_ptr<FlashJob>>& m_jobs;
    bool m_tty;
    QElapsedTimer m_clock;
    std::mutex m_drawing;
};

// What a flash record names of the image: the selector entry or the file's name, and the
// SHA-256 of the bytes flashed.
struct ImageFacts {
    QString name;
    QByteArray sha256; // lower-case hex
};

// Reads the request from the command line and checks its image before any module is
// touched. kExitOk when request holds what to flash; else the exit code, the reason said.
int readFlashRequest(const Context& ctx, FlashRequest& request, ImageFacts& facts) {
    const QStringList& p = ctx.args.positional;
    const bool embedded = ctx.args.has(QStringLiteral("image"));
    if (p.size() > 2)
        return usage(ctx.command, QStringLiteral("flash takes one image FILE at most"));
    if (embedded == (p.size() == 2))
        return usage(ctx.command, QStringLiteral("give either --image 500k|250k or an image FILE"));
    if (embedded) {
        const std::optional<int> index =
            firmwareImageIndex(ctx.args.value(QStringLiteral("image")).toLower().toStdString());
        if (!index)
            return usage(ctx.command, QStringLiteral("--image takes 500k or 250k"));
        request.selector = *index;
        // A placeholder is no firmware: a real module would not run after it. Only on
        // request, e.g. against the simulated module.
        if (firmwareImagesArePlaceholders() && !ctx.args.has(QStringLiteral("allow-placeholder")))
            return usage(ctx.command,
                         QStringLiteral("this build carries PLACEHOLDER images, not firmware; a "
                                        "real module will not run after one. Give "
                                        "--allow-placeholder to flash it anyway (into the "
                                        "simulated module), or flash an image FILE"));
        if (firmwareImagesArePlaceholders())
            err(firmwareImagesNotice());
    } else {
        const ImageFile file = readImageFile(p[1]);
        if (!file.error.isEmpty())
            return usage(ctx.command, file.error);
        request.fileImage = file.image;
        err(QStringLiteral("%1: %2, %3 bytes from %4")
                .arg(p[1], file.hex ? QStringLiteral("Intel HEX") : QStringLiteral("binary"))
                .arg(file.image.size())
                .arg(hex32(controller::kFlashStart)));
    }
    const std::optional<QByteArray>& fileImage = request.fileImage;
    const QByteArray image =
        fileImage ? *fileImage : embeddedFirmwareImage(request.selector).value_or(QByteArray());
    request.imageSize = image.size();
    const std::string_view selector =
        kFirmwareImages[static_cast<std::size_t>(request.selector)].selector;
    facts.name = fileImage
                     ? QFileInfo(p[1]).fileName()
                     : QString::fromUtf8(selector.data(), static_cast<qsizetype>(selector.size()));
    facts.sha256 = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
    // Before the module is touched: an image that the controller could not start from is
    // no firmware for it (a text file, a HEX file flashed raw, firmware for another part).
    const image::ImageVerdict verdict =
        image::judgeImage({reinterpret_cast<const std::uint8_t*>(image.constData()),
                           static_cast<std::size_t>(image.size())},
                          fileImage.has_value());
    const bool force = ctx.args.has(QStringLiteral("force"));
    const QString what =
        fileImage ? QStringLiteral("'%1'").arg(p[1]) : QStringLiteral("the embedded image");
    if (verdict.refusal != image::ImageRefusal::None)
        err(imageVerdictText(what, verdict, force));
    if (verdict.refused(force))
        return kExitUsage;
    request.verify = ctx.args.has(QStringLiteral("verify"));
    return kExitOk;
}

// Every port's update at once, a thread each: every port moves at its own module's pace.
std::vector<std::unique_ptr<FlashJob>> runFlashJobs(const Context& ctx,
                                                    const FlashRequest& request) {
    std::vector<std::unique_ptr<FlashJob>> jobs;
    for (const PortTarget& t : ctx.targets) {
        auto job = std::make_unique<FlashJob>();
        job->target = t;
        job->label = t.label({});
        jobs.push_back(std::move(job));
    }
    ProgressBoard board(jobs, isTerminal(stderr));
    FlashObserver observer;
    observer.now = [&board] { return board.now(); };
    observer.progressed = [&board](FlashJob& j) { board.show(j); };
    observer.stage = [&board](const FlashJob& j, const UpdateStage& stage) {
        board.note(j, stageWords(stage));
    };
    runSideBySide(jobs.size(),
                  [&](std::size_t i) { flashOne(*jobs[i], request, ctx.trace, observer); });
    if (board.tty())
        std::fputc('\n', stderr);
    return jobs;
}

// Every port's result on standard output, in the order the ports were given, failed ones
// too, and every port's record into the store. Returns the worst port's exit code: a port
// that could not be opened or vanished (3) before a module that failed or did not verify
// (1) before a record that could not be saved (4) before success.
int reportFlash(std::vector<std::unique_ptr<FlashJob>>& jobs, const FlashRequest& request,
                const ImageFacts& image, const RecordOptions& options, const QDateTime& started,
                const QDateTime& ended, bool json) {
    const qint64 imageSize = request.imageSize;
    std::vector<int> codes;
    int failed = 0;
    bool recordLost = false;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        FlashJob& j = *jobs[i];
        if (j.target.device.isEmpty())
            j.label = j.target.label(j.device);
        // The job's own start on the board's clock, which began with `started`.
        const qint64 at = j.startedMs.load();
        records::Record record =
            records::flashRecord(j, image.name, imageSize, image.sha256, verifiedOf(j),
                                 at >= 0 ? started.addMSecs(at) : started, ended);
        stampRecord(record, options, static_cast<int>(i), j.label);
        QJsonObject o = flashJson(j, imageSize, record);
        record.detail = o;
        const records::SaveResult saved = records::saveRecord(record, options.store);
        const QString savedText = saveResultText(options.store, saved);
        recordLost = recordLost || saved.where == records::SavedTo::Nowhere;
        if (json) {
            o[QStringLiteral("record")] = QJsonObject{
                {QStringLiteral("id"), record.id.toString(QUuid::WithoutBraces)},
                {QStringLiteral("store"), options.store.display()},
                {QStringLiteral("saved"),
                 saved.where == records::SavedTo::Store   ? QStringLiteral("store")
                 : saved.where == records::SavedTo::Spool ? QStringLiteral("local, unsent")
                                                          : QStringLiteral("not saved")},
                {QStringLiteral("message"),
                 savedText.isEmpty() ? QJsonValue() : QJsonValue(savedText)}};
            out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
            if (!savedText.isEmpty())
                err(QStringLiteral("%1: %2").arg(j.label, savedText));
        } else {
            const QString line = flashResult(j, imageSize);
            out(savedText.isEmpty() ? line : line + QStringLiteral("; ") + savedText);
        }
        codes.push_back(flashExitCode(flashEnd(j)));
        if (codes.back() != kExitOk)
            ++failed;
    }
    if (failed > 0)
        err(QStringLiteral("flash failed on %1 of %2")
                .arg(failed)
                .arg(plural(static_cast<qint64>(jobs.size()), QStringLiteral("port"),
                            QStringLiteral("ports"))));
    const int worst = worstExitCode(codes);
    return worst == kExitOk && recordLost ? kExitStore : worst;
}

} // namespace

int cmdFlash(Context& ctx) {
    FlashRequest request;
    ImageFacts image;
    if (const int refused = readFlashRequest(ctx, request, image); refused != kExitOk)
        return refused;
    RecordOptions options;
    if (const int refused = readRecordOptions(ctx, static_cast<int>(ctx.targets.size()), options);
        refused != kExitOk)
        return refused;
    const QDateTime started = QDateTime::currentDateTime();
    std::vector<std::unique_ptr<FlashJob>> jobs = runFlashJobs(ctx, request);
    return reportFlash(jobs, request, image, options, started, QDateTime::currentDateTime(),
                       ctx.args.has(QStringLiteral("json")));
}

} // namespace k3vm5td::cli
