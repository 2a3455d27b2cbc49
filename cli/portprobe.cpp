/*
 * Works out what sits on a serial port by talking to it: run hooks the driver's received-data
 * callback into m_capture, opens the port at the module's setting and polls the module, and when
 * neither the module nor another device answers it tries the other line settings and then the
 * bootloader, ending with one verdict. Every exchange goes through talk, which drops old input,
 * sends and waits until a test on the captured bytes holds or the time is up. exchange adds
 * scanReply, which finds the latest Modbus frame among echoes and noise. m_sawGarbage and
 * m_onlyNacks, fed by noteGarbage, decide whether the bootloader is tried.
 */
#include "cli/portprobe.h"

#include "firmware/bootprotocol.h"
#include "modbus/modulemap.h"
#include "modbus/pollcycle.h"

#include <algorithm>
#include <iterator>
#include <thread>

namespace k3vm5td {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBitsPerCharacter = 11; // start, 8 data, parity, stop
// The registers read at the other settings: the identity and the firmware version.
constexpr int kIdentityReadCount = 2;

// Which bytes are copies of the request, left to right, copies not overlapping.
std::vector<bool> copyMask(std::span<const std::uint8_t> bytes, const Frame8& request) {
    // Each position either matches the whole request, so all its bytes are marked and the scan
    // jumps past them, or the scan moves by one; two back-to-back copies of an 8-byte request mark
    // 16 bytes, overlapping copies only the first.
    std::vector<bool> copy(bytes.size(), false);
    const std::size_t size = request.size();
    for (std::size_t at = 0; at + size <= bytes.size();) {
        if (std::equal(request.begin(), request.end(), bytes.begin() + static_cast<long>(at))) {
            std::fill_n(copy.begin() + static_cast<long>(at), size, true);
            at += size;
        } else {
            ++at;
        }
    }
    return copy;
}

// The baud rate's index in kBaudRates is taken as the enum value; a rate not in the table gives
// br57600.
TComPortBaudRate speedOf(std::uint32_t baud) {
    const auto it = std::find(kBaudRates.begin(), kBaudRates.end(), baud);
    return it == kBaudRates.end() ? br57600
                                  : static_cast<TComPortBaudRate>(it - kBaudRates.begin());
}

// A bootloader's answer with the line's copy of what was sent in front of it, if any.
std::span<const std::uint8_t> afterCopy(std::span<const std::uint8_t> bytes,
                                        std::span<const std::uint8_t> sent) {
    // The copy is stripped only when it stands at the very start; otherwise the bytes come back
    // whole.
    if (bytes.size() >= sent.size() && std::equal(sent.begin(), sent.end(), bytes.begin()))
        return bytes.subspan(sent.size());
    return bytes;
}

// ACK, N, N + 1 bytes, ACK: the layout of the answers to Get and Get ID. The N + 1 bytes,
// or nothing while the answer is incomplete or not of that layout.
std::optional<std::span<const std::uint8_t>> bootAnswer(std::span<const std::uint8_t> b) {
    if (b.size() < 2 || b[0] != boot::kAck)
        return std::nullopt;
    // ACK, the count byte N, N + 1 data bytes and the closing ACK: with N = 3 the answer is 7
    // bytes long and the data is the 4 bytes from index 2.
    const std::size_t total = 2 + std::size_t{b[1]} + 1 + 1;
    if (b.size() < total || b[total - 1] != boot::kAck)
        return std::nullopt;
    return b.subspan(2, std::size_t{b[1]} + 1);
}

} // namespace

// Integer microseconds for the characters at 11 bits each: 10 characters at 9600 baud give
// 110'000'000 / 9600 = 11458 µs; a baud of 0 is read as 1.
std::chrono::microseconds lineTime(int characters, std::uint32_t baud) {
    return std::chrono::microseconds(std::int64_t{characters} * kBitsPerCharacter * 1'000'000 /
                                     std::max<std::uint32_t>(baud, 1));
}

