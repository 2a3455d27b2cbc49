#include "station/portprobe.h"

#include "firmware/bootprotocol.h"
#include "firmware/imagefile.h"
#include "modbus/modulemap.h"
#include "modbus/pollcycle.h"
#include "modbus/replyscan.h"
#include "serial/linetime.h"

#include <algorithm>
#include <iterator>
#include <thread>

namespace k3vm5td {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The registers read at the other settings: the identity and the firmware version.
constexpr int kIdentityReadCount = 2;
// A reply in pieces: a USB adapter hands on what it has received at the latest when its
// latency timer runs out (16 ms for FTDI chips unless set lower).
constexpr auto kPieceGap = 20ms;
// How often in one scan the addresses asked before bytes that are no frame are asked again.
// A line with noise would otherwise have each address asked twice over.
constexpr int kScanRechecks = 3;

TComPortBaudRate speedOf(std::uint32_t baud) {
    const auto it = std::find(kBaudRates.begin(), kBaudRates.end(), baud);
    return it == kBaudRates.end() ? br57600
                                  : static_cast<TComPortBaudRate>(it - kBaudRates.begin());
}

// Whether the vector table read from the flash start starts a program: a stack pointer in
// the controller's RAM and an odd (Thumb) reset handler inside its flash, as an image is
// judged before it is flashed.
bool startsProgram(std::span<const std::uint8_t> vectors) {
    const image::VectorCheck c = image::checkVectorTable(vectors);
    if (c.ok())
        return true;
    // The table alone is no image: the handler need only lie inside the flash.
    const std::uint32_t code = c.resetHandler & ~std::uint32_t{1};
    return c.problem == image::VectorProblem::ResetOutsideImage &&
           code >= controller::kFlashStart &&
           code - controller::kFlashStart + 2 <= controller::kFlashSize;
}

} // namespace

std::chrono::microseconds answerLineTime(std::uint32_t baud) {
    return lineTime(8 + 1, baud);
}

std::chrono::microseconds scanTimeout(std::uint32_t baud) {
    return answerLineTime(baud) + kScanTurnaround;
}

ProbeReply probeReply(std::span<const std::uint8_t> bytes, const Frame8& request, int registers) {
    const ReplyScan scan = scanReadReply(bytes, request, 2 * registers);
    ProbeReply r;
    r.echoBytes = scan.echoBytes;
    r.echo = scan.echoBytes > 0;
    r.strayBytes = scan.strayBytes;
    switch (scan.kind) {
    case ReplyScan::Kind::Registers:
    case ReplyScan::Kind::Foreign:
        r.kind = ProbeReply::Registers;
        for (int i = 0; i < registers; ++i)
            r.registers.push_back(replyRegister(bytes, scan, i));
        return r;
    case ReplyScan::Kind::Exception:
        r.kind = ProbeReply::Exception;
        r.exceptionCode = scan.exceptionCode;
        return r;
    case ReplyScan::Kind::Corrupt:
        // The slave's header and a whole reply's length, but a CRC that fails: the bytes
        // arrive as sent, mostly; a swapped pair or a wrong speed never gives that.
        r.kind = ProbeReply::BadCheck;
        return r;
    case ReplyScan::Kind::Incomplete:
        break;
    }
    r.kind = r.strayBytes > 0 ? ProbeReply::Garbled
             : r.echo         ? ProbeReply::EchoOnly
                              : ProbeReply::Nothing;
    return r;
}

