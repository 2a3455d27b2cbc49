#pragma once

// A driver on the recording fake line, opened, with a Modbus master on it whose blocking
// sleeps are recorded instead of slept. Shared by the Modbus tests.

#include "modbus/MODBUS_RTU.h"
#include "serial/VKR_ComDrv.h"
#include "serial/fakeline.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace k3vm5td::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const char* text) {
    const QByteArray raw = QByteArray::fromHex(QByteArray(text));
    return Bytes(raw.begin(), raw.end());
}

inline Bytes withCrc(Bytes frame) {
    const std::uint16_t crc = ModbusCrc16(frame.data(), static_cast<std::uint16_t>(frame.size()));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// Register i of the sample reply: distinct high and low bytes, so that a shifted or
// byte-swapped decode shows.
inline std::uint16_t sampleRegister(int i) {
    return static_cast<std::uint16_t>(((i + 1) << 8) | (0xF0 - i));
}

// The 205-byte reply to the 100-register read, registers 98/99 as given.
inline Bytes pollReply(std::uint16_t identity = 18080, std::uint16_t version = 150,
                       std::uint8_t address = 1, std::uint8_t function = 3,
                       std::uint8_t byteCount = 200) {
    Bytes f{address, function, byteCount};
    for (int i = 0; i < 100; ++i) {
        const std::uint16_t v = i == 98 ? identity : i == 99 ? version : sampleRegister(i);
        f.push_back(static_cast<std::uint8_t>(v >> 8));
        f.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return withCrc(f);
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ModbusFixture {
    FakeLine* line = nullptr;
    std::unique_ptr<TVKRCommDriver> drv;
    std::unique_ptr<ModbusRtu> rtu;
    std::vector<long long> sleeps; // every blocking sleep of the write, in ms
    std::function<void()> onSleep; // runs after a sleep is recorded

    ModbusFixture() {
        auto fake = std::make_unique<FakeLine>();
        line = fake.get();
        drv = std::make_unique<TVKRCommDriver>(nullptr, std::move(fake));
        drv->setPortResolver([](int) { return std::string("/dev/fake"); });
        drv->setComPortSpeed(br57600);
        drv->setComPortParity(ptEVEN);
        drv->OpenPort();
        rtu = std::make_unique<ModbusRtu>(*drv);
        rtu->setSleep([this](std::chrono::milliseconds ms) {
            sleeps.push_back(ms.count());
            if (onSleep)
                onSleep();
        });
    }

    // What the driver's poll timer would do between two ticks.
    void arrive(const Bytes& bytes) {
        line->feed(bytes);
        drv->PollInput();
    }
    int sleepsOf(long long ms) const {
        int n = 0;
        for (long long s : sleeps)
            n += s == ms;
        return n;
    }
    Bytes received() const {
        return Bytes(drv->ReceiveBuffer.begin(), drv->ReceiveBuffer.begin() + drv->ReceiveCount);
    }
};

} // namespace k3vm5td::test
