#include "sim/module.h"

#include "sim/crc.h"

#include <algorithm>

namespace k3vm5td::sim {

namespace {

constexpr std::uint8_t kFnReadHolding = 0x03;
constexpr std::uint8_t kFnWriteSingle = 0x06;
constexpr std::uint8_t kExIllegalFunction = 0x01;
constexpr std::uint8_t kExIllegalAddress = 0x02;
constexpr std::uint8_t kExIllegalValue = 0x03;
constexpr std::uint8_t kExSlaveBusy = 0x06;
constexpr std::size_t kFixedRequestLength = 8; // functions 3 and 6
constexpr int kMaxReadCount = 125;
constexpr std::uint8_t kBroadcast = 0;

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

bool crcOk(const std::vector<std::uint8_t>& f) {
    const std::size_t n = f.size();
    const std::uint16_t crc = modbusCrc(std::span(f.data(), n - 2));
    return f[n - 2] == (crc & 0xFF) && f[n - 1] == (crc >> 8);
}

} // namespace

const char* modeName(Mode mode) {
    return mode == Mode::Application ? "application" : "bootloader";
}

SimModule::SimModule(ModuleConfig config) : m_config(std::move(config)) {
    m_boot.setFastFlash(m_config.fastFlash);
    m_boot.setNackWrite(m_config.nackWrite);
    m_boot.setNackWritesFrom(m_config.nackWritesFrom);
    for (int c = 0; c < kChannelCount; ++c)
        m_registers.setFault(c, m_config.channelFaults[static_cast<std::size_t>(c)]);
    m_frame.reserve(kMaxModbusFrame);
    setBaud(kDefaultBaud);
}

void SimModule::setBaud(std::uint32_t baud) {
    m_clientBaud = baud;
    if (baud == 0)
        baud = kDefaultBaud;
    m_charTime = Nanos{std::int64_t{kBitsPerChar} * 1'000'000'000 / baud};
}

Nanos SimModule::frameGap() const {
    return std::max(m_charTime * 7 / 2, kMinFrameGap);
}

void SimModule::receive(std::span<const std::uint8_t> bytes, Nanos now) {
    now = std::max(now, m_clock);
    for (const std::uint8_t b : bytes) {
        // A real line delivers one character per character time: a client that writes a
        // burst at once is received as if it had come over the wire.
        const Nanos t = m_config.pacing ? std::max(now, m_rxFree) + m_charTime : now;
        m_rxFree = t;
        receiveByte(b, t);
    }
}

void SimModule::advance(Nanos now) {
    now = std::max(now, m_clock);
    m_clock = now;
    settle(now);
}

std::optional<Nanos> SimModule::nextDeadline() const {
    std::optional<Nanos> next;
    const auto consider = [&next](Nanos t) {
        if (!next || t < *next)
            next = t;
    };
    if (m_syncPending)
        consider(m_syncAt + frameGap() + 1ns);
    if (m_mode == Mode::Application && !m_frame.empty())
        consider(m_frameLast + frameGap() + 1ns);
    if (m_mode == Mode::Bootloader)
        consider(lastActivity() + kBootloaderIdleExit);
    return next;
}

std::vector<Answer> SimModule::takeAnswers() {
    std::vector<Answer> out;
    out.swap(m_answers);
    return out;
}

std::vector<FrameRecord> SimModule::takeFrames() {
    std::vector<FrameRecord> out;
    out.swap(m_frames);
    return out;
}

void SimModule::clientGone(Nanos now) {
    now = std::max(now, m_clock);
    m_clock = now;
    m_answers.clear();
    if (!m_frame.empty())
        record(m_frameLast, false, m_frame, "incomplete, client gone");
    m_frame.clear();
    m_frameOverflow = false;
    m_syncPending = false;
    if (m_mode == Mode::Bootloader)
        leaveBootloader();
    // The reset that the client's leaving stands for starts the program that an update
    // wrote, as it does after a flash sequence on the module.
    if (m_flashWritten)
        m_config.noProgram = false;
    m_flashWritten = false;
    // A new client's first byte comes after a silence, whatever the last one did.
    m_rxFree = now;
    m_txFree = now - kSyncSilence;
    m_lastRx = now - kSyncSilence;
    record(now, false, {}, "client closed the port");
}

// Everything that time alone decides, up to now.
void SimModule::settle(Nanos now) {
    const Nanos gap = frameGap();
    if (m_syncPending && now - m_syncAt > gap)
        enterBootloader(m_syncAt + gap);
    if (m_mode == Mode::Application && !m_frame.empty() && now - m_frameLast > gap)
        endFrame(m_frameLast);
    if (m_mode == Mode::Bootloader && now - lastActivity() >= kBootloaderIdleExit) {
        record(lastActivity() + kBootloaderIdleExit, false, {},
               "bootloader idle, back to application");
        leaveBootloader();
    }
}

void SimModule::receiveByte(std::uint8_t byte, Nanos t) {
    const Nanos byteStart = m_config.pacing ? t - m_charTime : t;
    settle(byteStart);
    m_clock = std::max(m_clock, t);
    const Nanos silence = byteStart - lastActivity();
    m_lastRx = t;

    if (m_mode == Mode::Bootloader) {
        const bool writing = m_boot.state() == Bootloader::State::WriteData;
        BootStep step;
        if (!m_boot.feed(byte, step))
            return;
        m_flashWritten = m_flashWritten || (writing && step.answer == std::vector{kAck});
        // Go starts what the flash holds: a program if its vector table is one, else
        // nothing that answers (the controller faults, and waits for a reset).
        const bool starts = step.leave && m_boot.holdsProgram();
        if (step.leave)
            step.note = starts ? "go: the program runs" : "go: no program in the flash";
        record(t, false, std::move(step.consumed), step.note);
        if (step.leave) {
            leaveBootloader();
            m_config.noProgram = !starts;
        }
        if (!step.answer.empty())
            send(std::move(step.answer), t + step.busy);
        return;
    }

    if (m_syncPending) {
        // Another byte within the frame gap: the 0x7F was the address of a Modbus frame.
        m_syncPending = false;
        m_frame.push_back(kSyncByte);
    } else if (m_frame.empty() && byte == kSyncByte && silence >= kSyncSilence) {
        m_syncPending = true;
        m_syncAt = t;
        return;
    }
    if (m_frame.size() < kMaxModbusFrame)
        m_frame.push_back(byte);
    else
        m_frameOverflow = true;
    m_frameLast = t;
    if (!m_frameOverflow && m_frame.size() == kFixedRequestLength &&
        (m_frame[1] == kFnReadHolding || m_frame[1] == kFnWriteSingle))
        endFrame(t);
}

void SimModule::endFrame(Nanos lastByte) {
    std::vector<std::uint8_t> frame;
    frame.swap(m_frame);
    m_frame.reserve(kMaxModbusFrame);
    std::string note = "too long";
    std::optional<std::vector<std::uint8_t>> pdu;
    if (!m_frameOverflow)
        pdu = handleRequest(frame, lastByte, note);
    m_frameOverflow = false;
    // The adapter's copy of the request: all at once (the adapter heard it while it went
    // out), but never in the middle of an answer still on the line.
    std::vector<std::uint8_t> echo;
    if (m_config.localEcho) {
        echo = frame;
        // A garbled copy: the value's high byte (or the last byte of a short frame) flipped.
        if (++m_echoes == m_config.garbleEcho && !echo.empty())
            echo[std::min<std::size_t>(4, echo.size() - 1)] ^= 0x5A;
    }
    record(lastByte, false, std::move(frame), std::move(note));
    if (!echo.empty())
        queue(std::move(echo), lastByte, 0ns, "local echo");
    if (pdu)
        answerModbus(std::move(*pdu), lastByte + (m_config.pacing ? m_config.turnaround : 0ns));
}

// Why the program never takes up this frame, or nothing when it does: a frame that no
// program hears, one that is not its own or not whole, or a program that keeps silent.
std::optional<std::string> SimModule::unheard(const std::vector<std::uint8_t>& f) const {
    if (f.size() < 4)
        return "short";
    // A UART at another speed reads only garbage: the frame never reaches the program.
    if (m_config.lineBaud != 0 && m_clientBaud != 0 && m_clientBaud != m_config.lineBaud)
        return "other speed (client " + std::to_string(m_clientBaud) + ", module " +
               std::to_string(m_config.lineBaud) + ")";
    if (m_config.noProgram)
        return "no program runs (the bootloader waits for its sync byte)";
    if (!crcOk(f))
        return "crc";
    if (f[0] != m_config.address && f[0] != kBroadcast)
        return "other address";
    if (m_config.modbusSilent)
        return "withheld (modbus silent)";
    if ((f[1] == kFnReadHolding || f[1] == kFnWriteSingle) && f.size() != kFixedRequestLength)
        return "length";
    return std::nullopt;
}

// The answer's PDU (function code and data), or nothing with the reason in note.
std::optional<std::vector<std::uint8_t>>
SimModule::handleRequest(const std::vector<std::uint8_t>& f, Nanos at, std::string& note) {
    note.clear();
    if (auto why = unheard(f)) {
        note = std::move(*why);
        return std::nullopt;
    }
    m_registers.advance(at);
    if (f[0] == kBroadcast) {
        // Broadcast writes are carried out and never answered; nothing else is broadcast.
        if (f[1] == kFnWriteSingle)
            m_registers.write(be16(&f[2]), be16(&f[4]), at);
        note = "broadcast";
        return std::nullopt;
    }
    ++m_requests;
    if (m_requests == m_config.restartAtRequest) {
        // The power came back just before this request: it reaches a module at power-on.
        m_registers.powerCycle(at);
        note = "module restarted (power cut) before this request";
    }
    if (m_config.dropEvery > 0 && m_requests % m_config.dropEvery == 0) {
        note = "dropped (fault injection)";
        return std::nullopt;
    }
    if (m_config.silentAfter > 0 && m_requests > m_config.silentAfter) {
        note = "withheld (silent after " + std::to_string(m_config.silentAfter) + " requests)";
        return std::nullopt;
    }
    return answer(f, at);
}

// The PDU that answers a request addressed to this module, refusals included.
std::vector<std::uint8_t> SimModule::answer(const std::vector<std::uint8_t>& f, Nanos at) {
    using Pdu = std::vector<std::uint8_t>;
    const std::uint8_t fn = f[1];
    const auto exception = [fn](std::uint8_t code) {
        return Pdu{static_cast<std::uint8_t>(fn | 0x80), code};
    };
    if (m_config.exceptionReply != 0)
        return exception(m_config.exceptionReply);
    if (m_requests <= m_config.busyFirst)
        return exception(kExSlaveBusy);
    if (fn == kFnReadHolding) {
        const int first = be16(&f[2]);
        const int count = be16(&f[4]);
        if (count < 1 || count > kMaxReadCount)
            return exception(kExIllegalValue);
        if (first + count > kRegisterCount)
            return exception(kExIllegalAddress);
        Pdu pdu = {fn, static_cast<std::uint8_t>(2 * count)};
        for (int r = first; r < first + count; ++r) {
            const std::uint16_t v = m_registers.read(r, at);
            pdu.push_back(static_cast<std::uint8_t>(v >> 8));
            pdu.push_back(static_cast<std::uint8_t>(v & 0xFF));
        }
        return pdu;
    }
    if (fn == kFnWriteSingle) {
        switch (m_registers.write(be16(&f[2]), be16(&f[4]), at)) {
        case WriteResult::Ok:
            return Pdu(f.begin() + 1, f.begin() + 6); // the echo
        case WriteResult::IllegalAddress:
            return exception(kExIllegalAddress);
        case WriteResult::IllegalValue:
            return exception(kExIllegalValue);
        }
    }
    return exception(kExIllegalFunction);
}

void SimModule::answerModbus(std::vector<std::uint8_t> pdu, Nanos ready) {
    // Faults apply to the answer of the m_requests-th request.
    std::vector<std::uint8_t> adu;
    adu.reserve(m_config.garbageBefore.size() + pdu.size() + 3 + m_config.garbageAfter.size());
    adu.insert(adu.end(), m_config.garbageBefore.begin(), m_config.garbageBefore.end());
    const std::size_t frameStart = adu.size();
    adu.push_back(m_config.address);
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    const std::uint16_t crc =
        modbusCrc(std::span(adu.data() + frameStart, adu.size() - frameStart));
    adu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    adu.push_back(static_cast<std::uint8_t>(crc >> 8));
    if (m_config.corruptEvery > 0 && m_requests % m_config.corruptEvery == 0)
        adu[adu.size() - 2] ^= 0xFF;
    adu.insert(adu.end(), m_config.garbageAfter.begin(), m_config.garbageAfter.end());
    send(std::move(adu), ready);
}

void SimModule::send(std::vector<std::uint8_t> bytes, Nanos ready) {
    if (m_config.silent) {
        record(ready, true, std::move(bytes), "withheld (silent)");
        return;
    }
    queue(std::move(bytes), ready, m_config.pacing ? m_charTime : 0ns, {});
}

void SimModule::queue(std::vector<std::uint8_t> bytes, Nanos ready, Nanos charTime,
                      std::string note) {
    if (m_answers.size() >= kMaxPendingAnswers) {
        record(ready, true, std::move(bytes), "withheld (too many answers waiting)");
        return;
    }
    const Nanos start = std::max(ready, m_txFree);
    m_txFree = start + charTime * static_cast<std::int64_t>(bytes.size());
    record(start, true, bytes, std::move(note));
    m_answers.push_back(Answer{start, charTime, std::move(bytes)});
}

void SimModule::enterBootloader(Nanos at) {
    m_syncPending = false;
    record(at, false, {kSyncByte}, "sync: to the bootloader");
    m_mode = Mode::Bootloader;
    m_boot.reset();
    m_registers.stopAll(at); // the controller no longer runs the application
    send({kAck}, at);
}

void SimModule::leaveBootloader() {
    m_mode = Mode::Application;
    m_boot.reset();
    m_frame.clear();
    m_frameOverflow = false;
}

void SimModule::record(Nanos t, bool sent, std::vector<std::uint8_t> bytes, std::string note) {
    // The log is for people and tests; keep it from growing without bound if nobody takes it.
    if (m_frames.size() >= 4 * kMaxPendingAnswers)
        m_frames.erase(m_frames.begin());
    m_frames.push_back(FrameRecord{t, sent, m_mode, std::move(bytes), std::move(note)});
}

} // namespace k3vm5td::sim
