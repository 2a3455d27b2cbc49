#pragma once

// A module at the far end of a pseudo-terminal, answered from the test's own event loop:
// it reads the master side every 2 ms and answers the 100-register read request with a
// 205-byte reply built from `registers`.

#include "modbus/MODBUS_RTU.h"

#include <QTimer>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

class PtyModule {
public:
    std::array<std::uint16_t, 100> registers{};
    bool silent = false; // read requests go unanswered
    int requests = 0;    // read requests seen
    std::string slave;

    PtyModule() {
        registers[98] = 18080;
        registers[99] = 150;
        open();
        m_timer.setInterval(2);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { service(); });
        m_timer.start();
    }
    ~PtyModule() { closeMaster(); }

    // The far end goes away: the slave device vanishes with it.
    void closeMaster() {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }
    // A fresh pty pair (a new slave name).
    void open() {
        closeMaster();
        int s = -1;
        char name[128] = {};
        if (::openpty(&m_master, &s, name, nullptr, nullptr) != 0)
            return;
        slave = name;
        ::close(s);
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_in.clear();
    }

    static std::vector<std::uint8_t> reply(const std::array<std::uint16_t, 100>& regs) {
        std::vector<std::uint8_t> r = {0x01, 0x03, 0xC8};
        for (std::uint16_t v : regs) {
            r.push_back(static_cast<std::uint8_t>(v >> 8));
            r.push_back(static_cast<std::uint8_t>(v & 0xFF));
        }
        const std::uint16_t crc =
            k3vm5td::ModbusCrc16(r.data(), static_cast<std::uint16_t>(r.size()));
        r.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        r.push_back(static_cast<std::uint8_t>(crc >> 8));
        return r;
    }

private:
    void service() {
        if (m_master < 0)
            return;
        std::uint8_t buf[512];
        for (;;) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                break; // EAGAIN, or EIO while no one has the slave open
            m_in.insert(m_in.end(), buf, buf + n);
        }
        static const std::uint8_t kRequest[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x64, 0x44, 0x21};
        while (m_in.size() >= 8) {
            if (std::equal(kRequest, kRequest + 8, m_in.begin())) {
                ++requests;
                m_in.erase(m_in.begin(), m_in.begin() + 8);
                if (!silent) {
                    const auto r = reply(registers);
                    [[maybe_unused]] const ssize_t w = ::write(m_master, r.data(), r.size());
                }
            } else {
                m_in.erase(m_in.begin());
            }
        }
    }

    int m_master = -1;
    std::vector<std::uint8_t> m_in;
    QTimer m_timer;
};