ProbeFindings PortProbe::run() {
    const auto started = Clock::now();
    ProbeFindings f;
    f.address = m_options.address;
    auto previousHook = m_drv.OnReceiveData;
    m_drv.OnReceiveData = [this](TVKRCommDriver*, const std::uint8_t* data, std::int32_t size) {
        const std::size_t room = kCaptureLimit - std::min(kCaptureLimit, m_capture.size());
        m_capture.insert(m_capture.end(), data,
                         data + std::min<std::size_t>(room, static_cast<std::size_t>(size)));
    };
    m_setting = kModuleSetting;
    const bool open = module::openModuleLine(m_drv);
    f.device = m_drv.lastDevice();
    if (!open) {
        f.verdict = ProbeVerdict::PortError;
        f.openError = m_drv.lastOpenError();
    } else {
        pollModule(f);
        if (f.valid > 0) {
            // A refusal is the module's answer, not a fault of the line.
            f.verdict =
                f.valid + f.refused == f.polls ? ProbeVerdict::Healthy : ProbeVerdict::Unreliable;
        } else if (f.badCheck > 0) {
            f.verdict = ProbeVerdict::FailedCheck;
        } else if (f.foreign > 0) {
            f.verdict = ProbeVerdict::ForeignDevice;
        } else if (f.refused > 0) {
            f.verdict = ProbeVerdict::Refuses;
        } else {
            // Look harder before anything else: the usual addresses, the other speeds and
            // parities, then every address while the line stays quiet.
            const auto quiet = [&] { return !m_sawGarbage || m_onlyNacks; };
            if (!scanAddresses(f, kCommonAddresses)) {
                tryOtherSettings(f);
                if (!f.answeredAt && quiet() && !lost()) {
                    std::vector<std::uint8_t> rest;
                    for (int a = 1; a <= kLastSlaveAddress; ++a)
                        if (std::find(std::begin(kCommonAddresses), std::end(kCommonAddresses),
                                      a) == std::end(kCommonAddresses))
                            rest.push_back(static_cast<std::uint8_t>(a));
                    if (m_options.onLongScan)
                        m_options.onLongScan(
                            rest.front(), rest.back(),
                            std::chrono::duration<double>(static_cast<double>(rest.size()) *
                                                          scanTimeout(kModuleSetting.baud))
                                .count());
                    setLine(kModuleSetting);
                    f.scannedEveryAddress = true;
                    scanAddresses(f, rest);
                }
            }
            // The sync byte is the last resort: only when every request met a quiet line.
            if (!f.answeredAddress && !f.answeredAt && quiet()) {
                if (m_options.bootloader)
                    tryBootloader(f);
                else
                    f.bootloaderSkipped = true;
            }
            f.verdict = f.answeredAddress    ? ProbeVerdict::OtherAddress
                        : f.answeredAt       ? ProbeVerdict::OtherSettings
                        : f.programRestarted ? ProbeVerdict::ProgramRestarted
                        : f.bootloader       ? ProbeVerdict::InBootloader
                        : f.garbled > 0      ? ProbeVerdict::NoValidFrame
                        : f.echoes           ? ProbeVerdict::EchoOnly
                                             : ProbeVerdict::Silent;
        }
        if (lost())
            f.verdict = ProbeVerdict::PortLost;
        m_drv.ClosePort();
    }
    m_drv.OnReceiveData = std::move(previousHook);
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return f;
}

void PortProbe::setLine(ProbeSetting s) {
    m_setting = s;
    m_drv.setComPortSpeed(speedOf(s.baud));
    m_drv.setComPortParity(s.parity);
}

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
    listen(deadline, done);
    return m_capture;
}

void PortProbe::listen(Clock::time_point deadline,
                       const std::function<bool(std::span<const std::uint8_t>)>& done) {
    while (!lost() && !(done && done(m_capture))) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        // A line that cannot wait (a test's fake) would otherwise be asked in a tight loop.
        if (!m_drv.WaitForInput(left)) {
            const auto rest = deadline - Clock::now();
            if (rest > Clock::duration::zero())
                std::this_thread::sleep_for(std::min<Clock::duration>(rest, 1ms));
        }
    }
}

PortProbe::Exchange PortProbe::exchange(const Frame8& request, int registers,
                                        std::chrono::milliseconds answerBy,
                                        std::chrono::milliseconds timeout) {
    Exchange ex;
    bool whole = false;
    const auto sent = Clock::now();
    const auto complete = [&](std::span<const std::uint8_t> got) {
        const ProbeReply s = probeReply(got, request, registers);
        if (s.kind != ProbeReply::Registers && s.kind != ProbeReply::Exception &&
            s.kind != ProbeReply::BadCheck)
            return false;
        ex.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
        whole = true;
        return true;
    };
    talk(request, std::min(answerBy, timeout), complete);
    // Anything but the line's copy of the request: a reply has begun, and is waited for.
    const std::vector<bool> copy = requestCopies(m_capture, request);
    if (!whole && std::find(copy.begin(), copy.end(), false) != copy.end())
        listen(sent + timeout, complete);
    const std::vector<std::uint8_t> got = m_capture;
    ex.scan = probeReply(got, request, registers);
    if (ex.scan.kind == ProbeReply::Garbled || ex.scan.kind == ProbeReply::BadCheck)
        noteGarbage(got, request);
    return ex;
}