// Marks the echo first so that no frame may include echoed bytes, then scans start positions from
// the back and keeps the first frame found, which is the latest one on the line.
ReplyScan scanReply(std::span<const std::uint8_t> bytes, const Frame8& request, int registers) {
    ReplyScan r;
    const int n = static_cast<int>(bytes.size());
    const std::vector<bool> copy = copyMask(bytes, request);
    r.echoBytes = static_cast<int>(std::count(copy.begin(), copy.end(), true));
    r.echo = r.echoBytes > 0;
    const auto clear = [&](int from, int length) {
        return std::none_of(copy.begin() + from, copy.begin() + from + length,
                            [](bool c) { return c; });
    };
    const int length = kReadReplyOverhead + 2 * registers;
    const std::uint8_t function = request[1];
    int frameLength = 0;
    // The latest frame wins: anything in front of it is over.
    for (int s = n - kExceptionReplyLength; s >= 0 && frameLength == 0; --s) {
        const std::uint8_t* p = bytes.data() + s;
        if (p[0] != kSlaveAddress)
            continue;
        if (p[1] == function && s + length <= n && p[2] == 2 * registers &&
            frameCrcHolds(p, length) && clear(s, length)) {
            for (int i = 0; i < registers; ++i)
                r.registers.push_back(
                    static_cast<std::uint16_t>(p[3 + 2 * i] * 256 + p[4 + 2 * i]));
            r.kind = ReplyScan::Registers;
            frameLength = length;
        } else if (p[1] == (function | kExceptionFlag) && frameCrcHolds(p, kExceptionReplyLength) &&
                   clear(s, kExceptionReplyLength)) {
            r.exceptionCode = p[2];
            r.kind = ReplyScan::Exception;
            frameLength = kExceptionReplyLength;
        }
    }
    // Whatever is neither echo nor the frame is stray: 20 bytes with an 8-byte echo and a 9-byte
    // frame leave 3.
    r.strayBytes = n - r.echoBytes - frameLength;
    if (frameLength == 0)
        r.kind = r.strayBytes > 0 ? ReplyScan::Garbled
                 : r.echo         ? ReplyScan::EchoOnly
                                  : ReplyScan::Nothing;
    return r;
}

ProbeFindings PortProbe::run() {
    const auto started = Clock::now();
    ProbeFindings f;
    auto previousHook = m_drv.OnReceiveData;
    // Bytes beyond kCaptureLimit are dropped, so a chattering device cannot grow the capture
    // without end.
    m_drv.OnReceiveData = [this](TVKRCommDriver*, const std::uint8_t* data, std::int32_t size) {
        const std::size_t room = kCaptureLimit - std::min(kCaptureLimit, m_capture.size());
        m_capture.insert(m_capture.end(), data,
                         data + std::min<std::size_t>(room, static_cast<std::size_t>(size)));
    };
    module::applyLineSettings(m_drv);
    // applyLineSettings has just put the module's setting on the driver; m_setting is only made to
    // agree with it.
    m_setting = kModuleSetting;
    m_drv.discardInput();
    const bool open = m_drv.OpenPort();
    f.device = m_drv.lastDevice();
    if (!open) {
        f.verdict = ProbeVerdict::PortError;
        f.openError = m_drv.lastOpenError();
    } else {
        pollModule(f);
        if (f.valid > 0) {
            f.verdict = f.valid == f.polls ? ProbeVerdict::Healthy : ProbeVerdict::Unreliable;
        } else if (f.foreign > 0) {
            f.verdict = ProbeVerdict::ForeignDevice;
        } else {
            tryOtherSettings(f);
            // Garbage made only of NACKs is what a bootloader synced earlier sends back.
            if (!f.answeredAt && (!m_sawGarbage || m_onlyNacks))
                tryBootloader(f);
            f.verdict = f.answeredAt    ? ProbeVerdict::OtherSettings
                        : f.bootloader  ? ProbeVerdict::InBootloader
                        : f.garbled > 0 ? ProbeVerdict::NoValidFrame
                        : f.echoes      ? ProbeVerdict::EchoOnly
                                        : ProbeVerdict::Silent;
        }
        // A port that vanished overrides whatever the steps above found.
        if (lost())
            f.verdict = ProbeVerdict::PortLost;
        m_drv.ClosePort();
    }
    // The caller's hook is put back on every path, an unopened port included.
    m_drv.OnReceiveData = std::move(previousHook);
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return f;
}

