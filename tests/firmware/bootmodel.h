/*
 * Stands in for the ROM bootloader's side of the serial exchange. take() feeds each received byte
 * to a small state machine. It collects the frame the current state expects, checks that frame's
 * XOR checksum or complement, answers with ACK or NACK bytes and moves to the next state. A sync
 * byte opens the exchange, and each command frame then leads to an address, length, page-list or
 * data frame. Accepted erases set pages of the flash vector to 0xFF and accepted writes AND their
 * data into it, while eraseList, blocks, syncs and badChecksum keep what arrived for the test to
 * check.
 */
#pragma once

// A scripted ROM bootloader for the tests: it parses what the updater sends, byte by
// byte, answers as the USART bootloader does and keeps a flash image. Tests attach it to
// the recording fake (FakeLine::onWrite) or to the master side of a pty.

#include <cstdint>
#include <optional>
#include <vector>

namespace k3vm5td::test {

class BootModel {
public:
    // Write addresses are turned into flash offsets relative to kFlashStart; erase pages are
    // kPageSize bytes counted from offset 0.
    static constexpr std::uint32_t kFlashStart = 0x08000000;
    static constexpr std::size_t kFlashSize = 256 * 1024;
    static constexpr std::size_t kPageSize = 1024;

    struct Block {
        std::uint32_t address = 0;
        // Holds the count byte as sent, which is one less than the data size: a lengthByte of 3
        // goes with 4 data bytes.
        std::uint8_t lengthByte = 0;
        std::vector<std::uint8_t> data;
    };

    // --- what the test sets ---
    std::uint8_t version = 0x22;
    // The count covers every write data frame, including those refused for a bad checksum.
    std::optional<int> nackWrite; // NACK the data of this write (1-based), once

    // --- what the test reads ---
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0x00);
    // Stored before its checksum is checked, so a refused list is recorded too.
    std::vector<std::uint8_t> eraseList; // the last page list, as received
    std::vector<Block> blocks;           // every accepted block, in order
    int syncs = 0;
    bool badChecksum = false; // some frame arrived with a wrong checksum

    // Takes the bytes the updater wrote; returns the answer to send back.
    std::vector<std::uint8_t> take(const std::vector<std::uint8_t>& bytes) {
        std::vector<std::uint8_t> out;
        for (std::uint8_t b : bytes)
            takeByte(b, out);
        return out;
    }

private:
    enum class Await { Sync, Command, ReadAddress, ReadLength, EraseList, WriteAddress, WriteData };
    static constexpr std::uint8_t kAck = 0x79;
    static constexpr std::uint8_t kNack = 0x1F;

    void takeByte(std::uint8_t b, std::vector<std::uint8_t>& out) {
        // The sync byte is taken in Sync, or in Command before any frame byte has arrived; any
        // other byte in Sync is dropped without an answer.
        if (m_await == Await::Sync || (m_await == Await::Command && m_frame.empty() && b == 0x7F)) {
            if (b == 0x7F) {
                ++syncs;
                out.push_back(kAck);
                m_await = Await::Command;
            }
            return;
        }
        m_frame.push_back(b);
        switch (m_await) {
        case Await::Command:
            // A command frame is the code followed by its complement.
            if (m_frame.size() == 2)
                command(out);
            return;
        case Await::ReadAddress:
        case Await::WriteAddress:
            // Four address bytes, most significant first, followed by their XOR.
            if (m_frame.size() == 5)
                address(out);
            return;
        case Await::ReadLength:
            if (m_frame.size() == 2) {
                // The count byte and its complement; on ACK, count + 1 bytes follow, so a count of
                // 3 returns 4 bytes.
                const bool ok = (m_frame[0] ^ m_frame[1]) == 0xFF;
                out.push_back(ok ? kAck : kNack);
                if (ok)
                    for (int i = 0; i <= m_frame[0]; ++i)
                        out.push_back(static_cast<std::uint8_t>(0x40 + i)); // 64 KiB, as read
                next(Await::Command);
            }
            return;
        case Await::EraseList:
            // The frame is N, then N + 1 page numbers, then the checksum, making N + 3 bytes: with
            // N = 1 that is 4 bytes.
            if (m_frame.size() == std::size_t(m_frame[0]) + 3u)
                erase(out);
            return;
        case Await::WriteData:
            // Same shape as the erase frame: a count byte of 0xFF means 256 data bytes and a frame
            // of 258.
            if (m_frame.size() == std::size_t(m_frame[0]) + 3u)
                write(out);
            return;
        case Await::Sync:
            return;
        }
    }