void PortProbe::noteGarbage(const std::vector<std::uint8_t>& bytes, const Frame8& request) {
    m_sawGarbage = true;
    const std::vector<bool> copy = requestCopies(bytes, request);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!copy[i] && bytes[i] != boot::kNack)
            m_onlyNacks = false;
}

void PortProbe::pollModule(ProbeFindings& f) {
    const Frame8 request = buildRequest(kReadHoldingRegisters, kPollFirstRegister,
                                        module::kRegisters, m_options.address);
    const auto answerBy =
        std::chrono::ceil<std::chrono::milliseconds>(answerLineTime(kModuleSetting.baud)) +
        kPollAllowance;
    const auto timeout =
        std::chrono::ceil<std::chrono::milliseconds>(
            lineTime(8 + kReadReplyOverhead + 2 * module::kRegisters, kModuleSetting.baud)) +
        kPollAllowance;
    std::vector<double> times;
    const auto started = Clock::now();
    while (f.polls < kHealthPolls && !lost() && Clock::now() - started < kHealthBudget) {
        // After a poll that met silence the module is asked again for a lost reply, which
        // begins as soon as any other; a slow module's late reply to the first, arriving
        // meanwhile, counts too (the requests are alike).
        const bool silentSoFar = f.polls > 0 && f.lost == f.polls;
        const Exchange ex = exchange(
            request, module::kRegisters,
            silentSoFar ? answerBy - kPollAllowance + kAnswerAllowance : answerBy, timeout);
        const ProbeReply& s = ex.scan;
        ++f.polls;
        f.bytesBack += static_cast<int>(m_capture.size()) - s.echoBytes;
        f.echoes = f.echoes || s.echo;
        switch (s.kind) {
        case ProbeReply::Registers: {
            const std::uint16_t identity = s.registers[module::kIdentity];
            f.identity = identity;
            f.version = s.registers[module::kVersion];
            if (module::isModule(identity)) {
                ++f.valid;
                times.push_back(static_cast<double>(ex.took.count()) / 1000.0);
                f.strayBytes = f.strayBytes || s.strayBytes > 0;
            } else {
                ++f.foreign;
            }
            break;
        }
        case ProbeReply::Exception:
            // A busy module answers the next request: asked again after a pause.
            ++f.refused;
            f.exceptionCode = s.exceptionCode;
            std::this_thread::sleep_for(kRefusalPause);
            break;
        case ProbeReply::BadCheck:
            ++f.badCheck;
            ++f.garbled;
            break;
        case ProbeReply::Garbled:
            ++f.garbled;
            break;
        case ProbeReply::Nothing:
        case ProbeReply::EchoOnly:
            ++f.lost;
            break;
        }
        // Another device answers, or the module does not; replies that fail their check
        // are counted on, for the share that passes.
        if (f.valid == 0 && (f.foreign > 0 || (f.polls >= kFirstPolls && f.badCheck == 0)))
            break;
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        f.replyMsMin = times.front();
        f.replyMsMax = times.back();
        f.replyMsMedian = times[times.size() / 2];
    }
}

