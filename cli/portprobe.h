#pragma once

// Why a module does not answer: the marks that the usual faults leave on the line, read
// one after the other on one port. Never writes a register and never resets the module:
// it sends only read requests, and towards the ROM bootloader only the sync byte, Get and
// Get ID; DTR and RTS are never touched.
//
//   1. open the port;
//   2. poll at the module's 57600 8E1, a few requests, then about 20 when it answers:
//      identity, reply time, CRC errors and losses, an echoing line, stray bytes;
//   3. when no valid frame came back: other speeds and parities, one request each;
//   4. when nothing but silence, the line's own copy or NACKs came back: the sync byte
//      at 115200 8E1, then Get and Get ID, for a controller that waits in its bootloader.
//
// The findings are values and reasons; the edge turns them into words.

#include "firmware/bootprotocol.h"
#include "modbus/MODBUS_RTU.h"
#include "modbus/modulemap.h"
#include "serial/VKR_ComDrv.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace k3vm5td {

// A line setting that the probe tries: always 8 data bits and one stop bit.
struct ProbeSetting {
    std::uint32_t baud = 57600;
    TComPortParity parity = ptEVEN;
    bool operator==(const ProbeSetting&) const = default;
};

inline constexpr ProbeSetting kModuleSetting{kBaudRates[module::kLineSpeed], module::kLineParity};
// Tried in this order once the module's own setting brought no valid frame.
inline constexpr ProbeSetting kOtherSettings[] = {
    {57600, ptNONE}, {57600, ptODD},   {9600, ptEVEN},   {9600, ptNONE},  {9600, ptODD},
    {19200, ptEVEN}, {19200, ptNONE},  {19200, ptODD},   {38400, ptEVEN}, {38400, ptNONE},
    {38400, ptODD},  {115200, ptEVEN}, {115200, ptNONE}, {115200, ptODD},
};
inline constexpr ProbeSetting kBootloaderSetting{kBaudRates[boot::kLineSpeed], boot::kLineParity};

inline constexpr int kFirstPolls = 3;   // requests before deciding that nothing valid comes
inline constexpr int kHealthPolls = 20; // requests that measure a line that answers
// ... unless they take longer than this: a module that loses most replies would otherwise
// keep the check waiting for 20 time-outs.
inline constexpr auto kHealthBudget = std::chrono::seconds(4);
// What a reply may take beyond its bytes on the line (a module's turnaround, a USB
// adapter's latency); a device that has not answered by then does not answer. The module
// at its own settings gets more time than the quick look at the other settings.
inline constexpr auto kPollAllowance = std::chrono::milliseconds(250);
inline constexpr auto kReplyAllowance = std::chrono::milliseconds(100);
// A 0x7F counts as the sync byte only after a silence; right behind other traffic it could
// be the address byte of a Modbus frame to slave 127 (the simulated module asks 100 ms).
inline constexpr auto kSilenceBeforeSync = std::chrono::milliseconds(110);
inline constexpr auto kBootAnswerWait = std::chrono::milliseconds(150);
// At most this much of one exchange's answer is kept; the rest is only counted.
inline constexpr std::size_t kCaptureLimit = 1024;

// What came back for one request.
struct ReplyScan {
    enum Kind {
        Nothing,   // not a byte
        EchoOnly,  // only the line's copy of the request
        Garbled,   // bytes, but no valid frame among them
        Registers, // a valid read reply from slave 1
        Exception, // a valid exception reply from slave 1
    };
    Kind kind = Nothing;
    bool echo = false;  // the request's copy was among the bytes
    int echoBytes = 0;  // bytes that were copies of the request
    int strayBytes = 0; // bytes that are neither a copy nor the frame
    std::vector<std::uint16_t> registers;
    std::uint8_t exceptionCode = 0;
};

// Finds the latest valid reply to request (a read of `registers` registers from slave 1)
// in what arrived, behind any copies of the request and any stray bytes.
ReplyScan scanReply(std::span<const std::uint8_t> bytes, const Frame8& request, int registers);

