/*
 * Simulates a serial bootloader that is fed one byte at a time. feed gathers a unit whose length
 * depends on the current state, then a finish step checks it, writes the answer (ACK, NACK, data)
 * into a BootStep and chooses the next state and unit length. Commands are a code and its
 * complement, addresses four big-endian bytes and an XOR, and write data and erase lists carry
 * their count in their first byte. Flash, RAM, system memory and option bytes are separate arrays
 * found by base and size, and every NACK drops back to waiting for a command.
 */
#include "sim/bootloader.h"

#include <algorithm>

namespace k3vm5td::sim {

namespace {

// Get answers with the commands a version 2.2 bootloader lists, eleven of them. The four
// protection commands are listed (the count is what clients check) but refused.
constexpr std::array<std::uint8_t, 11> kCommands = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31,
                                                    0x43, 0x63, 0x73, 0x82, 0x92};
constexpr std::uint8_t kCmdGet = 0x00;
constexpr std::uint8_t kCmdGetVersion = 0x01;
constexpr std::uint8_t kCmdGetId = 0x02;
constexpr std::uint8_t kCmdReadMemory = 0x11;
constexpr std::uint8_t kCmdGo = 0x21;
constexpr std::uint8_t kCmdWriteMemory = 0x31;
constexpr std::uint8_t kCmdErase = 0x43;
constexpr std::uint8_t kGlobalErase = 0xFF;

// True only when all of [address, address + length) lies in [base, base + size). For example,
// address 0xFFFFFFFF with length 2 gives an end of 0x100000001, which a 32-bit sum would wrap to 1
// and let pass.
bool inside(std::uint32_t address, std::uint32_t length, std::uint32_t base, std::uint32_t size) {
    // 64-bit arithmetic: address + length must not wrap.
    const std::uint64_t end = std::uint64_t{address} + length;
    return address >= base && end <= std::uint64_t{base} + size;
}

// XOR of n bytes, the checksum of address, write and erase units; n of 0 gives 0.
std::uint8_t xorOf(const std::uint8_t* p, std::size_t n) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < n; ++i)
        x ^= p[i];
    return x;
}

} // namespace

// Flash starts erased. The flash size register holds KiB, so 65536 bytes stores 0x40, 0x00; the
// rest of system memory reads 0xFF.
Bootloader::Bootloader(std::uint32_t flashBytes) : m_flash(flashBytes, 0xFF) {
    m_system.fill(0xFF);
    // Flash size in KiB, little-endian, and a unique device ID 8 bytes further on.
    const std::uint32_t sizeAt = kFlashSizeRegister - kSystemBase;
    m_system[sizeAt] = static_cast<std::uint8_t>((flashBytes / 1024) & 0xFF);
    m_system[sizeAt + 1] = static_cast<std::uint8_t>((flashBytes / 1024) >> 8);
    const std::array<std::uint8_t, 12> uid = {0x4B, 0x33, 0x56, 0x4D, 0x35, 0x54,
                                              0x44, 0x2D, 0x53, 0x49, 0x4D, 0x01};
    std::copy(uid.begin(), uid.end(), m_system.begin() + sizeAt + 8);
    // Option bytes as shipped: no read protection (0xA5), no write protection, each byte
    // followed by its complement.
    const std::array<std::uint8_t, kOptionSize> options = {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00,
                                                           0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                                           0xFF, 0x00, 0xFF, 0x00};
    m_options = options;
}

// m_address is kept; only the unit in progress and the state are dropped.
void Bootloader::reset() {
    m_state = State::Command;
    m_unit.clear();
    m_unitLength = 2;
}

// The answer is empty here, because feed cleared the step before any finish step ran, so a NACK
// stands alone.
void Bootloader::nack(BootStep& step, std::string note) {
    step.answer.push_back(kNack);
    step.note = std::move(note);
    reset();
}

// Returns false, leaving step untouched, until the unit is complete; then step holds the unit's
// bytes and its answer.
bool Bootloader::feed(std::uint8_t byte, BootStep& step) {
    m_unit.push_back(byte);
    // Units whose length travels in their first byte.
    if (m_unit.size() == 1) {
        // A write of N=3 needs 6 bytes (N, four data, checksum); an erase of 0xFF needs 2, of N=1
        // needs 4.
        if (m_state == State::WriteData)
            m_unitLength = std::size_t{byte} + 3; // N, N+1 bytes, checksum
        else if (m_state == State::EraseCount)
            m_unitLength = byte == kGlobalErase ? 2 : std::size_t{byte} + 3;
    }
    if (m_unit.size() < m_unitLength)
        return false;

    step = BootStep{};
    step.consumed = m_unit;
    switch (m_state) {
    case State::Command:
        finishCommand(step);
        break;
    case State::ReadAddress:
    case State::GoAddress:
    case State::WriteAddress:
        finishAddress(step);
        break;
    case State::ReadLength:
        finishReadLength(step);
        break;
    case State::WriteData:
        finishWrite(step);
        break;
    case State::EraseCount:
        finishErase(step);
        break;
    }
    // Finish steps that move on set the next length themselves; only the command state's length is
    // put back here.
    m_unit.clear();
    if (m_state == State::Command)
        m_unitLength = 2;
    return true;
}