bool PortProbe::scanAddresses(ProbeFindings& f, std::span<const std::uint8_t> addresses) {
    const std::uint32_t baud = kModuleSetting.baud;
    const auto step = scanTimeout(baud);
    // A reply that arrives now may answer any request sent this long ago.
    const auto replyLine = lineTime(8 + kReadReplyOverhead + 2 * kIdentityReadCount, baud);
    const auto lateness = replyLine + kReplyAllowance;
    struct Asked {
        std::uint8_t address;
        Frame8 request;
        Clock::time_point at;
    };
    std::vector<Asked> asked; // oldest first
    int rechecks = 0;

    // The first valid reply of an address asked, wherever it stands among the bytes.
    const auto answerIn = [&](std::span<const std::uint8_t> got)
        -> std::optional<std::pair<std::uint8_t, ProbeReply>> {
        for (const Asked& a : asked) {
            ProbeReply s = probeReply(got, a.request, kIdentityReadCount);
            if (s.kind == ProbeReply::Registers || s.kind == ProbeReply::Exception)
                return std::pair{a.address, std::move(s)};
        }
        return std::nullopt;
    };
    const auto answered = [&](std::span<const std::uint8_t> got) {
        return answerIn(got).has_value();
    };
    // Bytes that are neither the line's copy of a request asked nor the NACK with which a
    // synced bootloader meets everything: something answered. Noted as noise only once
    // they have settled (a copy may have arrived only in part).
    const auto strays = [&](bool noteNoise) {
        std::vector<bool> copy(m_capture.size(), false);
        for (const Asked& a : asked) {
            const std::vector<bool> mine = requestCopies(m_capture, a.request);
            for (std::size_t i = 0; i < copy.size(); ++i)
                copy[i] = copy[i] || mine[i];
        }
        f.echoes = f.echoes || std::find(copy.begin(), copy.end(), true) != copy.end();
        bool any = false;
        for (std::size_t i = 0; i < copy.size(); ++i) {
            if (copy[i])
                continue;
            const bool nack = m_capture[i] == boot::kNack;
            if (noteNoise) {
                m_sawGarbage = true;
                m_onlyNacks = m_onlyNacks && nack;
            }
            any = any || !nack;
        }
        return any;
    };
    const auto take = [&](std::uint8_t address, const ProbeReply& s) {
        f.answeredAddress = address;
        if (s.kind == ProbeReply::Registers) {
            f.otherIdentity = s.registers[0];
            f.otherVersion = s.registers[1];
        } else {
            f.otherException = s.exceptionCode;
        }
        return true;
    };

    // Looks at what came since the last look, once what arrives by `until` is in; true
    // when an address asked answered. Bytes that are no frame are let settle, and may
    // bring the addresses asked before them to be asked again alone.
    const auto look = [&](Clock::time_point until) {
        listen(until, answered);
        if (const auto a = answerIn(m_capture))
            return take(a->first, a->second);
        if (!strays(false)) {
            strays(true); // NACKs, if any
            m_capture.clear();
            return false;
        }
        // Something answered, late or garbled: once its bytes have stopped coming, it may
        // be a whole reply after all.
        const auto settled = Clock::now() + lateness;
        for (std::size_t before = m_capture.size() + 1;
             before != m_capture.size() && Clock::now() < settled && !lost();) {
            before = m_capture.size();
            listen(std::min(Clock::now() + kPieceGap, settled), answered);
            if (const auto a = answerIn(m_capture))
                return take(a->first, a->second);
        }
        if (!strays(true)) {
            m_capture.clear();
            return false;
        }
        // A reply that collided with a later request: each address that it may belong to
        // is asked again alone, the latest first (a device that answers late at all is
        // more often a few milliseconds late than a hundred).
        if (rechecks < kScanRechecks) {
            ++rechecks;
            const auto answerBy =
                std::chrono::ceil<std::chrono::milliseconds>(answerLineTime(baud)) +
                kReplyAllowance;
            const auto timeout =
                std::chrono::ceil<std::chrono::milliseconds>(replyLine) + kReplyAllowance;
            for (auto a = asked.rbegin(); a != asked.rend() && !lost(); ++a) {
                const Exchange ex = exchange(a->request, kIdentityReadCount, answerBy, timeout);
                f.echoes = f.echoes || ex.scan.echo;
                if (ex.scan.kind == ProbeReply::Registers || ex.scan.kind == ProbeReply::Exception)
                    return take(a->address, ex.scan);
            }
        }
        asked.clear();
        m_capture.clear();
        return false;
    };

    m_drv.PurgeBuffers(true, false);
    m_drv.PollInput();
    m_drv.discardInput();
    m_capture.clear();
    for (const std::uint8_t address : addresses) {
        if (address == m_options.address)
            continue;
        if (lost())
            return false;
        const auto now = Clock::now();
        std::erase_if(asked, [&](const Asked& a) { return now - a.at > lateness; });
        asked.push_back(
            {address,
             buildRequest(kReadHoldingRegisters, module::kIdentity, kIdentityReadCount, address),
             now});
        m_drv.discardInput();
        const Frame8& request = asked.back().request;
        m_drv.SendBytes(request.data(), static_cast<std::int32_t>(request.size()));
        if (look(now + step))
            return true;
    }
    // The last addresses' replies may still be on their way.
    return !asked.empty() && !lost() && look(asked.back().at + lateness);
}

