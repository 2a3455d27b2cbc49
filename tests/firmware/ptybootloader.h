#pragma once

// The simulator's bootloader on the master side of a pseudo-terminal: whatever the updater
// writes to the slave is answered on the event loop, as a module in its bootloader would.

#include "bootrecorder.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <pty.h>
#include <string>
#include <unistd.h>

namespace k3vm5td::test {

class PtyBootloader {
public:
    BootRecorder model;
    std::string slave;

    PtyBootloader() {
        char name[128] = {};
        if (::openpty(&m_master, &m_slaveKeeper, name, nullptr, nullptr) != 0)
            return;
        slave = name;
        // Holding the slave open keeps the master readable only when there is data,
        // also while the updater has its port closed between attempts.
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_notifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { answer(); });
    }
    ~PtyBootloader() {
        m_notifier.reset();
        if (m_master >= 0)
            ::close(m_master);
        if (m_slaveKeeper >= 0)
            ::close(m_slaveKeeper);
    }
    PtyBootloader(const PtyBootloader&) = delete;
    PtyBootloader& operator=(const PtyBootloader&) = delete;

private:
    void answer() {
        std::uint8_t buf[512];
        for (;;) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                return;
            const auto reply = model.take(std::vector<std::uint8_t>(buf, buf + n));
            std::size_t done = 0;
            while (done < reply.size()) {
                const ssize_t w = ::write(m_master, reply.data() + done, reply.size() - done);
                if (w <= 0)
                    return;
                done += static_cast<std::size_t>(w);
            }
        }
    }

    int m_master = -1;
    int m_slaveKeeper = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace k3vm5td::test
