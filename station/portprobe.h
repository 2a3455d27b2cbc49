#pragma once

// Why a module does not answer: the marks that the usual faults leave on the line, read
// one after the other on one port. It leaves the module as it found it: it sends read
// requests, and towards the ROM bootloader, as the last resort, the sync byte, Get, Get ID,
// a Read Memory of the vector table and, only when the flash holds a program, Go to its
// start, which restarts the program that the sync byte may have stopped. Nothing writes a
// register or the flash; DTR and RTS are never touched.
//
//   1. open the port;
//   2. poll the slave at the module's 57600 8E1, a few requests, then about 20 when it
//      answers: identity, reply time, CRC errors and losses, refusals, an echoing line,
//      stray bytes;
//   3. when no reply came from the slave: the usual other addresses at 57600 8E1, then the
//      other speeds and parities at the slave's address, then, if the line stayed quiet,
//      every other address 1..247;
//   4. only when every request met silence, the line's own copy or NACKs: the sync byte at
//      115200 8E1, then Get, Get ID and Read Memory of the vector table; Go to the flash
//      start when a program is there.
//
// The Modbus replies are found by the master's own search and echo rule, the bootloader's
// answers by the bootloader protocol's parsing; this adds the order and the findings. The
// findings are values and reasons; the edge turns them into words.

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
    {38400, ptODD},  {115200, ptEVEN}, {115200, ptNONE}, {115200, ptODD}, {4800, ptEVEN},
    {4800, ptNONE},  {4800, ptODD},    {2400, ptEVEN},   {2400, ptNONE},  {2400, ptODD},
    {1200, ptEVEN},  {1200, ptNONE},   {1200, ptODD},
};
// Slave addresses that modules are often given, asked first at the module's setting; the
// others only when nothing at all answered.
inline constexpr std::uint8_t kCommonAddresses[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 247};
inline constexpr ProbeSetting kBootloaderSetting{kBaudRates[boot::kLineSpeed], boot::kLineParity};

inline constexpr int kFirstPolls = 3;   // requests before deciding that nothing valid comes
inline constexpr int kHealthPolls = 20; // requests that measure a line that answers
// ... unless they take longer than this: a module that loses most replies would otherwise
// keep the check waiting for 20 time-outs.
inline constexpr auto kHealthBudget = std::chrono::seconds(4);
// What a reply may take beyond its bytes on the line (a module's turnaround, a USB
// adapter's latency). A reply has to begin within the line time of the request and its
// first byte plus this much; one that has begun is waited for whole, up to the line time
// of the request and the whole reply plus this much. The module at its own setting gets
// more time than the quick look at the other settings: a silent line is the usual case
// there, and 23 settings each wait out their allowance.
inline constexpr auto kPollAllowance = std::chrono::milliseconds(150);
inline constexpr auto kAnswerAllowance = std::chrono::milliseconds(50);
inline constexpr auto kReplyAllowance = std::chrono::milliseconds(100);
// A scan of many addresses asks the next one when the line time of the request and of a
// reply's first byte plus this turnaround have passed, about 5 ms an address at 57600, so
// that the 247 addresses take about 1.3 s rather than half a minute. A slower device is
// found all the same: its reply, arriving while a later address is asked, is known by its
// address byte; one that collides with a later request on a half-duplex bus leaves bytes
// that are no frame, and the addresses asked within kReplyAllowance before them are then
// asked again one by one, each with that allowance.
inline constexpr auto kScanTurnaround = std::chrono::milliseconds(3);
// A refusal may say that the module is busy: it is asked again after this pause.
inline constexpr auto kRefusalPause = std::chrono::milliseconds(50);
// A 0x7F counts as the sync byte only after a silence; right behind other traffic it could
// be the address byte of a Modbus frame to slave 127 (the simulated module asks 100 ms).
inline constexpr auto kSilenceBeforeSync = std::chrono::milliseconds(110);
// The ROM bootloader answers within microseconds; this covers a USB adapter's latency.
inline constexpr auto kBootAnswerWait = std::chrono::milliseconds(100);
// At most this much of one exchange's answer is kept; the rest is only counted.
inline constexpr std::size_t kCaptureLimit = 1024;

// What came back for one request, as the line check sorts it: the master's own scan
// (scanReadReply) read for the marks of a fault.
struct ProbeReply {
    enum Kind {
        Nothing,   // not a byte
        EchoOnly,  // only the line's copy of the request
        Garbled,   // bytes, but no valid frame among them
        BadCheck,  // the slave's reply by its header and length, but its CRC fails
        Registers, // a valid read reply from the slave
        Exception, // a valid exception reply from the slave
    };
    Kind kind = Nothing;
    bool echo = false;  // the request's copy was among the bytes
    int echoBytes = 0;  // bytes that were copies of the request
    int strayBytes = 0; // bytes that are neither a copy nor the frame
    std::vector<std::uint16_t> registers;
    std::uint8_t exceptionCode = 0;
};

// Sorts what arrived for request (a read of `registers` registers from the slave that
// request names), behind any copies of the request and any stray bytes, as the Modbus
// master finds it.
ProbeReply probeReply(std::span<const std::uint8_t> bytes, const Frame8& request, int registers);

