#pragma once

// One firmware update: up to three attempts, each of which opens the port at 115200 8E1,
// resets the controller into its ROM bootloader with DTR and RTS, sends the
// synchronisation byte and lets the bootloader exchange run on the 3 ms timer Timer5.
// The one-second watchdog OvertimeT fails an attempt that stops making progress and
// starts the next one. On a driver that reacts on arrival, the exchange steps whenever
// input arrives instead of on Timer5; the watchdog and the pauses are the same. On
// request, the flash is read back after the last block, before the controller is released.
//
// Plain QtCore: the firmware window and the command-line tool drive the same object and
// only show what it reports.

#include "firmware/bootexchange.h"
#include "firmware/readback.h"
#include "serial/portmap.h"
#include "serial/serialline.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace k3vm5td {

class TVKRCommDriver;

namespace update {
using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kWatchdogInterval = 1000ms; // OvertimeT
inline constexpr std::uint8_t kIdleTicksAtStart = 2; // the first attempt fails at tick 4
inline constexpr std::uint8_t kIdleTicksLimit = 5;   // a sixth idle tick fails the attempt
inline constexpr std::uint8_t kAttempts = 3;
inline constexpr std::size_t kFirmwareImageCapacity = 1024 * 1024;
} // namespace update

class FirmwareUpdate : public QObject {
    Q_OBJECT
public:
    using Selector = std::function<int()>;
    // The bytes of the image for a selector index, or nothing when there are none.
    using ImageProvider = std::function<std::optional<QByteArray>(int selectorIndex)>;
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    explicit FirmwareUpdate(TVKRCommDriver& driver, QObject* parent = nullptr);
    ~FirmwareUpdate() override;

    // The port index (0 = COM1 .. 7 = COM8), read when the update starts. The device it
    // maps to is resolved then, once, and every attempt of the update reopens that device.
    void setPortSelector(Selector selector) { m_portSelector = std::move(selector); }
    // Where the system lists its devices and describes them (/dev and /sys); tests give a
    // tree of their own.
    void setDeviceTree(std::string devDir, std::string sysDir) {
        m_devDir = std::move(devDir);
        m_sysDir = std::move(sysDir);
    }
    // The image index (0 = image 1, else image 2), read when the bootloader accepts Erase.
    void setImageSelector(Selector selector) { m_imageSelector = std::move(selector); }
    // Where the images come from; by default the embedded ones.
    void setImageProvider(ImageProvider provider) { m_imageProvider = std::move(provider); }
    // The blocking waits (two of 500 ms per attempt, 300 ms at the end); by default a
    // sleep of the calling thread. On a driver that reacts on arrival, a line found lost
    // after a wait ends the update (lineLost()); the second reset wait is then skipped.
    void setSleeper(Sleeper sleeper) { m_sleeper = std::move(sleeper); }
    // Whether a complete write is read back and compared, block by block, before the
    // controller is released (readBack() then tells how that went). Off by default.
    void setVerify(bool on) { m_verify = on; }

    // A window that shows the update names its own handlers of an attempt and of the ticks
    // of OvertimeT and Timer5: the retries and the timers call those, and they call
    // startAttempt(), onWatchdog() and step(). Without them the update calls its own.
    struct Handlers {
        std::function<void()> attempt;
        std::function<void()> watchdogTick;
        std::function<void()> stepTick;
    };
    void setHandlers(Handlers handlers) { m_handlers = std::move(handlers); }

    // The start button: a new update of up to three attempts, also over a running one.
    // Fixes the device for its attempts on the driver; released when the update ends.
    void start();
    // One attempt: open the port, reset the controller into its bootloader, send the
    // synchronisation byte and let the exchange step.
    void startAttempt();
    // One tick of the watchdog OvertimeT: fails an attempt that has stopped moving and
    // starts the next one while attempts are left.
    void onWatchdog();
    // One step of the bootloader exchange, on a tick of Timer5 or on arrival: nothing
    // until the whole answer that the current state awaits is in; then the answer is
    // consumed, whatever the step makes of it. Every failure inside it ends the step
    // silently; the watchdog notices that nothing moves.
    void step();
    // Loads the selected image into FirmwareImage; false when it cannot be loaded or is
    // empty, larger than FirmwareImage, or too large for the erase list.
    bool LoadFirmwareImage();