void PortProbe::tryOtherSettings(ProbeFindings& f) {
    const Frame8 request = buildRequest(kReadHoldingRegisters, module::kIdentity,
                                        kIdentityReadCount, m_options.address);
    for (const ProbeSetting& s : kOtherSettings) {
        if (lost())
            return;
        setLine(s);
        const auto answerBy =
            std::chrono::ceil<std::chrono::milliseconds>(answerLineTime(s.baud)) + kAnswerAllowance;
        const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(lineTime(
                                 8 + kReadReplyOverhead + 2 * kIdentityReadCount, s.baud)) +
                             kReplyAllowance;
        const Exchange ex = exchange(request, kIdentityReadCount, answerBy, timeout);
        if (ex.scan.kind == ProbeReply::Registers) {
            f.answeredAt = s;
            f.otherIdentity = ex.scan.registers[0];
            f.otherVersion = ex.scan.registers[1];
            return;
        }
        if (ex.scan.kind == ProbeReply::Exception) {
            f.answeredAt = s;
            f.otherException = ex.scan.exceptionCode;
            return;
        }
    }
}

bool PortProbe::bootAcks(std::span<const std::uint8_t> frame) {
    const auto answered = [&](std::span<const std::uint8_t> got) {
        return boot::ackOrNack(boot::afterCopy(got, frame)).has_value();
    };
    const auto answer =
        boot::ackOrNack(boot::afterCopy(talk(frame, kBootAnswerWait, answered), frame));
    return answer == boot::Answer::Accepted;
}

void PortProbe::tryBootloader(ProbeFindings& f) {
    if (lost())
        return;
    setLine(kBootloaderSetting);
    // The sync byte must stand alone on a quiet line.
    talk({}, kSilenceBeforeSync, {});
    const std::uint8_t sync[] = {boot::kSync};
    const auto syncAnswer = [&](std::span<const std::uint8_t> got) {
        return boot::ackOrNack(boot::afterCopy(got, sync));
    };
    const auto answered = [&](std::span<const std::uint8_t> got) {
        return syncAnswer(got).has_value();
    };
    std::optional<boot::Answer> answer = syncAnswer(talk(sync, kBootAnswerWait, answered));
    // A bootloader that was synced before waits for the complement of this 0x7F and
    // refuses the pair once a second one comes.
    if (!answer && !lost())
        answer = syncAnswer(talk(sync, kBootAnswerWait, answered));
    if (!answer)
        return;
    f.bootloader = true;
    f.bootloaderWasSynced = *answer == boot::Answer::Refused;

    const auto ask = [&](std::uint8_t command) -> std::optional<std::vector<std::uint8_t>> {
        const auto frame = boot::commandFrame(command);
        const auto complete = [&](std::span<const std::uint8_t> got) {
            return boot::listAnswer(boot::afterCopy(got, frame)).has_value();
        };
        const std::vector<std::uint8_t> got = talk(frame, kBootAnswerWait, complete);
        const auto data = boot::listAnswer(boot::afterCopy(got, frame));
        if (!data)
            return std::nullopt;
        return std::vector<std::uint8_t>(data->begin(), data->end());
    };
    if (const auto get = ask(boot::kGet); get && !get->empty())
        f.bootloaderVersion = (*get)[0];
    if (const auto id = ask(boot::kGetId); id && id->size() >= 2)
        f.productId = static_cast<std::uint16_t>((*id)[0] * 256 + (*id)[1]);

    // Read Memory of the vector table: a read, it changes nothing.
    constexpr int kVectors = static_cast<int>(image::kVectorBytes);
    if (!bootAcks(boot::commandFrame(boot::kReadMemory)) ||
        !bootAcks(boot::addressFrame(controller::kFlashStart)))
        return;
    const auto count = boot::countFrame(kVectors);
    const auto read = [&](std::span<const std::uint8_t> got) {
        const auto b = boot::afterCopy(got, count);
        return !b.empty() &&
               (boot::answerOf(b[0]) != boot::Answer::Accepted || b.size() >= 1 + kVectors);
    };
    const std::vector<std::uint8_t> got = talk(count, kBootAnswerWait, read);
    const auto b = boot::afterCopy(got, count);
    if (b.size() < 1 + kVectors || boot::answerOf(b[0]) != boot::Answer::Accepted)
        return;
    f.vectorTable.assign(b.begin() + 1, b.begin() + 1 + kVectors);
    f.programInFlash = startsProgram(f.vectorTable);
    // A bootloader that a flasher left in mid-conversation may hold half an update: its
    // vector table is written first, so it proves nothing, and that program is not started.
    if (!*f.programInFlash || f.bootloaderWasSynced)
        return;
    // The program may have jumped into its bootloader because of the sync byte: Go to the
    // flash start lets it run again.
    f.programRestarted = bootAcks(boot::commandFrame(boot::kGo)) &&
                         bootAcks(boot::addressFrame(controller::kFlashStart));
}

} // namespace k3vm5td
