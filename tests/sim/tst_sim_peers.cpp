// Independent peers judge that the simulator speaks the real protocols: Debian's mbpoll
// (Modbus RTU master) and stm32flash (the ROM bootloader's serial protocol). scripts/setup
// installs both; a missing peer is a failure, not a skip.

#include "support/simprocess.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Limit for each run of an external peer. A peer still running after it is killed, and its Run
// reports code -1 with the text "timed out".
constexpr int kPeerMs = 60000;

// Looks the tool up on PATH and returns an empty string when it is not installed, which each test
// turns into a failure.
QString peer(const char* name) {
    return QStandardPaths::findExecutable(name);
}

// Result of one peer run. code stays -1 after a timeout or a crash, and out holds stdout and
// stderr together, so a failed check prints everything the peer said.
struct Run {
    int code = -1;
    QString out;
};

Run run(const QString& program, const QStringList& args) {
    QProcess p;
    // Merging the channels lets the single readAll below collect both streams in the order the
    // peer wrote them.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Run r;
    // waitForFinished also returns false when the program fails to start. The kill and the
    // five-second wait reap the process before the QProcess goes out of scope.
    if (!p.waitForFinished(kPeerMs)) {
        p.kill();
        p.waitForFinished(5000);
        r.out = "timed out";
        return r;
    }
    // A crash reports -1 rather than its exit code, so a crashed peer cannot pass a check for 0.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAll());
    return r;
}

} // namespace

class TestSimPeers : public QObject {
    Q_OBJECT
private slots:
    void mbpoll() {
        const QString mbpoll = peer("mbpoll");
        QVERIFY2(!mbpoll.isEmpty(), "mbpoll is missing: run scripts/setup");
        SimProcess sim;
        QVERIFY(sim.start({}));
        // Shared mbpoll flags: RTU at 57600 baud with even parity, slave 1, 16-bit holding
        // registers (-t 4), and -0 so register numbers count from 0 as the simulator's map does.
        const QStringList base = {"-m", "rtu", "-b", "57600", "-P", "even",
                                  "-a", "1",   "-t", "4",     "-0"};

        // Reads registers 98 and 99 once (-1). mbpoll prints each as "[n]: \t value", and 18080
        // and 150 are the identity and version the simulator holds there.
        Run r = run(mbpoll, base + QStringList{"-r", "98", "-c", "2", "-1", sim.link()});
        QVERIFY2(r.code == 0, qPrintable(r.out));
        QVERIFY2(r.out.contains("[98]: \t18080"), qPrintable(r.out));
        QVERIFY2(r.out.contains("[99]: \t150"), qPrintable(r.out));

        // A value after the device makes mbpoll write it, here 4321 to register 14. The next run
        // reads it back from the same simulator, whose registers outlive each peer session.
        r = run(mbpoll, base + QStringList{"-r", "14", sim.link(), "4321"});
        QVERIFY2(r.code == 0, qPrintable(r.out));
        r = run(mbpoll, base + QStringList{"-r", "14", "-c", "1", "-1", sim.link()});
        QVERIFY2(r.code == 0 && r.out.contains("[14]: \t4321"), qPrintable(r.out));

        // A read-only register: mbpoll decodes the exception the way we mean it.
        r = run(mbpoll, base + QStringList{"-r", "98", sim.link(), "1"});
        QVERIFY2(r.code != 0 && r.out.contains("Illegal data address"), qPrintable(r.out));
        // stop() returns the simulator's exit code, and 0 means it shut down without error.
        QCOMPARE(sim.stop(), 0);
    }

    void stm32flash() {
        const QString flasher = peer("stm32flash");
        QVERIFY2(!flasher.isEmpty(), "stm32flash is missing: run scripts/setup");
        SimProcess sim;
        // 12564 bytes is 49 blocks of 256 plus 20, so the image does not end on a 256-byte
        // boundary.
        QByteArray image(12564, '\0');
        // A fixed seed gives the same pseudo-random image on every run, so a failure can be
        // reproduced.
        QRandomGenerator gen(2024);
        for (auto& b : image)
            b = static_cast<char>(gen.bounded(256));
        QFile file(sim.path("image.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image);
        file.close();
        // --dump-flash makes the simulator write its whole flash to dump.bin when it exits, which
        // is checked at the end.
        QVERIFY(sim.start({"--dump-flash", sim.path("dump.bin")}));

        // A pty keeps no parity, and stm32flash checks its settings: 8N1 here.
        Run r = run(flasher,
                    {"-b", "115200", "-m", "8n1", "-w", sim.path("image.bin"), "-v", sim.link()});
        QVERIFY2(r.code == 0, qPrintable(r.out));
        // The Device ID line comes from the bootloader's Get ID answer, whose two ID bytes are 04
        // 10.
        QVERIFY2(r.out.contains("Device ID    : 0x0410"), qPrintable(r.out));
        // A second session reads it back.
        r = run(flasher, {"-b", "115200", "-m", "8n1", "-r", sim.path("back.bin"), "-S",
                          "0x08000000:12564", sim.link()});
        // -S 0x08000000:12564 reads exactly the image's length from the start of flash, so
        // back.bin must equal the image byte for byte.
        QVERIFY2(r.code == 0, qPrintable(r.out));
        QFile back(sim.path("back.bin"));
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(back.readAll(), image);
        QCOMPARE(sim.stop(), 0);

        QFile dump(sim.path("dump.bin"));
        QVERIFY(dump.open(QIODevice::ReadOnly));
        const QByteArray flash = dump.readAll();
        // The dump covers all 64 KiB of flash. Only its first image.size() bytes are compared with
        // the image.
        QCOMPARE(flash.size(), 65536);
        QCOMPARE(flash.left(image.size()), image);
    }
};

// Builds main() on a QCoreApplication, enough for QProcess and the event-loop waits, with no GUI.
QTEST_GUILESS_MAIN(TestSimPeers)
#include "tst_sim_peers.moc"
