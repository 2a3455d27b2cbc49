/*
 * Runs one port's firmware update to its end on the calling thread and classifies how it ended.
 * flashOne builds a driver and a FirmwareUpdate, hands it the port index, image selector, optional
 * file image and a line-aware sleeper, then runs a local event loop until the update reports
 * finished or a port-open failure. Signal handlers write progress and attempt counts into the job
 * as they come. After the loop, line loss, read-back outcome and erase state are copied into the
 * job. flashEnd, verifyFailed and verifyCut read those fields afterwards.
 */
#include "station/flashjob.h"

#include <QEventLoop>

namespace k3vm5td::station {

// Only a lost line whose read-back stopped as Running or NoAnswer counts as cut; a Mismatch on a
// lost line is still a real verdict.
bool verifyCut(const FlashJob& j) {
    return j.lineLost && j.verify &&
           (*j.verify == FlashReadBack::Outcome::Running ||
            *j.verify == FlashReadBack::Outcome::NoAnswer);
}

bool verifyFailed(const FlashJob& j) {
    return j.verify && *j.verify != FlashReadBack::Outcome::Match && !verifyCut(j);
}

// Order sets precedence: a lost line outranks everything, and a port error counts only when the
// update did not succeed.
FlashEnd flashEnd(const FlashJob& j) {
    if (j.lineLost)
        return FlashEnd::Vanished;
    if (j.portError && !j.ok)
        return FlashEnd::PortError;
    if (!j.ok)
        return FlashEnd::Failed;
    return verifyFailed(j) ? FlashEnd::VerifyFailed : FlashEnd::Flashed;
}

void flashOne(FlashJob& job, const FlashRequest& request, const std::shared_ptr<TraceSink>& trace,
              const FlashObserver& observer) {
    auto drv = makeDriver(job.target, trace);
    FirmwareUpdate upd(*drv);
    // A device name selects index 0; otherwise the COM number is made zero-based, so COM3 gives 2.
    const int portIndex = job.target.device.isEmpty() ? job.target.com - 1 : 0;
    upd.setPortSelector([portIndex] { return portIndex; });
    const int selector = request.selector;
    upd.setImageSelector([selector] { return selector; });
    if (request.fileImage)
        upd.setImageProvider([image = request.fileImage](int) { return image; });
    // The reset and release pauses end at once on a lost line: nothing is left to reset.
    upd.setSleeper([port = drv.get()](std::chrono::milliseconds ms) { port->PauseUnlessLost(ms); });

    QEventLoop loop;
    // Set when start() finishes or fails at once: a quit() before exec() would not end the loop,
    // so exec is skipped.
    bool over = false;
    const auto end = [&] {
        over = true;
        loop.quit();
    };
    upd.setVerify(request.verify);
    QObject::connect(&upd, &FirmwareUpdate::progressChanged, &loop, [&](int position) {
        // Only a 0 that comes right after 100 is skipped, so the finished bar does not drop back.
        if (position == 0 && job.progress.load() == 100)
            return; // the bar's reset after the last block
        job.progress = position;
        job.bytesSent = upd.exchange().BytesSent;
        if (observer.progressed)
            observer.progressed(job);
    });
    QObject::connect(&upd, &FirmwareUpdate::stageChanged, &loop, [&](const UpdateStage& stage) {
        if (observer.stage)
            observer.stage(job, stage);
    });
    QObject::connect(&upd, &FirmwareUpdate::attemptFailed, &loop,
                     [&](int attempt) { job.failedAttempts = attempt; });
    QObject::connect(&upd, &FirmwareUpdate::portOpenFailed, &loop, [&](int, LineError reason) {
        job.portError = true;
        job.openError = reason;
        end();
    });
    QObject::connect(&upd, &FirmwareUpdate::finished, &loop, [&](bool ok) {
        job.ok = ok;
        job.seconds = static_cast<double>(observer.now() - job.startedMs) / 1e3;
        end();
    });
    job.startedMs = observer.now();
    upd.start();
    if (!over)
        loop.exec();
    job.device = drv->lastDevice();
    job.lineLost = job.lineLost || upd.lineLost() || drv->lineLost();
    if (const FlashReadBack* rb = upd.readBack()) {
        job.verify = rb->outcome();
        // On a mismatch this is the first differing address, otherwise where the read-back failed.
        job.verifyAt = rb->outcome() == FlashReadBack::Outcome::Mismatch ? rb->firstDifference()
                                                                         : rb->failedAt();
    }
    job.erased = upd.flashErased();
    job.eraseSent = upd.eraseWasSent();
}

} // namespace k3vm5td::station
