#pragma once

// The driver on the recording fake with a firmware update on top, for the tests of the
// update and of the bootloader exchange it carries, and what they share.

#include "bootrecorder.h"
#include "firmware/firmwareupdate.h"
#include "serial/VKR_ComDrv.h"
#include "serial/fakeline.h"

#include <QStringList>
#include <QtTest>

#include <functional>
#include <optional>
#include <string>
#include <vector>

Q_DECLARE_METATYPE(std::optional<k3vm5td::UpdateStage>)
Q_DECLARE_METATYPE(k3vm5td::boot::State)

namespace k3vm5td {

inline char* toString(const UpdateStage& stage) {
    return QTest::toString(QStringLiteral("stage %1, version %2, %3%, attempts %4")
                               .arg(stage.kind)
                               .arg(stage.bootloaderVersion)
                               .arg(stage.percent)
                               .arg(stage.attempts));
}

namespace test {

using Bytes = std::vector<std::uint8_t>;

inline QByteArray patternImage(int size) {
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i)
        image[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return image;
}

inline QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

inline QByteArray toQ(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

inline Bytes toBytes(const QByteArray& q) {
    return Bytes(q.begin(), q.end());
}

// A correct answer of the bootloader for each state.
inline QByteArray goodReply(boot::State state) {
    switch (state) {
    case boot::AwaitGet:
        return hex("790b22000102112131436373829279");
    case boot::AwaitGetId:
        return hex("7901041079");
    case boot::AwaitSignature:
        return hex("7940004000");
    default:
        return hex("79");
    }
}

// The driver on the recording fake with the update on top. The tests play the timers:
// tick() is one poll of the driver and one step of the exchange.
struct Rig {
    FakeLine* line = new FakeLine;
    TVKRCommDriver drv{nullptr, std::unique_ptr<SerialLine>(line)};
    FirmwareUpdate upd{drv};
    std::optional<test::BootRecorder> model;
    int portIndex = 0;
    int imageIndex = 0;
    QByteArray image = patternImage(12564);
    std::vector<int> providerAsked;
    std::vector<UpdateStage> stages;
    std::vector<int> failedAttempts;
    std::vector<bool> finished;
    std::vector<int> portErrors;

    Rig() {
        drv.setPortResolver([](int i) { return "/dev/fake" + std::to_string(i); });
        upd.setSleeper(
            [this](std::chrono::milliseconds ms) { mark("sleep " + std::to_string(ms.count())); });
        upd.setPortSelector([this] { return portIndex; });
        upd.setImageSelector([this] { return imageIndex; });
        upd.setImageProvider([this](int i) -> std::optional<QByteArray> {
            providerAsked.push_back(i);
            return image;
        });
        QObject::connect(&upd, &FirmwareUpdate::stageChanged,
                         [this](const UpdateStage& s) { stages.push_back(s); });
        QObject::connect(&upd, &FirmwareUpdate::attemptFailed,
                         [this](int n) { failedAttempts.push_back(n); });
        QObject::connect(&upd, &FirmwareUpdate::finished,
                         [this](bool ok) { finished.push_back(ok); });
        QObject::connect(&upd, &FirmwareUpdate::portOpenFailed,
                         [this](int com, LineError) { portErrors.push_back(com); });
    }

    // Answers every write with what the simulator's bootloader says, with the module's
    // 64 KiB of flash, or a larger one for images the module could not hold.
    void attachModel(std::uint32_t flashBytes = sim::kFlashSize) {
        model.emplace(flashBytes);
        line->onWrite = [this](const Bytes& written) { line->feed(model->take(written)); };
    }

    void mark(const std::string& what) {
        FakeLine::Call c;
        c.what = what;
        line->calls.push_back(c);
    }

    void tick() {
        drv.PollInput();
        upd.step();
    }

    bool runUntil(const std::function<bool()>& done, int maxTicks = 20000) {
        for (int i = 0; i < maxTicks && !done(); ++i)
            tick();
        return done();
    }

    // Starts and answers correctly until the exchange stands in state.
    void advanceTo(boot::State state) {
        upd.start();
        for (int s = boot::kFirstState; s < state; ++s) {
            line->feed(toBytes(goodReply(boot::State(s))));
            tick();
        }
    }

    QByteArray writtenSince(std::size_t from) const {
        QByteArray all;
        for (std::size_t i = from; i < line->writes.size(); ++i)
            all += toQ(line->writes[i]);
        return all;
    }

    // What the line saw, one word per call: "open /dev/fake0", "dtr 1", "write 7f", "sleep 500".
    QStringList callLog() const {
        QStringList log;
        for (const auto& c : line->calls) {
            if (c.what == "open")
                log << QString::fromStdString("open " + c.device);
            else if (c.what == "dtr" || c.what == "rts")
                log << QString::fromStdString(c.what) + (c.on ? " 1" : " 0");
            else if (c.what == "write")
                log << "write " + toQ(c.bytes).toHex();
            else if (c.what == "close" || c.what.rfind("sleep", 0) == 0)
                log << QString::fromStdString(c.what);
        }
        return log;
    }
};

inline QByteArray concatBlocks(const test::BootRecorder& m) {
    QByteArray all;
    for (const auto& b : m.blocks)
        all += toQ(b.data);
    return all;
}

} // namespace test
} // namespace k3vm5td
