// The driver over a real pseudo-terminal pair: the test holds the master side.

#include "serial/VKR_ComDrv.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace k3vm5td;

namespace {

struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        int s = -1;
        char name[128] = {};
        if (::openpty(&master, &s, name, nullptr, nullptr) == 0) {
            slave = name;
            ::close(s); // the driver opens its own
            ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pty() { closeMaster(); }
    void closeMaster() {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    std::vector<std::uint8_t> readAll(int waitMs = 500) {
        std::vector<std::uint8_t> got;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < waitMs) {
            std::uint8_t b[256];
            const ssize_t n = ::read(master, b, sizeof b);
            if (n > 0) {
                got.insert(got.end(), b, b + n);
                t.restart();
                waitMs = 50;
            } else {
                QTest::qWait(2);
            }
        }
        return got;
    }
};

// The platform's line, with a count of the reads and waits the driver makes: a watch or a
// wait that spins on a lost line shows as thousands of them.
class CountingLine final : public SerialLine {
public:
    explicit CountingLine(std::unique_ptr<SerialLine> inner) : m_inner(std::move(inner)) {}
    LineError open(const std::string& device) override { return m_inner->open(device); }
    void close() override { m_inner->close(); }
    bool isOpen() const override { return m_inner->isOpen(); }
    void configure(const LineSettings& s) override { m_inner->configure(s); }
    int read(std::uint8_t* buffer, int max) override {
        ++reads;
        return m_inner->read(buffer, max);
    }
    int waitReadable(int timeoutMs) override {
        ++waits;
        return m_inner->waitReadable(timeoutMs);
    }
    int readHandle() const override { return m_inner->readHandle(); }
    int inputQueued() override { return m_inner->inputQueued(); }
    int outputQueued() override { return m_inner->outputQueued(); }
    int write(const std::uint8_t* data, int count, int timeoutMs) override {
        return m_inner->write(data, count, timeoutMs);
    }
    void setDtr(bool on) override { m_inner->setDtr(on); }
    void setRts(bool on) override { m_inner->setRts(on); }
    void purge(bool input, bool output) override { m_inner->purge(input, output); }
    bool lost() const override { return m_inner->lost(); }

    int reads = 0;
    int waits = 0;

private:
    std::unique_ptr<SerialLine> m_inner;
};

std::unique_ptr<TVKRCommDriver> driverFor(const std::string& device,
                                          std::unique_ptr<SerialLine> line = createPlatformLine()) {
    auto d = std::make_unique<TVKRCommDriver>(nullptr, std::move(line));
    d->setPortResolver([device](int) { return device; });
    d->setComPortSpeed(br57600);
    d->setComPortDataBits(db8BITS);
    d->setComPortParity(ptEVEN);
    d->setComPortStopBits(sb1BITS);
    return d;
}

} // namespace

class TestDriverPty : public QObject {
    Q_OBJECT
private slots:
    void openConfigureReadWriteClose() {
        Pty pty;
        QVERIFY(!pty.slave.empty());
        auto drv = driverFor(pty.slave);
        QVERIFY(drv->OpenPort());
        QVERIFY(drv->IsPortOpen());

        // The speed reaches the line (a pty keeps the speed, not the parity).
        termios t{};
        QCOMPARE(::tcgetattr(pty.master, &t), 0);
        QCOMPARE(::cfgetospeed(&t), speed_t(B57600));

        const std::uint8_t request[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x64, 0x44, 0x21};
        QCOMPARE(drv->SendBytes(request, 8), 8);
        QCOMPARE(pty.readAll(), std::vector<std::uint8_t>(request, request + 8));

        std::vector<std::uint8_t> reply(205);
        for (size_t i = 0; i < reply.size(); ++i)
            reply[i] = static_cast<std::uint8_t>(i);
        QCOMPARE(::write(pty.master, reply.data(), reply.size()), ssize_t(reply.size()));
        QTRY_COMPARE(int(drv->ReceiveCount), 205); // through the 5 ms poll only
        QVERIFY(std::equal(reply.begin(), reply.end(), drv->ReceiveBuffer.begin()));

        drv->SetDtrLine(true); // no modem lines on a pty: ignored, no harm
        drv->SetRtsLine(true);
        drv->ClosePort();
        QVERIFY(!drv->IsPortOpen());
        QCOMPARE(int(drv->ReceiveCount), 205);
        QVERIFY(drv->OpenPort()); // and again
    }

    void exclusiveInThisProcess() {
        Pty pty;
        auto first = driverFor(pty.slave);
        auto second = driverFor(pty.slave);
        QVERIFY(first->OpenPort());
        QVERIFY(!second->OpenPort());
        QCOMPARE(second->lastOpenError(), LineError::Busy);
        first->ClosePort();
        QVERIFY(second->OpenPort());
    }

