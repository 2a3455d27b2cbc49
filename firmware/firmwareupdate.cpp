#include "firmware/firmwareupdate.h"

#include "firmware/firmwareimages.h"
#include "serial/VKR_ComDrv.h"
#include "serial/portmap.h"

#include <QScopeGuard>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

namespace k3vm5td {

using namespace update;

FirmwareUpdate::FirmwareUpdate(TVKRCommDriver& driver, QObject* parent)
    : QObject(parent), m_driver(driver), FirmwareImage(kFirmwareImageCapacity, 0),
      m_imageProvider(embeddedFirmwareImage),
      m_sleeper([](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }) {
    Timer5.setTimerType(Qt::PreciseTimer);
    Timer5.setInterval(boot::kStepInterval);
    OvertimeT.setInterval(kWatchdogInterval);
    connect(&Timer5, &QTimer::timeout, this, [this] {
        if (m_handlers.stepTick)
            m_handlers.stepTick();
        else
            step();
    });
    connect(&OvertimeT, &QTimer::timeout, this, [this] {
        if (m_handlers.watchdogTick)
            m_handlers.watchdogTick();
        else
            onWatchdog();
    });
    connect(&m_driver, &TVKRCommDriver::InputArrived, this, &FirmwareUpdate::onInput);
}

void FirmwareUpdate::onInput() {
    if (m_readBack && m_readBack->outcome() == FlashReadBack::Outcome::Running &&
        m_driver.reactsOnArrival()) {
        // The read-back stops at once on a lost line: the write itself is complete.
        if (m_driver.lineLost()) {
            m_readBack->stop();
            release();
        } else {
            m_readBack->react();
        }
        return;
    }
    if (!m_stepOnArrival)
        return;
    if (m_driver.lineLost()) {
        endOnLostLine();
        return;
    }
    step();
}

// The port is gone: no answer will come, and no retry could reach the module. Waiting out
// the watchdog and two more attempts would only hide that.
void FirmwareUpdate::endOnLostLine() {
    m_lineLost = true;
    OvertimeT.stop();
    setStepping(false);
    m_driver.ClosePort();
    endUpdate();
    emit finished(false);
}

FirmwareUpdate::~FirmwareUpdate() = default;

void FirmwareUpdate::start() {
    if (m_readBack) {
        m_readBack->stop();
        m_readBack.release()->deleteLater(); // a new update may start from its signal
    }
    m_running = true;
    AttemptCount = 0;
    m_eraseSent = false;
    m_flashErased = false;
    m_lineLost = false;
    m_portIndex = m_portSelector ? m_portSelector() : 0;
    // COMn is resolved once, here. Were it resolved again for a retry, an adapter that
    // dropped out mid-update could hand its COMn to another one, and the retry would
    // reset and flash whatever module sits there. Every attempt reopens this device; if
    // it is gone, the attempt fails with the port error. A USB adapter is held by a name
    // that no other adapter can take over (stableDevicePath), and each retry first checks
    // that the same adapter still sits behind it. An index outside COM1..COM8 names no
    // device, so the open fails.
    const bool named = m_portIndex >= 0 && m_portIndex < kPortCount;
    m_device = named ? stableDevicePath(m_driver.resolveDevice(m_portIndex), m_devDir, m_sysDir)
                     : std::string();
    m_adapter = usbAdapterOf(m_device, m_sysDir);
    m_driver.setFixedDevice(m_device);
    attempt();
}

void FirmwareUpdate::attempt() {
    if (m_handlers.attempt)
        m_handlers.attempt();
    else
        startAttempt();
}

void FirmwareUpdate::endUpdate() {
    m_running = false;
    m_driver.setFixedDevice(std::nullopt);
}

void FirmwareUpdate::startAttempt() {
    PortOpenedHere = m_driver.IsPortOpen();
    const int portIndex = m_portIndex;
    const auto port =
        static_cast<TComPortNumber>(portIndex >= 0 && portIndex < kPortCount ? portIndex : 0xFF);
    m_driver.setComPort(port); // taken only while the port is closed
    boot::applyLineSettings(m_driver);
    m_driver.discardInput();
    const LineError changed = m_driver.IsPortOpen() ? LineError::None : adapterChange();
    if (changed != LineError::None || !m_driver.OpenPort()) {
        OvertimeT.stop();
        endUpdate();
        emit portOpenFailed(portIndex + 1,
                            changed != LineError::None ? changed : m_driver.lastOpenError());
        return;
    }
    PortOpenedHere = true;

    m_driver.SetDtrLine(true);
    m_driver.SetRtsLine(true);
    pause(boot::kResetPause);
    if (!m_lineLost) {
        m_driver.SetDtrLine(false);
        pause(boot::kResetPause);
    }
    if (m_lineLost) {
        endOnLostLine();
        return;
    }

    m_exchange.BootState = boot::kFirstState;
    // Bytes that reached the port during the pauses are not dropped here: the driver has
    // not polled meanwhile, so they arrive ahead of the answer, which is why state 1
    // judges only the last byte.
    m_driver.SendBytes(&boot::kSync, 1);
    m_driver.discardInput();
    reportStage({UpdateStage::Searching});
    IdleTicks = kIdleTicksAtStart;
    OvertimeT.start();
    setStepping(true);
}

// Whether the adapter the update began on still sits behind its device: vendor, product,
// serial number and USB port as sysfs reports them now. A device that is no USB adapter
// (an on-board port, a pseudo-terminal) has nothing to compare.
LineError FirmwareUpdate::adapterChange() const {
    if (!m_adapter)
        return LineError::None;
    const std::optional<UsbAdapter> now = usbAdapterOf(m_device, m_sysDir);
    if (!now)
        return LineError::Missing;
    return *now == *m_adapter ? LineError::None : LineError::Replaced;
}

void FirmwareUpdate::onWatchdog() {
    IdleTicks = static_cast<std::uint8_t>(IdleTicks + 1);
    if (IdleTicks <= kIdleTicksLimit)
        return;
    m_exchange.BootState = boot::kFirstState;
    setProgress(0);
    AttemptCount = static_cast<std::uint8_t>(AttemptCount + 1);
    const bool retry = AttemptCount < kAttempts;
    reportStage(retry ? UpdateStage::attemptFailed(AttemptCount)
                      : UpdateStage::failedForGood(AttemptCount));
    OvertimeT.stop();
    setStepping(false);
    if (PortOpenedHere)
        m_driver.ClosePort();
    emit attemptFailed(AttemptCount);
    if (retry) {
        attempt();
    } else {
        endUpdate();
        emit finished(false);
    }
}

void FirmwareUpdate::step() {
    try {
        takeAnswer();
    } catch (...) {
        // Whatever was done before stands; the watchdog ends an attempt that stalls here.
    }
}

void FirmwareUpdate::takeAnswer() {
    if (!boot::isState(m_exchange.BootState))
        return;
    const std::span<const std::uint8_t> answer = m_driver.received();
    if (answer.size() < boot::replyLength(m_exchange.BootState))
        return;
    boot::StepResult r;
    {
        // The answer is consumed whatever the step makes of it; bytes that arrive later
        // start a new one.
        const auto consumed = qScopeGuard([this] { m_driver.discardInput(); });
        r = boot::exchangeStep(m_exchange, answer, image());
    }
    apply(r);
}

void FirmwareUpdate::apply(const boot::StepResult& r) {
    if (r.progress)
        resetIdleTicks();
    m_exchange = r.next;
    send(r.frame);
    if (r.stage)
        reportStage(*r.stage);
    switch (r.then) {
    case boot::Then::Nothing:
        break;
    case boot::Then::LoadImage:
        eraseAccepted();
        break;
    case boot::Then::EraseSent:
        m_eraseSent = true;
        setStepping(true);
        break;
    case boot::Then::EraseDone:
        m_flashErased = true;
        break;
    case boot::Then::BlockSent:
        setProgress(r.percent);
        reportStage(UpdateStage::writing(m_progress));
        break;
    case boot::Then::LastBlockDone:
        lastBlockDone();
        break;
    }
}

void FirmwareUpdate::send(const boot::Frame& frame) {
    const std::uint8_t* at = frame.BootWorkBuffer.data();
    for (const std::uint16_t length : frame.writes) {
        if (length == 0)
            break;
        m_driver.SendBytes(at, length);
        at += length;
    }
}

// The exchange stops while the image loads; an image that cannot be loaded or sent leaves
// it stopped, and the watchdog ends the attempt.
void FirmwareUpdate::eraseAccepted() {
    setStepping(false);
    if (LoadFirmwareImage())
        apply(boot::eraseStep(m_exchange, image()));
}

void FirmwareUpdate::lastBlockDone() {
    setProgress(0);
    reportStage({UpdateStage::Done});
    OvertimeT.stop();
    setStepping(false);
    if (m_verify)
        startReadBack();
    else
        release();
}

// The controller still sits in its bootloader and the port is open and quiet: the written
// range is read back before the controller is released.
void FirmwareUpdate::startReadBack() {
    // What went out: the image, its last block filled up to whole words with erased bytes.
    QByteArray written = m_loadedCopy;
    written.append(boot::paddedLength(m_imageSize) - m_imageSize,
                   static_cast<char>(boot::kErasedByte));
    m_readBack = std::make_unique<FlashReadBack>(m_driver, controller::kFlashStart, written);
    connect(m_readBack.get(), &FlashReadBack::finished, this, &FirmwareUpdate::release);
    // On its own 3 ms timer; on a driver that reacts on arrival also as answers arrive.
    m_readBack->start();
}

// DTR raised and RTS dropped, with a pause between, restart the controller from its flash.
void FirmwareUpdate::release() {
    m_driver.SetDtrLine(true);
    pause(boot::kReleasePause);
    m_driver.SetRtsLine(false);
    if (PortOpenedHere)
        m_driver.ClosePort();
    endUpdate();
    emit finished(true);
}

std::span<const std::uint8_t> FirmwareUpdate::image() const {
    return {FirmwareImage.data(), static_cast<std::size_t>(m_imageSize)};
}

bool FirmwareUpdate::LoadFirmwareImage() {
    m_loadedCopy.clear();
    m_imageSize = 0;
    try {
        const int index = m_imageSelector ? m_imageSelector() : 0;
        std::optional<QByteArray> bytes =
            m_imageProvider ? m_imageProvider(index) : std::optional<QByteArray>();
        if (!bytes)
            return false;
        const qsizetype size = bytes->size();
        // An empty image has nothing to write (and no progress to show); a larger one
        // than the buffer cannot be held; one reaching into page 255 would turn the erase
        // list into a global erase or overflow its count byte.
        static_assert(boot::kMaxImageSize <= update::kFirmwareImageCapacity);
        if (!boot::imageFits(size))
            return false;
        std::memcpy(FirmwareImage.data(), bytes->constData(), static_cast<std::size_t>(size));
        m_loadedCopy = std::move(*bytes);
        m_imageSize = static_cast<std::int32_t>(size);
        return true;
    } catch (const std::bad_alloc&) {
        m_loadedCopy.clear();
        m_imageSize = 0;
        return false;
    }
}

void FirmwareUpdate::reportStage(UpdateStage stage) {
    m_stage = stage;
    emit stageChanged(stage);
}

void FirmwareUpdate::setProgress(int position) {
    m_progress = std::clamp(position, 0, 100);
    emit progressChanged(m_progress);
}

void FirmwareUpdate::setStepping(bool on) {
    m_stepOnArrival = on && m_driver.reactsOnArrival();
    if (on && !m_stepOnArrival)
        Timer5.start();
    else
        Timer5.stop();
}

void FirmwareUpdate::pause(std::chrono::milliseconds ms) {
    if (m_sleeper)
        m_sleeper(ms);
    // A driver that reacts on arrival ends the update on a lost line, as onInput does; the
    // windows' driver leaves that to the watchdog.
    if (m_driver.reactsOnArrival() && m_driver.lineLost())
        m_lineLost = true;
}

} // namespace k3vm5td