enum class ProbeVerdict {
    Healthy,       // a K3VM-5TD answers every poll at 57600 8E1
    Unreliable,    // a K3VM-5TD answers, but polls were lost or garbled
    ForeignDevice, // a valid Modbus reply of another identity, or an exception
    OtherSettings, // a device answers only at another speed or parity
    InBootloader,  // no program runs: the controller's ROM bootloader answers
    EchoOnly,      // the line hands back each request, nothing else answers
    NoValidFrame,  // bytes come back, never a valid frame at any setting
    Silent,        // nothing comes back at all
    PortError,     // the port could not be opened
    PortLost,      // the port vanished during the probe
};

struct ProbeFindings {
    ProbeVerdict verdict = ProbeVerdict::Silent;
    std::string device; // what the port was opened as
    LineError openError = LineError::None;

    // Step 2, at 57600 8E1.
    int polls = 0;
    int valid = 0;     // replies of the module, right identity
    int garbled = 0;   // bytes but no valid frame: a CRC error or worse
    int lost = 0;      // nothing, or only the line's copy
    int foreign = 0;   // valid replies of another identity, or exceptions
    int bytesBack = 0; // received, not counting the line's copies of the requests
    bool echoes = false;
    bool strayBytes = false;
    std::optional<std::uint16_t> identity; // register 98 of the last valid reply
    std::optional<std::uint16_t> version;  // register 99
    std::optional<std::uint8_t> exceptionCode;
    // Reply times of the module's valid replies, from the request's first byte to the
    // reply's last, in milliseconds.
    std::optional<double> replyMsMin, replyMsMedian, replyMsMax;

    // Step 3: the first other setting at which a valid frame came back.
    std::optional<ProbeSetting> answeredAt;
    std::optional<std::uint16_t> otherIdentity;
    std::optional<std::uint16_t> otherVersion;
    std::optional<std::uint8_t> otherException;

    // Step 4.
    bool bootloader = false;
    bool bootloaderWasSynced = false; // it refused the sync as a command: synced earlier
    std::optional<std::uint8_t> bootloaderVersion;
    std::optional<std::uint16_t> productId;

    double seconds = 0;
};

class PortProbe {
public:
    // The driver names the port (ComPort, its resolver or a fixed device); the probe opens
    // it, sets the line for each step and closes it at the end.
    explicit PortProbe(TVKRCommDriver& drv) : m_drv(drv) {}

    ProbeFindings run();

private:
    struct Exchange {
        ReplyScan scan;
        std::chrono::microseconds took{0}; // to the end of the valid frame
    };
    void setLine(ProbeSetting s);
    Exchange exchange(const Frame8& request, int registers, std::chrono::milliseconds timeout);
    void pollModule(ProbeFindings& f);
    void tryOtherSettings(ProbeFindings& f);
    void tryBootloader(ProbeFindings& f);
    // Sends bytes and collects the answer until done() holds or the time is up.
    std::vector<std::uint8_t> talk(std::span<const std::uint8_t> bytes,
                                   std::chrono::milliseconds timeout,
                                   const std::function<bool(std::span<const std::uint8_t>)>& done);
    bool lost() const { return m_drv.lineLost() || !m_drv.IsPortOpen(); }

    // Whether the bytes other than the line's copies were all NACKs, as a bootloader that
    // was synced before sends to everything that is not a command.
    void noteGarbage(const std::vector<std::uint8_t>& bytes, const Frame8& request);

    TVKRCommDriver& m_drv;
    std::vector<std::uint8_t> m_capture;
    bool m_sawGarbage = false;
    bool m_onlyNacks = true;
    ProbeSetting m_setting = kModuleSetting;
};

// The line time of n characters of 11 bits (8 data bits, parity or not, start and stop
// taken as 11 for a margin) at baud.
std::chrono::microseconds lineTime(int characters, std::uint32_t baud);

} // namespace k3vm5td