    void exclusiveAcrossProcesses() {
        Pty pty;
        auto drv = driverFor(pty.slave);
        QVERIFY(drv->OpenPort());
        const pid_t child = ::fork();
        if (child == 0) {
            // A separate process tries the same device: it must be refused.
            auto line = createPlatformLine();
            const LineError e = line->open(pty.slave);
            ::_exit(e == LineError::Busy ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    void missingAndNonTerminalDevices() {
        auto drv = driverFor("/dev/does-not-exist-k3vm5td");
        QVERIFY(!drv->OpenPort());
        QCOMPARE(drv->lastOpenError(), LineError::Missing);
        auto file = driverFor("/proc/self/cmdline");
        QVERIFY(!file->OpenPort()); // not a terminal: refused, nothing written to it
    }

    void otherSideClosesMidStream() {
        Pty pty;
        auto drv = driverFor(pty.slave);
        QVERIFY(drv->OpenPort());
        const std::uint8_t half[3] = {1, 2, 3};
        QCOMPARE(::write(pty.master, half, 3), ssize_t(3));
        QTRY_COMPARE(int(drv->ReceiveCount), 3);
        pty.closeMaster();

        // Polls go on without crashing or blocking; the loss is visible to the edge.
        QElapsedTimer t;
        t.start();
        QTest::qWait(50);
        QVERIFY(t.elapsed() < 1000);
        QTRY_VERIFY(drv->lineLost());
        QCOMPARE(int(drv->ReceiveCount), 3);
        t.restart();
        const std::uint8_t request[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x64, 0x44, 0x21};
        QVERIFY(drv->SendBytes(request, 8) <= 0);
        QVERIFY(t.elapsed() < 1000); // no wait for the 4 s output time-out
        drv->ClosePort();
        QVERIFY(!drv->IsPortOpen());
    }

    // Reacting on arrival: the descriptor is watched instead of polled every 5 ms, a wait
    // returns with the input, and a line that goes away is reported once rather than
    // waking the loop again and again.
    void reactsOnArrival() {
        Pty pty;
        auto counting = std::make_unique<CountingLine>(createPlatformLine());
        CountingLine& line = *counting;
        auto drv = driverFor(pty.slave, std::move(counting));
        drv->setReactOnArrival(true);
        QVERIFY(drv->OpenPort());
        QVERIFY(!drv->pollTimerActive());
        QSignalSpy arrived(drv.get(), &TVKRCommDriver::InputArrived);

        const std::uint8_t bytes[3] = {0x79, 0x1F, 0x79};
        QCOMPARE(::write(pty.master, bytes, 3), ssize_t(3));
        QTRY_COMPARE(int(drv->ReceiveCount), 3);
        QVERIFY(!arrived.isEmpty());

        QVERIFY(!drv->WaitForInput(std::chrono::milliseconds(20))); // nothing came
        QCOMPARE(::write(pty.master, bytes, 2), ssize_t(2));
        QVERIFY(drv->WaitForInput(std::chrono::milliseconds(5000)));
        QCOMPARE(int(drv->ReceiveCount), 5);

        pty.closeMaster();
        QTRY_VERIFY(drv->lineLost());
        // The watch stops reading a lost line (a notifier spinning on a hung-up descriptor
        // reads it over and over), and a wait on it ends at once without touching it.
        const int readsAfterLoss = line.reads;
        const int waitsAfterLoss = line.waits;
        QTest::qWait(100);
        QCOMPARE(line.reads, readsAfterLoss);
        for (int i = 0; i < 100; ++i)
            QVERIFY(!drv->WaitForInput(std::chrono::milliseconds(1000)));
        QCOMPARE(line.waits, waitsAfterLoss);
        drv->ClosePort();
        QVERIFY(!drv->IsPortOpen());
    }

    // The tool's fixed pauses (a flash's reset and release pauses) last their time on a
    // live line, input or not, and end at once when the line goes: a pause of 20 s ends
    // long before its time when the cable is pulled 100 ms into it.
    void pauseEndsOnLoss() {
        using namespace std::chrono_literals;
        Pty pty;
        auto drv = driverFor(pty.slave);
        drv->setReactOnArrival(true);
        QVERIFY(drv->OpenPort());
        const std::uint8_t bytes[2] = {0x79, 0x79};
        QCOMPARE(::write(pty.master, bytes, 2), ssize_t(2));
        QElapsedTimer t;
        t.start();
        QVERIFY(drv->PauseUnlessLost(100ms));
        QVERIFY(t.elapsed() >= 100); // input does not end it
        QCOMPARE(int(drv->ReceiveCount), 2);

        std::thread pull([&pty] {
            std::this_thread::sleep_for(100ms);
            pty.closeMaster();
        });
        t.restart();
        const bool lived = drv->PauseUnlessLost(20s);
        const qint64 took = t.elapsed();
        pull.join();
        QVERIFY(!lived);
        QVERIFY(drv->lineLost());
        QVERIFY2(took < 10000, qPrintable(QStringLiteral("the pause took %1 ms").arg(took)));
        // Once lost, a pause does not begin.
        t.restart();
        QVERIFY(!drv->PauseUnlessLost(20s));
        QVERIFY(t.elapsed() < 10000);
        drv->ClosePort();
    }
};

QTEST_GUILESS_MAIN(TestDriverPty)
#include "tst_driver_pty.moc"