void PortProbe::setLine(ProbeSetting s) {
    m_setting = s;
    m_drv.setComPortSpeed(speedOf(s.baud));
    m_drv.setComPortParity(s.parity);
}

// Empty bytes send nothing and only wait, which tryBootloader uses for silence; a short send
// returns no bytes. The wait ends on a lost port, on done holding, or at the deadline.
std::vector<std::uint8_t>
PortProbe::talk(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout,
                const std::function<bool(std::span<const std::uint8_t>)>& done) {
    // Whatever waits belongs to an earlier exchange.
    m_drv.PurgeBuffers(true, false);
    m_drv.PollInput();
    m_drv.discardInput();
    m_capture.clear();
    const auto deadline = Clock::now() + timeout;
    if (!bytes.empty() && m_drv.SendBytes(bytes.data(), static_cast<std::int32_t>(bytes.size())) !=
                              static_cast<std::int32_t>(bytes.size()))
        return {};
    while (!lost() && !(done && done(m_capture))) {
        // Rounding up keeps a remaining fraction of a millisecond as a 1 ms wait instead of ending
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        // A line that cannot wait (a test's fake) would otherwise be asked in a tight loop.
        if (!m_drv.WaitForInput(left))
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 1ms));
    }
    return m_capture;
}

PortProbe::Exchange PortProbe::exchange(const Frame8& request, int registers,
                                        std::chrono::milliseconds timeout) {
    Exchange ex;
    const auto sent = Clock::now();
    // took is stamped the first time a whole frame is seen, so it measures the reply time and not
    // the rest of the timeout; without a frame it keeps its default.
    const auto complete = [&](std::span<const std::uint8_t> got) {
        const ReplyScan s = scanReply(got, request, registers);
        if (s.kind != ReplyScan::Registers && s.kind != ReplyScan::Exception)
            return false;
        ex.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
        return true;
    };
    const std::vector<std::uint8_t> got = talk(request, timeout, complete);
    // The scan is repeated on the final bytes, which may hold more than at the moment complete
    // held.
    ex.scan = scanReply(got, request, registers);
    if (ex.scan.kind == ReplyScan::Garbled)
        noteGarbage(got, request);
    return ex;
}

// Echoed bytes are skipped; any other byte that is not a NACK clears m_onlyNacks, and nothing here
// sets it back.
void PortProbe::noteGarbage(const std::vector<std::uint8_t>& bytes, const Frame8& request) {
    m_sawGarbage = true;
    const std::vector<bool> copy = copyMask(bytes, request);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!copy[i] && bytes[i] != boot::kNack)
            m_onlyNacks = false;
}

void PortProbe::pollModule(ProbeFindings& f) {
    const Frame8 request =
        buildRequest(kReadHoldingRegisters, kPollFirstRegister, module::kRegisters);
    // The wait is the line time of the 8-byte request plus the full reply at the module's baud,
    // rounded up, plus kPollAllowance.
    const auto timeout =
        std::chrono::ceil<std::chrono::milliseconds>(
            lineTime(8 + kReadReplyOverhead + 2 * module::kRegisters, kModuleSetting.baud)) +
        kPollAllowance;
    std::vector<double> times;
    const auto started = Clock::now();
    while (f.polls < kHealthPolls && !lost() && Clock::now() - started < kHealthBudget) {
        const Exchange ex = exchange(request, module::kRegisters, timeout);
        const ReplyScan& s = ex.scan;
        ++f.polls;
        // Only bytes the far end sent count: the capture less its echo.
        f.bytesBack += static_cast<int>(m_capture.size()) - s.echoBytes;
        f.echoes = f.echoes || s.echo;
        switch (s.kind) {
        case ReplyScan::Registers: {
            const std::uint16_t identity = s.registers[module::kIdentity];
            f.identity = identity;
            f.version = s.registers[module::kVersion];
            if (identity == module::kIdentityCode) {
                ++f.valid;
                // Reply times are kept in milliseconds and only for polls that named the module.
                times.push_back(static_cast<double>(ex.took.count()) / 1000.0);
                f.strayBytes = f.strayBytes || s.strayBytes > 0;
            } else {
                ++f.foreign;
            }
            break;
        }
        case ReplyScan::Exception:
            ++f.foreign;
            f.exceptionCode = s.exceptionCode;
            break;
        case ReplyScan::Garbled:
            ++f.garbled;
            break;
        case ReplyScan::Nothing:
        case ReplyScan::EchoOnly:
            ++f.lost;
            break;
        }
        // Without one valid answer the polling stops at the first foreign answer, or after
        // kFirstPolls polls.
        if (f.valid == 0 && (f.foreign > 0 || f.polls >= kFirstPolls))
            break; // another device answers, or the module does not
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        f.replyMsMin = times.front();
        f.replyMsMax = times.back();
        // The median takes the upper middle: with 4 times it is the third smallest.
        f.replyMsMedian = times[times.size() / 2];
    }
}

