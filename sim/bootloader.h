#pragma once

// The controller's ROM bootloader as it speaks over its USART (the published protocol,
// version 2.2): commands Get, Get Version, Get ID, Read Memory, Go, Write Memory and Erase
// on a controller with product ID 0x0410 and 64 KiB of flash in 1 KiB pages (the module's;
// a larger flash can be asked for, up to the 256 pages that Erase can name).

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace k3vm5td::sim {

using Nanos = std::chrono::nanoseconds;

inline constexpr std::uint8_t kAck = 0x79;
inline constexpr std::uint8_t kNack = 0x1F;
inline constexpr std::uint8_t kSyncByte = 0x7F;
inline constexpr std::uint8_t kBootloaderVersion = 0x22;
inline constexpr std::uint16_t kProductId = 0x0410;
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 64 * 1024; // the module's
inline constexpr std::uint32_t kPageSize = 1024;
inline constexpr std::uint32_t kMaxFlashSize = 256 * kPageSize; // Erase names pages by one byte
inline constexpr std::uint32_t kRamBase = 0x20000000;
inline constexpr std::uint32_t kRamSize = 20 * 1024;
inline constexpr std::uint32_t kSystemBase = 0x1FFFF000; // system memory up to the option bytes
inline constexpr std::uint32_t kSystemSize = 0x800;
inline constexpr std::uint32_t kFlashSizeRegister = 0x1FFFF7E0; // flash size in KiB, 16-bit
inline constexpr std::uint32_t kOptionBase = 0x1FFFF800;
inline constexpr std::uint32_t kOptionSize = 16;

// Controller timing: erase of one page (also of the whole flash) and programming of one
// half-word.
inline constexpr Nanos kPageEraseTime = std::chrono::milliseconds(20);
inline constexpr Nanos kHalfWordProgramTime = std::chrono::nanoseconds(52500);

// What one completed protocol unit (a command, an address, a length, a data block) asks
// the simulator to do.
struct BootStep {
    std::vector<std::uint8_t> consumed; // the unit as received, for the log
    std::vector<std::uint8_t> answer;   // empty: nothing to send (yet)
    Nanos busy{0};                      // erase or programming time before the answer
    bool leave = false;                 // Go: back to the application after the answer
    std::string note;
};

class Bootloader {
public:
    // The unit being received.
    enum class State {
        Command,     // command code and its complement
        ReadAddress, // address + checksum
        ReadLength,  // N and its complement
        GoAddress,
        WriteAddress,
        WriteData,  // N, N+1 bytes, checksum
        EraseCount, // N, N+1 page numbers, checksum; or 0xFF 0x00 for the whole flash
    };

    // flashBytes: a whole number of pages, at most kMaxFlashSize.
    explicit Bootloader(std::uint32_t flashBytes = kFlashSize);

    // After synchronisation: waiting for a command.
    void reset();

    // One received byte. Returns true when a unit is complete and step is filled.
    bool feed(std::uint8_t byte, BootStep& step);

    void setFastFlash(bool fast) { m_fast = fast; }
    // The k-th Write Memory (1-based) is refused after its data; 0: none.
    void setNackWrite(int k) { m_nackWrite = k; }
    // Every Write Memory from the k-th on is refused, as by a flash that no longer takes
    // writes; 0: none.
    void setNackWritesFrom(int k) { m_nackWritesFrom = k; }

    // Read Memory commands received so far in the run, whatever became of them.
    int readCommands() const { return m_reads; }

    std::vector<std::uint8_t>& flash() { return m_flash; }
    const std::vector<std::uint8_t>& flash() const { return m_flash; }
    bool idle() const { return m_state == State::Command && m_unit.empty(); }
    // Whether the flash starts with a vector table that the controller can start from: an
    // initial stack pointer inside RAM and an odd (Thumb) reset handler inside the flash.
    bool holdsProgram() const;
    // What the next received unit is; a step returned by feed() completes the unit that was
    // awaited before its last byte.
    State state() const { return m_state; }

private:
    std::uint32_t flashSize() const { return static_cast<std::uint32_t>(m_flash.size()); }
    void finishCommand(BootStep& step);
    void finishAddress(BootStep& step);
    void finishReadLength(BootStep& step);
    void finishWrite(BootStep& step);
    void finishErase(BootStep& step);
    bool readable(std::uint32_t address, std::uint32_t length) const;
    bool writable(std::uint32_t address, std::uint32_t length) const;
    std::uint8_t readByte(std::uint32_t address) const;
    bool program(std::uint32_t address, const std::uint8_t* data, std::uint32_t length,
                 Nanos& busy);
    void ack(BootStep& step) { step.answer.push_back(kAck); }
    void nack(BootStep& step, std::string note);

    State m_state = State::Command;
    std::vector<std::uint8_t> m_unit; // bytes of the unit being received, at most 258
    std::size_t m_unitLength = 2;     // bytes that complete it
    std::uint32_t m_address = 0;
    bool m_fast = false;
    int m_nackWrite = 0;
    int m_nackWritesFrom = 0;
    int m_writes = 0;
    int m_reads = 0;
    std::vector<std::uint8_t> m_flash;
    std::array<std::uint8_t, kRamSize> m_ram{};
    std::array<std::uint8_t, kSystemSize> m_system{};
    std::array<std::uint8_t, kOptionSize> m_options{};
};

} // namespace k3vm5td::sim
