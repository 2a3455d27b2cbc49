#pragma once

// TVKRCommDriver: one serial port, its line settings, a 5 ms poll that accumulates what
// arrives in ReceiveBuffer, and writes with an output time-out. Protocol code reads
// ReceiveBuffer/ReceiveCount directly and discards input with discardInput().
//
// The windows keep the 5 ms poll. The command-line tool has the driver take input in the
// moment it arrives instead (setReactOnArrival): the protocol objects then step on
// InputArrived rather than on their timers, and blocking waits use WaitForInput.

#include "serial/serialline.h"

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace k3vm5td {

enum TComPortNumber : std::uint8_t {
    pnCOM1,
    pnCOM2,
    pnCOM3,
    pnCOM4,
    pnCOM5,
    pnCOM6,
    pnCOM7,
    pnCOM8
};
enum TComPortBaudRate : std::uint8_t {
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200
};
enum TComPortDataBits : std::uint8_t { db5BITS, db6BITS, db7BITS, db8BITS };
enum TComPortStopBits : std::uint8_t { sb1BITS, sb1HALFBITS, sb2BITS };
enum TComPortParity : std::uint8_t { ptNONE, ptODD, ptEVEN, ptMARK, ptSPACE };
enum TComPortHwHandshaking : std::uint8_t { hhNONE, hhRTSCTS };
enum TComPortSwHandshaking : std::uint8_t { shNONE, shXONXOFF };

inline constexpr std::array<std::uint32_t, 13> kBaudRates = {
    110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200};

inline constexpr std::size_t kReceiveBufferSize = 1024;
// Accumulation stops here: a poll that would take the count past it starts over at 0.
inline constexpr int kReceiveLimit = 1023;

class TVKRCommDriver;
using TComPortReceiveDataEvent =
    std::function<void(TVKRCommDriver* Sender, const std::uint8_t* DataPtr, std::int32_t DataSize)>;

// Maps a port number (0 = COM1 .. 7 = COM8) to the device to open; an empty result
// means the port maps to nothing and the open fails.
using PortResolver = std::function<std::string(int portIndex)>;

class TVKRCommDriver : public QObject {
    Q_OBJECT
public:
    explicit TVKRCommDriver(QObject* parent = nullptr,
                            std::unique_ptr<SerialLine> line = createPlatformLine());
    ~TVKRCommDriver() override;

    // --- properties ---
    TComPortNumber ComPort() const { return m_port; }
    void setComPort(TComPortNumber port);
    TComPortBaudRate ComPortSpeed() const { return m_speed; }
    void setComPortSpeed(TComPortBaudRate v);
    TComPortDataBits ComPortDataBits() const { return m_dataBits; }
    void setComPortDataBits(TComPortDataBits v);
    TComPortStopBits ComPortStopBits() const { return m_stopBits; }
    void setComPortStopBits(TComPortStopBits v);
    TComPortParity ComPortParity() const { return m_parity; }
    void setComPortParity(TComPortParity v);
    TComPortHwHandshaking ComPortHwHandshaking() const { return m_hw; }
    void setComPortHwHandshaking(TComPortHwHandshaking v);
    TComPortSwHandshaking ComPortSwHandshaking() const { return m_sw; }
    void setComPortSwHandshaking(TComPortSwHandshaking v);
    std::uint16_t ComPortInBufSize() const { return m_inBufSize; }
    void setComPortInBufSize(std::uint16_t v);
    std::uint16_t ComPortOutBufSize() const { return m_outBufSize; }
    void setComPortOutBufSize(std::uint16_t v);
    std::uint16_t ComPortPollingDelay() const { return m_pollingDelay; }
    void setComPortPollingDelay(std::uint16_t ms);
    bool EnableDTROnOpen() const { return m_dtrOnOpen; }
    void setEnableDTROnOpen(bool v) { m_dtrOnOpen = v; }
    std::uint16_t OutputTimeout() const { return m_outputTimeout; }
    void setOutputTimeout(std::uint16_t ms) { m_outputTimeout = ms; }
    TComPortReceiveDataEvent OnReceiveData;

    // --- operations ---
    bool OpenPort();
    void ClosePort();
    bool IsPortOpen() const;
    void ApplyLineSettings();
    void PurgeBuffers(bool input, bool output);
    std::uint16_t FreeOutputSpace();
    std::int32_t SendBytes(const std::uint8_t* data, std::int32_t count);
    void SetDtrLine(bool on);
    void SetRtsLine(bool on);
    void PollInput();

    // --- the accumulated input, read and discarded by the protocol code ---
    std::array<std::uint8_t, kReceiveBufferSize> ReceiveBuffer{};
    std::uint16_t ReceiveCount = 0;
    // What has arrived, bounded by the buffer whatever ReceiveCount says: every reader
    // looks at the input through this.
    std::span<const std::uint8_t> received() const {
        return {ReceiveBuffer.data(), std::min<std::size_t>(ReceiveCount, ReceiveBuffer.size())};
    }
    // Everything taken in so far belongs to an exchange that is over.
    void discardInput() { ReceiveCount = 0; }

    // --- taking input as it arrives ---
    // Set while the port is closed; from the next OpenPort on, input is read as soon as
    // the system has it (a descriptor watch; where the backend has none, a 1 ms poll).
    void setReactOnArrival(bool on);
    bool reactsOnArrival() const { return m_reactOnArrival; }
    // Blocks until input arrives or the time is up, then takes it in as PollInput does.
    // True when bytes came.
    bool WaitForInput(std::chrono::milliseconds timeout);
    // A fixed pause of the command-line tool that a lost line ends at once: blocks for the
    // time given, taking in what arrives meanwhile, unless the open port is lost first.
    // False when the line is lost (or no port is open). The windows sleep instead.
    bool PauseUnlessLost(std::chrono::milliseconds time);

    // --- beyond the component: seams for the platform and for the edge ---
    // Which device each COMn opens; by default the platform's mapping (portmap.h).
    void setPortResolver(PortResolver resolver) { m_resolver = std::move(resolver); }
    // The device a port number maps to at this moment; empty when it maps to nothing.
    std::string resolveDevice(int portIndex) const {
        return m_resolver ? m_resolver(portIndex) : std::string();
    }
    // While set, OpenPort opens this device whatever ComPort is, without asking the
    // resolver: a firmware update keeps to the device its COMn named when it began.
    void setFixedDevice(std::optional<std::string> device) { m_fixedDevice = std::move(device); }
    // The millisecond clock that SendBytes measures its time-out with (wraps at 2^32).
    void setTickSource(std::function<std::uint32_t()> ticks) { m_ticks = std::move(ticks); }
    // Why the last OpenPort failed, and whether the open port has vanished since.
    LineError lastOpenError() const { return m_lastOpenError; }
    std::string lastDevice() const { return m_lastDevice; }
    bool lineLost() const { return m_line && m_line->lost(); }
    SerialLine& line() { return *m_line; }
    bool pollTimerActive() const { return m_pollTimer.isActive(); }

signals:
    // PollInput took in bytes, or found the line gone (lineLost() then tells).
    void InputArrived();

private:
    int takeInput(); // PollInput; the count taken in
    void startInputWatch();
    void stopInputWatch();

    std::uint32_t tickCount() const;

    std::unique_ptr<SerialLine> m_line;
    bool m_handleValid = false; // the port handle is neither 0 nor invalid
    TComPortNumber m_port = pnCOM1;
    TComPortBaudRate m_speed = br9600;
    TComPortDataBits m_dataBits = db8BITS;
    TComPortStopBits m_stopBits = sb1BITS;
    TComPortParity m_parity = ptNONE;
    TComPortHwHandshaking m_hw = hhNONE;
    TComPortSwHandshaking m_sw = shNONE;
    std::uint16_t m_inBufSize = 1024;
    std::uint16_t m_outBufSize = 512;
    std::uint16_t m_pollingDelay = 5;
    bool m_dtrOnOpen = false;
    std::uint16_t m_outputTimeout = 4000;
    std::unique_ptr<std::uint8_t[]> m_readBuffer;
    QTimer m_pollTimer;
    bool m_reactOnArrival = false;
    QPointer<QSocketNotifier> m_notifier;
    PortResolver m_resolver;
    std::optional<std::string> m_fixedDevice;
    std::function<std::uint32_t()> m_ticks;
    LineError m_lastOpenError = LineError::None;
    std::string m_lastDevice;
};

} // namespace k3vm5td