void PortProbe::tryOtherSettings(ProbeFindings& f) {
    const Frame8 request =
        buildRequest(kReadHoldingRegisters, module::kIdentity, kIdentityReadCount);
    // The first setting that gets registers or an exception wins; the line is left at the last
    // setting tried.
    for (const ProbeSetting& s : kOtherSettings) {
        if (lost())
            return;
        setLine(s);
        const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(lineTime(
                                 8 + kReadReplyOverhead + 2 * kIdentityReadCount, s.baud)) +
                             kReplyAllowance;
        const Exchange ex = exchange(request, kIdentityReadCount, timeout);
        if (ex.scan.kind == ReplyScan::Registers) {
            f.answeredAt = s;
            // The read starts at the identity register, so the first register is the identity and
            // the second the version.
            f.otherIdentity = ex.scan.registers[0];
            f.otherVersion = ex.scan.registers[1];
            return;
        }
        if (ex.scan.kind == ReplyScan::Exception) {
            f.answeredAt = s;
            f.otherException = ex.scan.exceptionCode;
            return;
        }
    }
}

void PortProbe::tryBootloader(ProbeFindings& f) {
    if (lost())
        return;
    setLine(kBootloaderSetting);
    // The sync byte must stand alone on a quiet line.
    talk({}, kSilenceBeforeSync, {});
    const std::uint8_t sync[] = {boot::kSync};
    // The first ACK or NACK after the line's copy of the sync byte is the answer; other bytes are
    // skipped.
    const auto syncAnswer = [&](std::span<const std::uint8_t> got) -> std::optional<std::uint8_t> {
        for (const std::uint8_t b : afterCopy(got, sync))
            if (b == boot::kAck || b == boot::kNack)
                return b;
        return std::nullopt;
    };
    const auto answered = [&](std::span<const std::uint8_t> got) {
        return syncAnswer(got).has_value();
    };
    std::optional<std::uint8_t> answer = syncAnswer(talk(sync, kBootAnswerWait, answered));
    // A bootloader that was synced before waits for the complement of this 0x7F and
    // refuses the pair once a second one comes.
    if (!answer && !lost())
        answer = syncAnswer(talk(sync, kBootAnswerWait, answered));
    if (!answer)
        return;
    f.bootloader = true;
    // A NACK to the sync byte means the bootloader had been synced before.
    f.bootloaderWasSynced = *answer == boot::kNack;

    const auto ask = [&](std::uint8_t command) -> std::optional<std::vector<std::uint8_t>> {
        const auto frame = boot::commandFrame(command);
        const auto complete = [&](std::span<const std::uint8_t> got) {
            return bootAnswer(afterCopy(got, frame)).has_value();
        };
        const std::vector<std::uint8_t> got = talk(frame, kBootAnswerWait, complete);
        const auto data = bootAnswer(afterCopy(got, frame));
        if (!data)
            return std::nullopt;
        return std::vector<std::uint8_t>(data->begin(), data->end());
    };
    // Get's first data byte is taken as the bootloader's version; an empty answer leaves it unset.
    if (const auto get = ask(boot::kGet); get && !get->empty())
        f.bootloaderVersion = (*get)[0];
    if (const auto id = ask(boot::kGetId); id && id->size() >= 2)
        f.productId = static_cast<std::uint16_t>((*id)[0] * 256 + (*id)[1]);
}

} // namespace k3vm5td
