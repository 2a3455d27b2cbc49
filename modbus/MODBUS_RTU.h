#pragma once

// The Modbus RTU master towards the module (slave 1 unless told otherwise): the two requests the
// program sends (function 3, read holding registers; function 6, write single register), their CRC,
// the decode of a read reply and the confirmed register write.
//
// It owns no port and no input buffer: it sends through its owner's driver (the main window's, or a
// CLI command's) and reads the driver's ReceiveBuffer/ReceiveCount in place.

#include "modbus/modulemap.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace k3vm5td {

class TVKRCommDriver;
struct ReplyScan;

inline constexpr std::uint8_t kSlaveAddress = 1;       // the module's, and the window's
inline constexpr std::uint8_t kLastSlaveAddress = 247; // 0 is broadcast, 248..255 reserved
inline constexpr std::uint8_t kReadHoldingRegisters = 3;
inline constexpr std::uint8_t kWriteSingleRegister = 6;

// Write transaction timing: the echo is polled for after short sleeps, since the message
// loop (and with it the driver's poll timer) does not run while a write blocks.
inline constexpr auto kEchoPollInterval = std::chrono::milliseconds(2);
inline constexpr int kEchoPolls = 25;
inline constexpr int kWriteAttempts = 6;
inline constexpr auto kWriteRetryPause = std::chrono::milliseconds(100);

using Frame8 = std::array<std::uint8_t, 8>;

// A copy of a request that the line garbled still shows that the line hands requests back:
// this many of its eight bytes in place are enough.
inline constexpr int kNearCopyBytes = 6;

// An exception reply: the codes it carries are ModbusException (modbus/exceptions.h).
inline constexpr std::uint8_t kExceptionFlag = 0x80; // set in the function code of a refusal
inline constexpr int kExceptionReplyLength = 5;      // address, function | 0x80, code, CRC
// A read reply is its data and this: address, function, byte count, CRC (two bytes).
inline constexpr int kReadReplyOverhead = 5;

// Whether the last two of `length` bytes are the CRC of the ones before them.
bool frameCrcHolds(const std::uint8_t* frame, int length);

// Where the exception reply of `slave` to `function` (function | 0x80, a code, a right CRC)
// begins in data[0, end), or -1.
int findExceptionReply(const std::uint8_t* data, int end, std::uint8_t function,
                       std::uint8_t slave = kSlaveAddress);

// Where the read reply of `slave` to `function` with dataBytes bytes of registers begins in
// data[0, end), or -1: the header (slave, function, byte count) and a CRC that holds. Of
// several such frames the latest that carries the module's identity wins, else the latest.
int findReadReply(const std::uint8_t* data, int end, std::uint8_t slave, std::uint8_t function,
                  int dataBytes);

// Whether the eight bytes at data are the line's copy of request: kNearCopyBytes of them
// in place are enough, as a noisy line may garble a copy.
bool isRequestCopy(const std::uint8_t* data, const Frame8& request);
// Whether such a copy lies wholly within data[0, end).
bool holdsRequestCopy(const std::uint8_t* data, int end, const Frame8& request);

// CRC-16/MODBUS, bit by bit: start 0xFFFF, reflected polynomial 0xA001, no final XOR.
// A frame carries it low byte first. A count of 0 returns 0xFFFF.
std::uint16_t ModbusCrc16(const std::uint8_t* data, std::uint16_t count);

// The 8-byte request of either function: the slave's address, function, two big-endian 16-bit
// fields (register and count, or register and value), CRC low byte first. Each field is taken as
// quotient and remainder by 256, kept to a byte each.
Frame8 buildRequest(std::uint8_t function, std::int32_t field1, std::int32_t field2,
                    std::uint8_t slave = kSlaveAddress);

// How a register write ended: its echo confirmed it, the module refused it (an exception
// reply), a wrong echo or silence ended the last attempt, or the line did not take the
// request whole.
enum class WriteEnd { Confirmed, Refused, WrongEcho, Silence, NotSent };

// A write's result: how it ended, the exception code of a refusal, and the requests sent.
struct WriteResult {
    WriteEnd end = WriteEnd::Silence;
    std::uint8_t exceptionCode = 0; // with Refused
    int attempts = 0;

    bool confirmed() const { return end == WriteEnd::Confirmed; }
};