    // --- for the edge and for tests ---
    std::uint8_t attemptCount() const { return AttemptCount; }
    std::uint8_t idleTicks() const { return IdleTicks; }
    bool portWasOpenedHere() const { return PortOpenedHere; }
    std::int32_t bootState() const { return m_exchange.BootState; }
    const boot::Exchange& exchange() const { return m_exchange; }
    // Whether the exchange steps: on Timer5, or on arrival when the driver reacts so (then
    // Timer5 stays stopped).
    bool exchangeStepping() const { return Timer5.isActive() || m_stepOnArrival; }
    bool watchdogActive() const { return OvertimeT.isActive(); }
    int progressPosition() const { return m_progress; }
    // True from start() until the update ends, written, failed or refused its port.
    bool running() const { return m_running; }
    // The stage last reported; nothing before the first update.
    std::optional<UpdateStage> stage() const { return m_stage; }
    // The image that the last good load made; empty when the last load failed.
    const QByteArray& loadedImage() const { return m_loadedCopy; }
    // True once the bootloader has confirmed the erase in an attempt of this update: if
    // the update then fails, the module holds no complete program (its ROM bootloader
    // still answers).
    bool flashErased() const { return m_flashErased; }
    // True when the port vanished during the update (on a driver that reacts on arrival,
    // which notices at once): the update ended on it, the port closed by then, or, when the
    // loss came during the release pause after the last block, it finished complete.
    bool lineLost() const { return m_lineLost; }
    // True once an attempt has sent the erase list, confirmed or not: from then on the
    // module may hold no complete program.
    bool eraseWasSent() const { return m_eraseSent; }
    // With setVerify: the read-back of the last complete write, kept until the next start.
    // Its outcome stays Running when the line was lost during it.
    const FlashReadBack* readBack() const { return m_readBack.get(); }
    TVKRCommDriver& driver() { return m_driver; }

signals:
    void stageChanged(k3vm5td::UpdateStage stage);
    void progressChanged(int position);
    // The port could not be opened; no attempt runs. comNumber is the index plus 1.
    void portOpenFailed(int comNumber, k3vm5td::LineError reason);
    // An attempt has failed; attempt is the count of failed attempts so far.
    void attemptFailed(int attempt);
    // The update is over: true after a complete write (read back first when setVerify
    // asked for it: readBack() tells what that found), false after the last failed attempt.
    void finished(bool ok);

private:
    // The next attempt, through the window's STM_ISP when it named one.
    void attempt();
    void takeAnswer();
    void apply(const boot::StepResult& r);
    void send(const boot::Frame& frame);
    void eraseAccepted();
    void lastBlockDone();
    void startReadBack();
    void release();
    void resetIdleTicks() { IdleTicks = 0; }
    void reportStage(UpdateStage stage);
    void setProgress(int position);
    // Whether the exchange steps: on the 3 ms timer, or as input arrives.
    void setStepping(bool on);
    std::span<const std::uint8_t> image() const;
    void pause(std::chrono::milliseconds ms);
    void onInput();
    void endOnLostLine();
    LineError adapterChange() const;
    void endUpdate();

    TVKRCommDriver& m_driver;
    boot::Exchange m_exchange;
    QTimer Timer5;
    QTimer OvertimeT;
    std::unique_ptr<FlashReadBack> m_readBack;

    std::uint8_t AttemptCount = 0;
    int m_portIndex = 0;
    std::string m_device;                // what every attempt of the update opens
    std::optional<UsbAdapter> m_adapter; // the USB adapter it was when the update began
    std::string m_devDir = "/dev";
    std::string m_sysDir = "/sys";
    std::uint8_t IdleTicks = 0;
    bool PortOpenedHere = false;
    bool m_stepOnArrival = false;
    bool m_eraseSent = false;
    bool m_flashErased = false;
    bool m_lineLost = false;
    bool m_running = false;
    bool m_verify = false;
    Handlers m_handlers;
    std::vector<std::uint8_t> FirmwareImage;
    QByteArray m_loadedCopy;
    std::int32_t m_imageSize = 0;
    int m_progress = 0;
    std::optional<UpdateStage> m_stage;
    Selector m_portSelector;
    Selector m_imageSelector;
    ImageProvider m_imageProvider;
    Sleeper m_sleeper;
};

} // namespace k3vm5td
