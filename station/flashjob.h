#pragma once

// One port's firmware update as a job: the update of the firmware window's core driven on
// an event loop of its own, with an optional read-back before the controller is released.
// Several ports run side by side (runSideBySide). The job holds values; the edges word them.

#include "firmware/firmwareupdate.h"
#include "firmware/readback.h"
#include "station/porttarget.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace k3vm5td::station {

// What every port gets: an embedded image (by its selector) or the image from a file.
struct FlashRequest {
    int selector = 0;
    std::optional<QByteArray> fileImage;
    qint64 imageSize = 0;
    bool verify = false;
};

// One port's update. The worker thread that runs it writes the results; another thread
// reads them after the worker has ended. Progress is read by whoever shows it while the
// worker runs, so it is atomic.
struct FlashJob {
    PortTarget target;
    QString label;
    std::atomic<int> progress{0};
    std::atomic<int> bytesSent{0};
    std::atomic<qint64> startedMs{-1}; // on the observer's clock; -1 before the start
    int printedStep = 0;               // for an observer that shows steps

    bool ok = false;
    bool portError = false;
    bool lineLost = false;
    LineError openError = LineError::None;
    std::string device; // what the port was opened as
    int failedAttempts = 0;
    bool erased = false;    // the bootloader confirmed the erase in an attempt of the update
    bool eraseSent = false; // an attempt sent the erase list, confirmed or not
    std::optional<FlashReadBack::Outcome> verify;
    std::optional<std::uint32_t> verifyAt;
    double seconds = 0;
};

// What a job reports while it runs, from its thread.
struct FlashObserver {
    std::function<qint64()> now; // ms on a clock shared by every job
    std::function<void(FlashJob&)> progressed;
    std::function<void(const FlashJob&, const UpdateStage&)> stage;
};

// How one port ended.
enum class FlashEnd { Flashed, VerifyFailed, Failed, PortError, Vanished };

// The read-back ended because the port vanished, not on an answer: nothing is known of
// the rest of the flash.
bool verifyCut(const FlashJob& j);
bool verifyFailed(const FlashJob& j);
FlashEnd flashEnd(const FlashJob& j);

// One port's whole update, on the calling thread, with an event loop of its own: its
// waits (the reset pauses, the read-back) hold up no other port.
void flashOne(FlashJob& job, const FlashRequest& request, const std::shared_ptr<TraceSink>& trace,
              const FlashObserver& observer);

} // namespace k3vm5td::station