// Get, Get Version and Get ID answer in full and stay in the command state. The four other
// accepted commands ACK and wait for a further unit, and listed codes without a case here are
// refused.
void Bootloader::finishCommand(BootStep& step) {
    const std::uint8_t cmd = m_unit[0];
    if (m_unit[1] != static_cast<std::uint8_t>(cmd ^ 0xFF))
        return nack(step, "complement");
    switch (cmd) {
    case kCmdGet:
        // ACK, count, version, the eleven codes and a closing ACK: fifteen bytes.
        step.answer = {kAck, static_cast<std::uint8_t>(kCommands.size()), kBootloaderVersion};
        step.answer.insert(step.answer.end(), kCommands.begin(), kCommands.end());
        step.answer.push_back(kAck);
        return;
    case kCmdGetVersion: // version and the two option bytes kept for compatibility
        step.answer = {kAck, kBootloaderVersion, 0x00, 0x00, kAck};
        return;
    case kCmdGetId:
        step.answer = {kAck, 0x01, static_cast<std::uint8_t>(kProductId >> 8),
                       static_cast<std::uint8_t>(kProductId & 0xFF), kAck};
        return;
    case kCmdReadMemory:
        // Counted when the command is accepted, even if its address is refused later.
        ++m_reads;
        m_state = State::ReadAddress;
        break;
    case kCmdGo:
        m_state = State::GoAddress;
        break;
    case kCmdWriteMemory:
        m_state = State::WriteAddress;
        break;
    case kCmdErase:
        m_state = State::EraseCount;
        break;
    default:
        return nack(step, "command");
    }
    m_unitLength = 5;
    if (m_state == State::EraseCount)
        m_unitLength = 1; // grows once N is known
    ack(step);
}

// Read and write check only the first byte here; the length is checked once it is known.
void Bootloader::finishAddress(BootStep& step) {
    if (xorOf(m_unit.data(), 4) != m_unit[4])
        return nack(step, "checksum");
    m_address = (std::uint32_t{m_unit[0]} << 24) | (std::uint32_t{m_unit[1]} << 16) |
                (std::uint32_t{m_unit[2]} << 8) | m_unit[3];
    switch (m_state) {
    case State::ReadAddress:
        if (!readable(m_address, 1))
            return nack(step, "address");
        m_state = State::ReadLength;
        m_unitLength = 2;
        break;
    case State::WriteAddress:
        if (!writable(m_address, 1))
            return nack(step, "address");
        m_state = State::WriteData;
        m_unitLength = 1; // grows once N is known
        break;
    default: // Go: to code in flash or RAM
        if (!inside(m_address, 1, kFlashBase, flashSize()) &&
            !inside(m_address, 1, kRamBase, kRamSize))
            return nack(step, "address");
        // The ACK is still sent after reset, since reset leaves the step alone.
        step.leave = true;
        reset();
        break;
    }
    ack(step);
}

void Bootloader::finishReadLength(BootStep& step) {
    const std::uint8_t n = m_unit[0];
    if (m_unit[1] != static_cast<std::uint8_t>(n ^ 0xFF))
        return nack(step, "complement");
    // N of 0xFF reads 256 bytes. The answer is ACK then the data, with no closing ACK.
    const std::uint32_t length = std::uint32_t{n} + 1;
    if (!readable(m_address, length))
        return nack(step, "address");
    step.answer.push_back(kAck);
    for (std::uint32_t i = 0; i < length; ++i)
        step.answer.push_back(readByte(m_address + i));
    reset();
}

// The checksum covers N and the data. Only well-formed writes to a writable range are counted, so
// the injected NACKs (exactly write m_nackWrite, or every write from m_nackWritesFrom on when
// above 0) count those alone.
void Bootloader::finishWrite(BootStep& step) {
    const std::size_t length = std::size_t{m_unit[0]} + 1; // at most 256: N is one byte
    if (xorOf(m_unit.data(), length + 1) != m_unit[length + 1])
        return nack(step, "checksum");
    if (!writable(m_address, static_cast<std::uint32_t>(length)))
        return nack(step, "address");
    if (++m_writes == m_nackWrite)
        return nack(step, "nack-write");
    if (m_nackWritesFrom > 0 && m_writes >= m_nackWritesFrom)
        return nack(step, "nack-writes-from");
    // A refused flash write can leave its earlier half-words programmed.
    if (!program(m_address, m_unit.data() + 1, static_cast<std::uint32_t>(length), step.busy))
        return nack(step, "not erased");
    ack(step);
    reset();
}

