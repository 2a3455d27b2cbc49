#pragma once

// The simulator's bootloader for tests that drive the updater without the simulator
// program: tests attach it to the recording fake (FakeLine::onWrite) or to the master side
// of a pty. It takes the place of the module's reset line, which neither carries: a sync
// byte while no command is under way starts the bootloader afresh. Answers go back at
// once, and what the updater sent is recorded unit by unit.

#include "sim/bootloader.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace k3vm5td::test {

class BootRecorder {
public:
    struct Block {
        std::uint32_t address = 0;
        std::uint8_t lengthByte = 0;
        std::vector<std::uint8_t> data;
    };

    // --- what the test reads ---
    std::vector<std::uint8_t> eraseList; // the last page list, as received
    std::vector<Block> blocks;           // every accepted block, in order
    int syncs = 0;
    bool badChecksum = false; // some unit arrived with a wrong checksum or complement

    // The module's flash, or a larger one for images the module could not hold. It starts
    // out all zeros, as if programmed: only pages the updater erased take the new image.
    explicit BootRecorder(std::uint32_t flashBytes = sim::kFlashSize) : m_boot(flashBytes) {
        std::fill(m_boot.flash().begin(), m_boot.flash().end(), std::uint8_t{0});
    }

    const std::vector<std::uint8_t>& flash() const { return m_boot.flash(); }
    // Refuses the k-th Write Memory (1-based) after its data, once.
    void setNackWrite(int k) { m_boot.setNackWrite(k); }

    // Takes the bytes the updater wrote; returns the answer to send back.
    std::vector<std::uint8_t> take(const std::vector<std::uint8_t>& bytes) {
        std::vector<std::uint8_t> out;
        for (const std::uint8_t b : bytes) {
            if (b == sim::kSyncByte && (!m_synced || m_boot.idle())) {
                ++syncs;
                m_synced = true;
                m_boot.reset();
                out.push_back(sim::kAck);
                continue;
            }
            if (!m_synced)
                continue; // not in the bootloader yet
            const Unit unit = m_boot.state();
            sim::BootStep step;
            if (!m_boot.feed(b, step))
                continue;
            record(unit, step);
            out.insert(out.end(), step.answer.begin(), step.answer.end());
            if (step.leave)
                m_synced = false; // Go: the application runs
        }
        return out;
    }

private:
    using Unit = sim::Bootloader::State;

    void record(Unit unit, const sim::BootStep& step) {
        const std::vector<std::uint8_t>& u = step.consumed;
        if (step.note == "checksum" || step.note == "complement")
            badChecksum = true;
        const bool accepted = !step.answer.empty() && step.answer.front() == sim::kAck;
        switch (unit) {
        case Unit::EraseCount:
            eraseList = u;
            break;
        case Unit::WriteAddress:
            m_address = std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 |
                        std::uint32_t{u[2]} << 8 | u[3];
            break;
        case Unit::WriteData:
            if (accepted)
                blocks.push_back({m_address, u[0], {u.begin() + 1, u.end() - 1}});
            break;
        default:
            break;
        }
    }

    sim::Bootloader m_boot;
    bool m_synced = false;
    std::uint32_t m_address = 0; // of the Write Memory under way
};

} // namespace k3vm5td::test
