// The flash read-back through the bootloader's Read Memory command, on the fake line.

#include "firmware/readback.h"
#include "serial/VKR_ComDrv.h"
#include "serial/fakeline.h"

#include <QtTest>

using namespace k3vm5td;

namespace {

constexpr std::uint32_t kFlashBase = 0x08000000;

// Answers Read Memory as the bootloader does, from a memory image at kFlashBase.
struct FakeBootloader {
    FakeLine* line = nullptr;
    QByteArray memory;
    enum { Command, Address, Count } expect = Command;
    std::uint32_t address = 0;
    std::vector<std::uint32_t> addresses; // every start address asked for
    int nackOnRead = -1;                  // the read (0-based) whose count is refused
    bool silent = false;

    void onWrite(const std::vector<std::uint8_t>& w) {
        if (silent)
            return;
        switch (expect) {
        case Command:
            if (w == std::vector<std::uint8_t>{0x11, 0xEE}) {
                line->feed({boot::kAck});
                expect = Address;
            } else {
                line->feed({boot::kNack});
            }
            return;
        case Address: {
            const std::uint8_t x = w[0] ^ w[1] ^ w[2] ^ w[3];
            if (w.size() != 5 || x != w[4]) {
                line->feed({boot::kNack});
                expect = Command;
                return;
            }
            address = (std::uint32_t(w[0]) << 24) | (w[1] << 16) | (w[2] << 8) | w[3];
            addresses.push_back(address);
            line->feed({boot::kAck});
            expect = Count;
            return;
        }
        case Count: {
            expect = Command;
            if (w.size() != 2 || (w[0] ^ 0xFF) != w[1] || int(addresses.size()) - 1 == nackOnRead) {
                line->feed({boot::kNack});
                return;
            }
            std::vector<std::uint8_t> answer{boot::kAck};
            for (int i = 0; i <= w[0]; ++i)
                answer.push_back(
                    static_cast<std::uint8_t>(memory[qsizetype(address - kFlashBase) + i]));
            line->feed(answer);
            return;
        }
        }
    }
};

struct Rig {
    FakeLine* line = nullptr;
    std::unique_ptr<TVKRCommDriver> drv;
    FakeBootloader boot;

    explicit Rig(const QByteArray& memory) {
        auto fake = std::make_unique<FakeLine>();
        line = fake.get();
        line->readChunk = 100; // answers arrive over several polls
        drv = std::make_unique<TVKRCommDriver>(nullptr, std::move(fake));
        drv->setPortResolver([](int) { return std::string("/dev/fake"); });
        drv->OpenPort();
        boot.line = line;
        boot.memory = memory;
        line->onWrite = [this](const std::vector<std::uint8_t>& w) { boot.onWrite(w); };
    }

    // What the driver's poll and the read-back's timer do, by hand, with a bound.
    FlashReadBack::Outcome run(FlashReadBack& rb) {
        rb.begin();
        for (int i = 0; i < 100000 && rb.outcome() == FlashReadBack::Outcome::Running; ++i) {
            drv->PollInput();
            rb.tick();
        }
        return rb.outcome();
    }

    // As the command-line tool drives it: wait for input, then react; no ticks counted.
    FlashReadBack::Outcome react(FlashReadBack& rb) {
        rb.begin();
        while (rb.outcome() == FlashReadBack::Outcome::Running) {
            drv->WaitForInput(rb.answerTimeLeft());
            rb.react();
        }
        return rb.outcome();
    }
};

QByteArray pattern(int size) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return b;
}

} // namespace

class TestReadBack : public QObject {
    Q_OBJECT

private slots:
    // Whole blocks and a short last block; the range read back is the one written.
    void matches_data() {
        QTest::addColumn<int>("size");
        QTest::newRow("one byte") << 1;
        QTest::newRow("one block") << 256;
        QTest::newRow("image of 12564 bytes") << 12564;
    }
    void matches() {
        QFETCH(int, size);
        Rig rig(pattern(16384));
        FlashReadBack rb(*rig.drv, kFlashBase, pattern(size));
        QCOMPARE(rig.run(rb), FlashReadBack::Outcome::Match);
        QCOMPARE(rb.bytesVerified(), std::uint32_t(size));
        const int blocks = (size + 255) / 256;
        QCOMPARE(int(rig.boot.addresses.size()), blocks);
        QCOMPARE(rig.boot.addresses.back(), kFlashBase + std::uint32_t(256 * (blocks - 1)));
        // Address frame: big-endian with the XOR of its bytes.
        QCOMPARE(rig.line->writes[1], (std::vector<std::uint8_t>{0x08, 0x00, 0x00, 0x00, 0x08}));
    }

    void firstDifferenceReported() {
        QByteArray flash = pattern(4096);
        flash[1000] = static_cast<char>(flash[1000] ^ 0x10);
        flash[3000] = static_cast<char>(flash[3000] ^ 0x10);
        Rig rig(flash);
        FlashReadBack rb(*rig.drv, kFlashBase, pattern(4096));
        QCOMPARE(rig.run(rb), FlashReadBack::Outcome::Mismatch);
        QCOMPARE(rb.firstDifference(), std::optional<std::uint32_t>(kFlashBase + 1000));
        QCOMPARE(rb.bytesVerified(), 768u);
    }

    void refusedOrSilent() {
        Rig refused(pattern(1024));
        refused.boot.nackOnRead = 2;
        FlashReadBack a(*refused.drv, kFlashBase, pattern(1024));
        QCOMPARE(refused.run(a), FlashReadBack::Outcome::Refused);
        QCOMPARE(a.failedAt(), kFlashBase + 512);

        Rig silent(pattern(1024));
        silent.boot.silent = true;
        FlashReadBack b(*silent.drv, kFlashBase, pattern(1024));
        QCOMPARE(silent.run(b), FlashReadBack::Outcome::NoAnswer);
        QCOMPARE(silent.line->writes.size(), size_t(1)); // gave up on the first command
    }

    // Stepping on arrival gives the same results; a silent bootloader is given up after
    // the same second, measured in time rather than in 3 ms ticks.
    void onArrival() {
        Rig good(pattern(4096));
        FlashReadBack a(*good.drv, kFlashBase, pattern(3000));
        QCOMPARE(good.react(a), FlashReadBack::Outcome::Match);
        QCOMPARE(a.bytesVerified(), 3000u);

        Rig silent(pattern(1024));
        silent.boot.silent = true;
        FlashReadBack b(*silent.drv, kFlashBase, pattern(1024));
        QElapsedTimer t;
        t.start();
        QCOMPARE(silent.react(b), FlashReadBack::Outcome::NoAnswer);
        QVERIFY(t.elapsed() >= kReadBackAnswerTime.count() - 1);
        QCOMPARE(silent.line->writes.size(), size_t(1));
    }
};

QTEST_GUILESS_MAIN(TestReadBack)
#include "tst_readback.moc"