// A global erase takes 0xFF then 0x00 and costs one page erase time whatever the flash size.
void Bootloader::finishErase(BootStep& step) {
    if (m_unit[0] == kGlobalErase) {
        if (m_unit[1] != 0x00)
            return nack(step, "complement");
        std::fill(m_flash.begin(), m_flash.end(), 0xFF);
        step.busy = m_fast ? Nanos{0} : kPageEraseTime;
        ack(step);
        return reset();
    }
    const std::size_t pages = std::size_t{m_unit[0]} + 1;
    if (xorOf(m_unit.data(), pages + 1) != m_unit[pages + 1])
        return nack(step, "checksum");
    // Every page number is checked before any page is erased, so a bad list changes nothing.
    for (std::size_t i = 1; i <= pages; ++i)
        if (m_unit[i] >= flashSize() / kPageSize)
            return nack(step, "page"); // nothing erased
    for (std::size_t i = 1; i <= pages; ++i) {
        const auto first = m_flash.begin() + std::ptrdiff_t{m_unit[i]} * kPageSize;
        std::fill(first, first + kPageSize, 0xFF);
        if (!m_fast)
            step.busy += kPageEraseTime;
    }
    ack(step);
    reset();
}

// System memory and option bytes can be read but never written.
bool Bootloader::readable(std::uint32_t address, std::uint32_t length) const {
    return inside(address, length, kFlashBase, flashSize()) ||
           inside(address, length, kRamBase, kRamSize) ||
           inside(address, length, kSystemBase, kSystemSize) ||
           inside(address, length, kOptionBase, kOptionSize);
}

bool Bootloader::writable(std::uint32_t address, std::uint32_t length) const {
    return inside(address, length, kFlashBase, flashSize()) ||
           inside(address, length, kRamBase, kRamSize);
}

// The final 0xFF is for addresses outside every area; callers check readable first.
std::uint8_t Bootloader::readByte(std::uint32_t a) const {
    if (inside(a, 1, kFlashBase, flashSize()))
        return m_flash[a - kFlashBase];
    if (inside(a, 1, kRamBase, kRamSize))
        return m_ram[a - kRamBase];
    if (inside(a, 1, kSystemBase, kSystemSize))
        return m_system[a - kSystemBase];
    if (inside(a, 1, kOptionBase, kOptionSize))
        return m_options[a - kOptionBase];
    return 0xFF;
}

// Flash is programmed a half-word at a time. A half-word that is not erased (0xFFFF) takes
// only 0x0000; anything else is a programming error: the half-words before it stay written,
// it and the rest of the block are left alone, and the write is refused.
bool Bootloader::program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                         Nanos& busy) {
    // A range that writable accepted lies wholly in RAM or wholly in flash, so the rest of this
    // method treats it as flash.
    if (inside(address, length, kRamBase, kRamSize)) {
        std::copy(data, data + length, m_ram.begin() + (address - kRamBase));
        return true;
    }
    const std::uint32_t begin = address - kFlashBase;
    const std::uint32_t end = begin + length;
    // Starts at the even half-word holding the first byte. Writing 2 bytes at offset 5 programs
    // half-word 4 as {0xFF, data[0]} and half-word 6 as {data[1], 0xFF}.
    for (std::uint32_t hw = begin & ~1u; hw < end; hw += 2) {
        std::array<std::uint8_t, 2> next = {0xFF, 0xFF}; // bytes outside the block stay 0xFF
        for (std::uint32_t i = 0; i < 2; ++i)
            if (hw + i >= begin && hw + i < end)
                next[i] = data[hw + i - begin];
        // The time is counted before the check, so the failing half-word is charged too.
        if (!m_fast)
            busy += kHalfWordProgramTime;
        const bool erased = m_flash[hw] == 0xFF && m_flash[hw + 1] == 0xFF;
        const bool zero = next[0] == 0 && next[1] == 0;
        if (!erased && !zero)
            return false;
        m_flash[hw] = next[0];
        m_flash[hw + 1] = next[1];
    }
    return true;
}

// Reads the first two little-endian words of flash: the initial stack pointer must lie in
// (kRamBase, kRamBase + kRamSize] and the reset address must have its low bit set and point into
// flash.
bool Bootloader::holdsProgram() const {
    const auto word = [&](std::size_t at) {
        return std::uint32_t{m_flash[at]} | std::uint32_t{m_flash[at + 1]} << 8 |
               std::uint32_t{m_flash[at + 2]} << 16 | std::uint32_t{m_flash[at + 3]} << 24;
    };
    // Fewer than 8 bytes of flash cannot hold both words.
    if (m_flash.size() < 8)
        return false;
    const std::uint32_t stack = word(0);
    const std::uint32_t reset = word(4);
    return stack > kRamBase && stack <= kRamBase + kRamSize && (reset & 1) != 0 &&
           inside(reset & ~1u, 2, kFlashBase, flashSize());
}

} // namespace k3vm5td::sim