class ModbusRtu {
public:
    explicit ModbusRtu(TVKRCommDriver& port) : m_port(port) {}

    // Sends the read request, then discards the input accumulated so far. False when the
    // line did not take the whole request (the port is gone, or its output is stuck).
    bool SendReadRequest(std::int32_t firstRegister, std::int32_t count, std::uint8_t function);
    // What has arrived since the last read request holds (see scanReadReply).
    ReplyScan scanReply() const;
    // Looks for the reply anywhere in what has arrived: ExpectedDataBytes + 5 bytes that
    // begin with SlaveAddress, the request's function code and the byte count, and whose CRC
    // holds. Of several such frames the latest one that carries the module's identity
    // wins, else the latest one. Whatever came in front of it (the adapter's copy of the
    // request, a stray byte from the bus turning round) or behind it (a transceiver
    // releasing the line) is not part of the reply. On success decodes
    // ExpectedDataBytes/2 registers, and a copy of the request ahead of the reply teaches
    // LineEchoes.
    void DecodeReadReply();
    // The exception code of an exception reply to the last read request, if one arrived.
    std::optional<std::uint8_t> readRefusal() const;

    // One confirmed write of a 16-bit register; blocks until the echo or the wait ends.
    // Input already waiting is discarded first; the attempt succeeds when the request
    // itself, all eight bytes, arrives, and on an echoing line only when it follows the
    // line's own copy of the request. Bytes after it do not matter. A request that the
    // line did not take whole fails the attempt at once: no echo can confirm it.
    WriteResult writeRegisterOnce(std::int32_t reg, std::uint16_t value, std::uint8_t function);
    // Up to six attempts, 100 ms after each failure. With StopOnRefusal, an exception reply
    // ends the write at once: the module has answered, and asking again changes nothing.
    WriteResult writeRegister(std::int32_t reg, std::uint16_t value);
    // The same as a bare success, as the dialogs take it.
    bool WriteRegisterOnce(std::int32_t reg, std::uint16_t value, std::uint8_t function) {
        return writeRegisterOnce(reg, value, function).confirmed();
    }
    bool WriteRegister(std::int32_t reg, std::uint16_t value) {
        return writeRegister(reg, value).confirmed();
    }

    // The slave the requests go to and the replies must come from; the window keeps 1.
    std::uint8_t SlaveAddress = kSlaveAddress;

    // Reply state of the last read.
    std::uint16_t ExpectedDataBytes = 0;
    bool ReplyValid = false;
    std::array<std::uint16_t, module::kRegisters> ReplyRegisters{};
    // Whether the line hands back every request before the answer (a 2-wire RS-485 adapter
    // without echo suppression). Learnt from a copy of a request (or a near copy: the line
    // may garble it) ahead of a valid read reply or of a write's echo; once learnt it holds
    // until forgetLine(), since a copy garbled later must not make the line look quiet. On such a
    // line the first copy of a write request is the line's, not the module's, and never confirms
    // the write.
    bool LineEchoes = false;
    // The port was closed and opened again: what was learnt of the line no longer holds.
    void forgetLine() { LineEchoes = false; }

    // Whether the write transaction stops at the module's first exception reply; the
    // windows wait and retry as on any other failed attempt.
    bool StopOnRefusal = false;
    // The command-line tool's writes: how long an attempt waits in silence, as the module's
    // replies taught it (ReplyWait); an exception or a complete echo that is wrong then
    // ends the attempt at once. Unset, as in the window, an attempt waits its 50 ms and
    // only the echo (or, with StopOnRefusal, an exception) ends it sooner.
    std::function<std::chrono::milliseconds()> LearnedEchoWait;

    TVKRCommDriver& port() { return m_port; }
    // The blocking sleep of the write transaction; tests replace it.
    void setSleep(std::function<void(std::chrono::milliseconds)> sleep) {
        m_sleep = std::move(sleep);
    }

private:
    void sleep(std::chrono::milliseconds ms);
    bool echoConfirms(const Frame8& request, bool lineEchoes);
    // The exception code of the module's refusal of request, if one arrived.
    std::optional<std::uint8_t> writeRefusal(const Frame8& request) const;

    Frame8 m_readRequest{}; // the last read request sent, to recognise its copy

    TVKRCommDriver& m_port;
    std::function<void(std::chrono::milliseconds)> m_sleep;
};

} // namespace k3vm5td