    // Clearing the frame lets the next state count its bytes from zero.
    void next(Await a) {
        m_await = a;
        m_frame.clear();
    }

    void command(std::vector<std::uint8_t>& out) {
        const std::uint8_t code = m_frame[0];
        if ((code ^ m_frame[1]) != 0xFF) {
            badChecksum = true;
            out.push_back(kNack);
            return next(Await::Command);
        }
        switch (code) {
        // The answer opens and closes with ACK, with the listed bytes between.
        case 0x00: // Get: 11 commands
            out.insert(out.end(), {kAck, 0x0B, version, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43,
                                   0x63, 0x73, 0x82, 0x92, kAck});
            return next(Await::Command);
        case 0x02: // Get ID
            out.insert(out.end(), {kAck, 0x01, 0x04, 0x10, kAck});
            return next(Await::Command);
        case 0x11:
            out.push_back(kAck);
            return next(Await::ReadAddress);
        case 0x43:
            out.push_back(kAck);
            return next(Await::EraseList);
        case 0x31:
            out.push_back(kAck);
            return next(Await::WriteAddress);
        default:
            out.push_back(kNack);
            return next(Await::Command);
        }
    }

    void address(std::vector<std::uint8_t>& out) {
        const std::uint8_t x = m_frame[0] ^ m_frame[1] ^ m_frame[2] ^ m_frame[3];
        // For bytes 08 00 04 00 the address is 0x08000400 and the checksum byte must be 0x0C.
        const std::uint32_t a = std::uint32_t(m_frame[0]) << 24 | std::uint32_t(m_frame[1]) << 16 |
                                std::uint32_t(m_frame[2]) << 8 | m_frame[3];
        if (x != m_frame[4]) {
            badChecksum = true;
            out.push_back(kNack);
            return next(Await::Command);
        }
        out.push_back(kAck);
        m_address = a;
        // Read and write share this address frame; the current state decides which frame comes
        // next.
        next(m_await == Await::ReadAddress ? Await::ReadLength : Await::WriteData);
    }

    void erase(std::vector<std::uint8_t>& out) {
        std::uint8_t x = 0;
        // The XOR covers the count byte and every page number, and must equal the final byte.
        for (std::size_t i = 0; i + 1 < m_frame.size(); ++i)
            x ^= m_frame[i];
        eraseList = m_frame;
        if (x != m_frame.back()) {
            badChecksum = true;
            out.push_back(kNack);
            return next(Await::Command);
        }
        for (std::size_t i = 1; i + 1 < m_frame.size(); ++i) {
            // Page p covers offsets p × 1024 up to (p + 1) × 1024 − 1; page 2, for example, sets
            // 2048 to 3071 to 0xFF. Offsets past the end of flash are skipped.
            const std::size_t start = std::size_t(m_frame[i]) * kPageSize;
            for (std::size_t j = start; j < start + kPageSize && j < flash.size(); ++j)
                flash[j] = 0xFF;
        }
        out.push_back(kAck);
        next(Await::Command);
    }

    void write(std::vector<std::uint8_t>& out) {
        // Counted before any check, so nackWrite numbers match the order of data frames as sent.
        ++m_writes;
        std::uint8_t x = 0;
        for (std::size_t i = 0; i + 1 < m_frame.size(); ++i)
            x ^= m_frame[i];
        if (x != m_frame.back())
            badChecksum = true;
        // Refused for a bad checksum or as the chosen write; resetting nackWrite makes the forced
        // NACK happen once.
        if (x != m_frame.back() || (nackWrite && *nackWrite == m_writes)) {
            if (nackWrite && *nackWrite == m_writes)
                nackWrite.reset();
            out.push_back(kNack);
            return next(Await::Command);
        }
        // The data leaves out the leading count byte and the trailing checksum.
        Block block{m_address, m_frame[0], {m_frame.begin() + 1, m_frame.end() - 1}};
        for (std::size_t i = 0; i < block.data.size(); ++i) {
            // Offset into the image: address 0x08000400 starts at offset 1024. Offsets beyond the
            // flash size are skipped.
            const std::size_t at = m_address - kFlashStart + i;
            if (at < flash.size())
                flash[at] &= block.data[i]; // flash programming only clears bits
        }
        blocks.push_back(std::move(block));
        out.push_back(kAck);
        next(Await::Command);
    }

    // Starts in Sync, so nothing is answered until a sync byte arrives.
    Await m_await = Await::Sync;
    std::vector<std::uint8_t> m_frame;
    std::uint32_t m_address = 0;
    int m_writes = 0;
};

} // namespace k3vm5td::test
