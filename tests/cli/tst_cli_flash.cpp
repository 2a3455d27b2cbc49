// k3vm5td-cli flash end to end: the simulated module's flash dump after the update.

#include "clitestkit.h"

#include <QtTest>

using namespace clitest;

namespace {

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString imagePath(const QString& name) {
    return QStringLiteral(K3VM5TD_IMAGES_DIR "/") + name;
}

} // namespace

class TestCliFlash : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QFile::exists(binary(QStringLiteral("k3vm5td-cli"))), "k3vm5td-cli not built");
        QVERIFY2(QFile::exists(binary(QStringLiteral("k3vm5td-sim"))), "k3vm5td-sim not built");
    }

    // One module: the command line, what the simulator does, and what its flash holds.
    void flash_data() {
        QTest::addColumn<QStringList>("simFlags");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("outHas");
        QTest::addColumn<QString>("errHas");
        QTest::addColumn<QString>("image"); // what the flash must begin with; "" = no check

        QTest::newRow("500k, verified")
            << QStringList{}
            << QStringList{"flash", "--image", "500k", "--verify", "--allow-placeholder"} << 0
            << "flashed 12564 bytes"
            << "" << imagePath("can500k.bin");
        QTest::newRow("250k, verified")
            << QStringList{}
            << QStringList{"flash", "--image", "250k", "--verify", "--allow-placeholder"} << 0
            << ", verified"
            << "" << imagePath("can250k.bin");
        QTest::newRow("a file, verified")
            << QStringList{} << QStringList{"flash", "{FILE}", "--verify"} << 0
            << "flashed 3001 bytes"
            << ""
            << "{FILE}";
        QTest::newRow("refused block, next attempt succeeds")
            << QStringList{"--nack-write", "3"}
            << QStringList{"flash", "--image", "250k", "--allow-placeholder"} << 0
            << "flashed 12564 bytes"
            << "" << imagePath("can250k.bin");
        QTest::newRow("silent bootloader: three attempts")
            << QStringList{"--silent"}
            << QStringList{"flash", "--image", "500k", "--allow-placeholder"} << 1 << ""
            << "failed after 3 attempts"
            << "";
        // This test build carries the placeholders: without the flag the tool refuses them
        // before it opens the port, and the module's flash stays erased.
        QTest::newRow("placeholder refused")
            << QStringList{} << QStringList{"flash", "--image", "500k"} << 2 << ""
            << "--allow-placeholder to flash it anyway"
            << "{ERASED}";
    }
    void flash() {
        QFETCH(QStringList, simFlags);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, outHas);
        QFETCH(QString, errHas);
        QFETCH(QString, image);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("image.bin"));
        {
            QByteArray bytes(3001, '\0');
            for (int i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        const QString dump = dir.filePath(QStringLiteral("flash.bin"));
        Sim sim(simFlags + QStringList{"--fast", "--dump-flash", dump});
        CHECK_STARTED(sim);
        for (QString& a : args)
            a.replace(QStringLiteral("{FILE}"), file);
        const Result r = runCli(args + QStringList{"--port", sim.device()});
        const QString context = QStringLiteral("out: %1\nerr: %2").arg(r.out, r.err);
        QVERIFY2(r.exitCode == exitCode, qPrintable(context));
        QVERIFY2(r.out.contains(outHas), qPrintable(context));
        QVERIFY2(r.err.contains(errHas), qPrintable(context));
        sim.stop();
        if (image == QStringLiteral("{ERASED}")) {
            QCOMPARE(readFile(dump), QByteArray(64 * 1024, char(0xFF)));
            return;
        }
        if (image.isEmpty())
            return;
        const QByteArray expected = readFile(image.replace(QStringLiteral("{FILE}"), file));
        QVERIFY(!expected.isEmpty());
        QCOMPARE(readFile(dump).left(expected.size()), expected);
    }

    // Two modules at once on the one event loop, one result line each.
    void twoModulesAtOnce() {
        QTemporaryDir dir;
        const QString dump1 = dir.filePath(QStringLiteral("one.bin"));
        const QString dump2 = dir.filePath(QStringLiteral("two.bin"));
        Sim one({"--fast", "--dump-flash", dump1});
        Sim two({"--fast", "--dump-flash", dump2});
        CHECK_STARTED(one);
        CHECK_STARTED(two);
        const Result r = runCli({"flash", "--image", "500k", "--verify", "--allow-placeholder",
                                 "--port", one.device(), "--port", two.device()});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        QVERIFY(r.out.contains(one.device() + QStringLiteral(": flashed 12564 bytes")));
        QVERIFY(r.out.contains(two.device() + QStringLiteral(": flashed 12564 bytes")));
        QCOMPARE(r.out.count(QStringLiteral(", verified")), 2);
        one.stop();
        two.stop();
        const QByteArray image = readFile(imagePath(QStringLiteral("can500k.bin")));
        QCOMPARE(readFile(dump1).left(image.size()), image);
        QCOMPARE(readFile(dump2).left(image.size()), image);
    }

    // Lines the tool refuses before it opens anything.
    void usageErrors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("errHas");
        QTest::newRow("no image") << QStringList{"flash"} << "--image 500k|250k or an image FILE";
        QTest::newRow("image and file")
            << QStringList{"flash", "--image", "500k", "x.bin"} << "either --image";
        QTest::newRow("unknown image")
            << QStringList{"flash", "--image", "1m"} << "--image takes 500k or 250k";
        QTest::newRow("missing file")
            << QStringList{"flash", "/nonexistent/image.bin"} << "cannot read the image file";
        QTest::newRow("empty file") << QStringList{"flash", "{EMPTY}"} << "1 to 261119 bytes";
        QTest::newRow("several ports for a write")
            << QStringList{"write", "6", "1", "--port", "/dev/a", "--port", "/dev/b"}
            << "--port given more than once";
    }
    void usageErrors() {
        QFETCH(QStringList, args);
        QFETCH(QString, errHas);
        QTemporaryDir dir;
        const QString empty = dir.filePath(QStringLiteral("empty.bin"));
        QFile f(empty);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        for (QString& a : args)
            a.replace(QStringLiteral("{EMPTY}"), empty);
        const Result r = runCli(args);
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains(errHas), qPrintable(r.err));
    }
};

QTEST_GUILESS_MAIN(TestCliFlash)
#include "tst_cli_flash.moc"