enum class ProbeVerdict {
    Healthy,          // a K3VM-5TD answers every poll at 57600 8E1
    Unreliable,       // a K3VM-5TD answers, but polls were lost or garbled
    ForeignDevice,    // a valid Modbus reply of another identity
    Refuses,          // the slave answers every poll with an exception
    FailedCheck,      // the slave's replies arrive, but none passes its CRC
    OtherAddress,     // a device answers at another slave address
    OtherSettings,    // a device answers only at another speed or parity
    ProgramRestarted, // the bootloader answered the last resort; Go restarted the program
    InBootloader,     // no program runs: the controller's ROM bootloader answers
    EchoOnly,         // the line hands back each request, nothing else answers
    NoValidFrame,     // bytes come back, never a valid frame at any setting
    Silent,           // nothing comes back at all
    PortError,        // the port could not be opened
    PortLost,         // the port vanished during the probe
};

// What the caller chooses.
struct ProbeOptions {
    std::uint8_t address = kSlaveAddress; // the slave this program is to talk to
    bool bootloader = true;               // false: never send the sync byte
    // Called before a scan that takes long (every address), with the first and last
    // address and about how long it takes; from the probe's thread.
    std::function<void(int first, int last, double seconds)> onLongScan;
};

struct ProbeFindings {
    ProbeVerdict verdict = ProbeVerdict::Silent;
    std::uint8_t address = kSlaveAddress;
    std::string device; // what the port was opened as
    LineError openError = LineError::None;

    // Step 2, at 57600 8E1.
    int polls = 0;
    int valid = 0;     // replies of the module, right identity
    int garbled = 0;   // bytes but no valid frame: a CRC error or worse
    int lost = 0;      // nothing, or only the line's copy
    int foreign = 0;   // valid replies of another identity
    int refused = 0;   // exception replies
    int badCheck = 0;  // the slave's reply by header and length, its CRC failing (in garbled)
    int bytesBack = 0; // received, not counting the line's copies of the requests
    bool echoes = false;
    bool strayBytes = false;
    std::optional<std::uint16_t> identity; // register 98 of the last valid reply
    std::optional<std::uint16_t> version;  // register 99
    std::optional<std::uint8_t> exceptionCode;
    // Reply times of the module's valid replies, from the request's first byte to the
    // reply's last, in milliseconds.
    std::optional<double> replyMsMin, replyMsMedian, replyMsMax;

    // Step 3: the first other address or setting at which a valid frame came back.
    std::optional<std::uint8_t> answeredAddress; // at the module's setting
    std::optional<ProbeSetting> answeredAt;      // at the slave's address
    bool scannedEveryAddress = false;
    std::optional<std::uint16_t> otherIdentity;
    std::optional<std::uint16_t> otherVersion;
    std::optional<std::uint8_t> otherException;

    // Step 4.
    bool bootloaderSkipped = false; // it would have been asked, but the caller forbade it
    bool bootloader = false;
    bool bootloaderWasSynced = false; // it refused the sync as a command: synced earlier
    std::optional<std::uint8_t> bootloaderVersion;
    std::optional<std::uint16_t> productId;
    std::vector<std::uint8_t> vectorTable; // read from the flash start, when it could be
    std::optional<bool> programInFlash;    // whether that vector table starts a program
    bool programRestarted = false;         // Go to the flash start was accepted

    double seconds = 0;
};

class PortProbe {
public:
    // The driver names the port (ComPort, its resolver or a fixed device); the probe opens
    // it, sets the line for each step and closes it at the end.
    explicit PortProbe(TVKRCommDriver& drv, ProbeOptions options = {})
        : m_drv(drv), m_options(std::move(options)) {}

    ProbeFindings run();

private:
    struct Exchange {
        ProbeReply scan;
        std::chrono::microseconds took{0}; // to the end of the valid frame
    };
    void setLine(ProbeSetting s);
    // Sends request and waits for its reply: until answerBy for a reply to begin, and when
    // one has begun, until timeout for it to end.
    Exchange exchange(const Frame8& request, int registers, std::chrono::milliseconds answerBy,
                      std::chrono::milliseconds timeout);
    void pollModule(ProbeFindings& f);
    // One identity read of each address at the module's setting; true when one answered.
    bool scanAddresses(ProbeFindings& f, std::span<const std::uint8_t> addresses);
    void tryOtherSettings(ProbeFindings& f);
    void tryBootloader(ProbeFindings& f);
    // Sends a bootloader frame and waits for its ACK or NACK; true for an ACK.
    bool bootAcks(std::span<const std::uint8_t> frame);
    // Sends bytes and collects the answer until done() holds or the time is up.
    std::vector<std::uint8_t> talk(std::span<const std::uint8_t> bytes,
                                   std::chrono::milliseconds timeout,
                                   const std::function<bool(std::span<const std::uint8_t>)>& done);
    // Collects what arrives, on top of what was collected before, until done() holds or
    // the deadline has passed.
    void listen(std::chrono::steady_clock::time_point deadline,
                const std::function<bool(std::span<const std::uint8_t>)>& done);
    bool lost() const { return m_drv.lineLost() || !m_drv.IsPortOpen(); }

    // Whether the bytes other than the line's copies were all NACKs, as a bootloader that
    // was synced before sends to everything that is not a command.
    void noteGarbage(const std::vector<std::uint8_t>& bytes, const Frame8& request);

    TVKRCommDriver& m_drv;
    ProbeOptions m_options;
    std::vector<std::uint8_t> m_capture;
    bool m_sawGarbage = false;
    bool m_onlyNacks = true;
    ProbeSetting m_setting = kModuleSetting;
};

// How long one address of a scan waits before the next is asked, at baud.
std::chrono::microseconds scanTimeout(std::uint32_t baud);
// The line time until the first byte of a reply to an 8-byte request, at baud.
std::chrono::microseconds answerLineTime(std::uint32_t baud);

} // namespace k3vm5td
