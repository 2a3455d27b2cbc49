// k3vm5td-cli flash end to end: the simulated module's flash dump after the update.

#include "clitestkit.h"
#include "records/recordstore.h"
#include "support/hexwriter.h"

#include <QCryptographicHash>

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>
#include <vector>

using namespace clitest;

namespace {

// Returns an empty array when the file cannot be opened, so a dump the simulator never wrote shows
// up as a mismatch in the comparisons rather than as a separate error.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString imagePath(const QString& name) {
    // The directory is a string literal joined to "/" at compile time, so K3VM5TD_IMAGES_DIR must
    // expand to a quoted path.
    return QStringLiteral(K3VM5TD_IMAGES_DIR "/") + name;
}

// True only if the file opened and every byte was written; a short write counts as failure.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Hands the bytes to hexwriter::toIntelHex as a pointer and length, then turns the returned
// std::string back into a QByteArray.
QByteArray toHex(const QByteArray& image) {
    return QByteArray::fromStdString(hexwriter::toIntelHex(
        {reinterpret_cast<const std::uint8_t*>(image.constData()), std::size_t(image.size())}));
}

// 3001 bytes (or size) of a pattern; with a vector table that the controller could start from
// (stack at the top of its RAM, reset handler at 0x08000101), or without one.
QByteArray patternImage(bool vectorTable, int size = 3001) {
    // Byte i holds (i * 31 + 7) & 0xFF: 7, 38, 69, … and at i = 9, 286 & 0xFF = 30. Since 31 is
    // odd, every run of 256 bytes holds each byte value once.
    QByteArray bytes(size, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    if (vectorTable)
        bytes.replace(0, 8, QByteArray("\x00\x50\x00\x20\x01\x01\x00\x08", 8));
    return bytes;
}

} // namespace

// A QtTest class: each private slot is a test function, and a slot ending in _data supplies the
// rows that QtTest feeds, one run per row, to the function of the same name.
class TestCliFlash : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls initTestCase once before any test function, so this check gates every test
    // below.
    void initTestCase() { CHECK_PROGRAMS_BUILT(); }

    // One module: the command line, what the simulator does, and what its flash holds.
    void flash_data() {
        // Extra flags for the simulator; the flash function always appends --fast and
        // --dump-flash.
        QTest::addColumn<QStringList>("simFlags");
        // Tool arguments, where a brace-wrapped key such as {FILE} is replaced with the path of a
        // file written by the flash function.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        // outHas and errHas are substrings; an empty one always matches, because
        // QString::contains("") is true.
        QTest::addColumn<QString>("outHas");
        QTest::addColumn<QString>("errHas");
        // Besides "" and {ERASED}, this is either a file key from the flash function's map or the
        // path of a built-in image.
        QTest::addColumn<QString>("image"); // what the flash must begin with; "" = no check

        // --image 500k flashes the built-in can500k.bin, whose 12564 bytes the dump must begin
        // with.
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
        // For a file argument the size and format go to standard error, the flash result to
        // standard output.
        QTest::newRow("a file, verified")
            << QStringList{} << QStringList{"flash", "{FILE}", "--verify"} << 0
            << "flashed 3001 bytes"
            << "binary, 3001 bytes"
            << "{FILE}";
        // The HEX form of the same pattern must leave the flash exactly as the binary {FILE} does.
        QTest::newRow("a HEX file, verified")
            << QStringList{} << QStringList{"flash", "{HEX}", "--verify"} << 0
            << "flashed 3001 bytes"
            << "Intel HEX, 3001 bytes"
            << "{FILE}";
        // The file is named .dat and no --verify is given; only its content can mark it as Intel
        // HEX.
        QTest::newRow("HEX recognised by its content")
            << QStringList{} << QStringList{"flash", "{HEXDAT}"} << 0 << "flashed 3001 bytes"
            << "Intel HEX"
            << "{FILE}";
        // No vector table: refused before the port is opened; the flash stays erased.
        QTest::newRow("not firmware: refused")
            << QStringList{} << QStringList{"flash", "{NOVECTORS}"} << 2 << ""
            << "is not firmware for the module: the initial stack pointer"
            << "{ERASED}";
        // With --force the vector-less pattern is written after all and the flash must begin with
        // it.
        QTest::newRow("not firmware, --force")
            << QStringList{} << QStringList{"flash", "{NOVECTORS}", "--force"} << 0
            << "flashed 3001 bytes"
            << "flashing it anyway (--force)"
            << "{NOVECTORS}";
        // A full-flash dump: its erase list ends at the flash's last page, 63.
        QTest::newRow("the whole 64 KiB flash")
            << QStringList{} << QStringList{"flash", "{FULL}"} << 0 << "flashed 65536 bytes"
            << "binary, 65536 bytes"
            << "{FULL}";
        // Its last block of 1 byte goes out filled up to a word with 0xFF, and the
        // read-back reads what went out.
        QTest::newRow("1,025 bytes, verified")
            << QStringList{} << QStringList{"flash", "{ODD}", "--verify"} << 0
            << "flashed 1025 bytes in"
            << "binary, 1025 bytes"
            << "{ODD}";
        // Two line breaks and a carriage return come before the first record, and the .txt name
        // gives no hint; the tool must still read it as 3001 bytes of HEX.
        QTest::newRow("HEX after blank lines, not named .hex")
            << QStringList{} << QStringList{"flash", "{HEXBLANK}", "--force"} << 0
            << "flashed 3001 bytes"
            << "Intel HEX, 3001 bytes"
            << "{FILE}";
        // Exit code 2 even though --force is given: --force does not override the plain-text
        // refusal.
        QTest::newRow("plain text, --force: refused")
            << QStringList{} << QStringList{"flash", "{TEXT}", "--force"} << 2 << ""
            << "It is plain text"
            << "{ERASED}";
        // Every write refused: each attempt fails after its erase, and the message says
        // what that leaves on the module and what to do.
        QTest::newRow("failed after the erase")
            << QStringList{"--nack-writes-from", "2"} << QStringList{"flash", "{FILE}"} << 1
            << "now holds no complete program. It stays reachable through its bootloader: "
               "flash it again"
            << "flash failed on 1 of 1 port\n"
            << "";
        // Write number 3 is refused once; the retry must still leave the whole 250k image in
        // flash.
        QTest::newRow("refused block, next attempt succeeds")
            << QStringList{"--nack-write", "3"}
            << QStringList{"flash", "--image", "250k", "--allow-placeholder"} << 0
            << "flashed 12564 bytes"
            << "" << imagePath("can250k.bin");
        // The image is empty so no flash check is made; standard error says "port" in the singular
        // for one port.
        QTest::newRow("silent bootloader: three attempts")
            << QStringList{"--silent"}
            << QStringList{"flash", "--image", "500k", "--allow-placeholder"} << 1
            << "failed after 3 attempts (the bootloader did not answer or refused)\n"
            << "flash failed on 1 of 1 port\n"
            << "";
        // This test build carries the placeholders: without the flag the tool refuses them
        // before it opens the port, and the module's flash stays erased.
        QTest::newRow("placeholder refused")
            << QStringList{} << QStringList{"flash", "--image", "500k"} << 2 << ""
            << "--allow-placeholder to flash it anyway"
            << "{ERASED}";
    }
    // Builds every input file in a fresh directory, starts one simulator, runs the tool against
    // its port, checks exit code and output, then compares the flash dump.
    void flash() {
        QFETCH(QStringList, simFlags);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, outHas);
        QFETCH(QString, errHas);
        QFETCH(QString, image);
        // QTemporaryDir deletes its directory on destruction, so each row starts with new files
        // and a new dump.
        QTemporaryDir dir;
        // Maps each placeholder that can appear in args or image to a file in the row's temporary
        // directory.
        const QMap<QString, QString> files{
            {QStringLiteral("{FILE}"), dir.filePath(QStringLiteral("image.bin"))},
            {QStringLiteral("{HEX}"), dir.filePath(QStringLiteral("image.hex"))},
            {QStringLiteral("{HEXDAT}"), dir.filePath(QStringLiteral("image.dat"))},
            {QStringLiteral("{NOVECTORS}"), dir.filePath(QStringLiteral("pattern.bin"))},
            {QStringLiteral("{FULL}"), dir.filePath(QStringLiteral("full.bin"))},
            {QStringLiteral("{ODD}"), dir.filePath(QStringLiteral("odd.bin"))},
            {QStringLiteral("{HEXBLANK}"), dir.filePath(QStringLiteral("image.txt"))},
            {QStringLiteral("{TEXT}"), dir.filePath(QStringLiteral("notes.txt"))}};
        // All files are written for every row, whether or not the row uses them.
        QVERIFY(writeFile(files[QStringLiteral("{FILE}")], patternImage(true)));
        QVERIFY(writeFile(files[QStringLiteral("{HEX}")], toHex(patternImage(true))));
        QVERIFY(writeFile(files[QStringLiteral("{HEXDAT}")], toHex(patternImage(true))));
        QVERIFY(writeFile(files[QStringLiteral("{NOVECTORS}")], patternImage(false)));
        QVERIFY(writeFile(files[QStringLiteral("{FULL}")], patternImage(true, 64 * 1024)));
        QVERIFY(writeFile(files[QStringLiteral("{ODD}")], patternImage(true, 1025)));
        // Prepends "\r\n\n" to the HEX text.
        QVERIFY(
            writeFile(files[QStringLiteral("{HEXBLANK}")], "\r\n\n" + toHex(patternImage(true))));
        // A HEX file with a broken first record is no longer recognised: text all the same.
        QVERIFY(writeFile(files[QStringLiteral("{TEXT}")],
                          ":0100000001FF\n" + toHex(patternImage(true))));
        // The simulator is told to put its flash contents in this file.
        const QString dump = dir.filePath(QStringLiteral("flash.bin"));
        Sim sim(simFlags + QStringList{"--fast", "--dump-flash", dump});
        CHECK_STARTED(sim);
        // files.value(a, a) leaves any argument that is not a placeholder as it is.
        for (QString& a : args)
            a = files.value(a, a);
        // The port is appended last, after the row's own arguments.
        const Result r = runCli(args + QStringList{"--port", sim.device()});
        // Printed with a failing check so both output streams are visible.
        const QString context = QStringLiteral("out: %1\nerr: %2").arg(r.out, r.err);
        QVERIFY2(r.exitCode == exitCode, qPrintable(context));
        QVERIFY2(r.out.contains(outHas), qPrintable(context));
        QVERIFY2(r.err.contains(errHas), qPrintable(context));
        // The simulator is stopped before its dump is read, so it has finished before the file is
        // compared.
        sim.stop();
        if (image == QStringLiteral("{ERASED}")) {
            // An erased 64 KiB flash is 65536 bytes of 0xFF; the whole dump must match it, not
            // just a prefix.
            QCOMPARE(readFile(dump), QByteArray(64 * 1024, char(0xFF)));
            return;
        }
        // Rows where the update fails make no claim about the flash.
        if (image.isEmpty())
            return;
        // A placeholder key resolves to the file the row wrote; any other value is already a path.
        const QByteArray expected = readFile(files.value(image, image));
        // Guards the prefix check below: with an empty expected array, left(0) would match any
        // dump.
        QVERIFY(!expected.isEmpty());
        // Only the image's length is compared; flash beyond the image is not checked here.
        QCOMPARE(readFile(dump).left(expected.size()), expected);
    }

    // Two modules at once on the one event loop, one result line each.
    void twoModulesAtOnce() {
        // Each simulator gets its own dump file in one temporary directory.
        QTemporaryDir dir;
        const QString dump1 = dir.filePath(QStringLiteral("one.bin"));
        const QString dump2 = dir.filePath(QStringLiteral("two.bin"));
        Sim one({"--fast", "--dump-flash", dump1});
        Sim two({"--fast", "--dump-flash", dump2});
        CHECK_STARTED(one);
        CHECK_STARTED(two);
        // Both ports go to one run of the tool, so both updates happen within that one run.
        const Result r = runCli({"flash", "--image", "500k", "--verify", "--allow-placeholder",
                                 "--port", one.device(), "--port", two.device()});
        // The result lines come last; QtTest cuts a long message short.
        QVERIFY2(r.exitCode == 0, qPrintable(r.out.right(400) + r.err.right(400)));
        // Each port's result line is prefixed with its own device name.
        QVERIFY(r.out.contains(one.device() + QStringLiteral(": flashed 12564 bytes")));
        QVERIFY(r.out.contains(two.device() + QStringLiteral(": flashed 12564 bytes")));
        // Exactly two, one per port, so neither port is reported twice.
        QCOMPARE(r.out.count(QStringLiteral(", verified")), 2);
        // Each port's steps in the tool's own words (standard error is no terminal here).
        for (const QString& port : {one.device(), two.device()})
            for (const char* step : {": bootloader version 2.2\n", ": erasing\n"})
                QVERIFY2(r.err.contains(port + QLatin1String(step)), qPrintable(r.err.left(400)));
        // Both simulators are stopped before their dumps are read.
        one.stop();
        two.stop();
        // Both modules must hold the same built-in image.
        const QByteArray image = readFile(imagePath(QStringLiteral("can500k.bin")));
        QCOMPARE(readFile(dump1).left(image.size()), image);
        QCOMPARE(readFile(dump2).left(image.size()), image);
    }

    // Several ports that end differently: every port has its result on standard output,
    // in the order given, failed ones with the reason, and the worst port gives the exit
    // code (a port error before a failed update before success).
    void portsEndingDifferently_data() {
        // A port kind per module; the row's list sets both the number of ports and their order.
        QTest::addColumn<QStringList>("ports"); // "ok", "silent" (a module that never
                                                // answers) or "missing" (no such device)
        QTest::addColumn<int>("exitCode");
        // Port error (3) outranks success (0), so the run exits with 3.
        QTest::newRow("ok, missing") << QStringList{"ok", "missing"} << 3;
        // A failed update (1) outranks success, whatever the order.
        QTest::newRow("silent, ok") << QStringList{"silent", "ok"} << 1;
        // Port error still wins when it comes first and a failed update follows.
        QTest::newRow("missing, silent, ok") << QStringList{"missing", "silent", "ok"} << 3;
    }
    void portsEndingDifferently() {
        QFETCH(QStringList, ports);
        QFETCH(int, exitCode);
        // Each Sim is held through unique_ptr, so it keeps its address when the vector grows and
        // stays alive for both runs below.
        std::vector<std::unique_ptr<Sim>> sims;
        QStringList devices;
        for (const QString& kind : ports) {
            if (kind == QLatin1String("missing")) {
                // No simulator is started for this kind; the tool gets a device path with no
                // module behind it.
                devices << QStringLiteral("/dev/k3vm5td-no-such-tty");
                continue;
            }
            // A silent kind starts a simulator with --silent; every other kind gets --fast alone.
            sims.push_back(std::make_unique<Sim>(kind == QLatin1String("silent")
                                                     ? QStringList{"--fast", "--silent"}
                                                     : QStringList{"--fast"}));
            // CHECK_STARTED is given the object just created, not the pointer.
            CHECK_STARTED(*sims.back());
            devices << sims.back()->device();
        }
        // Text that must follow the device name on each plain-output line, e.g.
        // "/dev/k3vm5td-no-such-tty: cannot open the port: no such device".
        const QMap<QString, QString> said{
            {QStringLiteral("ok"), QStringLiteral(": flashed 12564 bytes in ")},
            {QStringLiteral("silent"),
             QStringLiteral(": failed after 3 attempts (the bootloader did not answer or "
                            "refused)")},
            {QStringLiteral("missing"), QStringLiteral(": cannot open the port: no such device")}};
        // The value each kind must give the "result" key in JSON output.
        const QMap<QString, QString> result{
            {QStringLiteral("ok"), QStringLiteral("flashed")},
            {QStringLiteral("silent"), QStringLiteral("failed")},
            {QStringLiteral("missing"), QStringLiteral("port_error")}};
        // The per-port exit code each kind must report in JSON output.
        const QMap<QString, int> code{{QStringLiteral("ok"), 0},
                                      {QStringLiteral("silent"), 1},
                                      {QStringLiteral("missing"), 3}};
        // The same simulators serve two runs, plain and then --json; the exit code, line count and
        // error summary must agree in both.
        for (const bool json : {false, true}) {
            QStringList args{"flash", "--image", "500k", "--allow-placeholder"};
            if (json)
                args << QStringLiteral("--json");
            for (const QString& d : devices)
                args << QStringLiteral("--port") << d;
            const Result r = runCli(args);
            QVERIFY2(r.exitCode == exitCode, qPrintable(r.out + r.err.right(400)));
            // SkipEmptyParts drops the empty piece after the final newline, so only result lines
            // are counted.
            const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            // Exactly one output line per port, with nothing else on standard output.
            QCOMPARE(lines.size(), ports.size());
            for (int i = 0; i < ports.size(); ++i) {
                if (!json) {
                    QVERIFY2(lines[i].startsWith(devices[i] + said[ports[i]]),
                             qPrintable(lines[i]));
                    continue;
                }
                // Each line is parsed on its own as a JSON object; an unparsable line gives an
                // empty object and fails the checks below.
                const QJsonObject o = QJsonDocument::fromJson(lines[i].toUtf8()).object();
                QCOMPARE(o.value(QStringLiteral("port")).toString(), devices[i]);
                QCOMPARE(o.value(QStringLiteral("result")).toString(), result[ports[i]]);
                // A default of -1 keeps an absent key from passing as exit code 0.
                QCOMPARE(o.value(QStringLiteral("exit_code")).toInt(-1), code[ports[i]]);
                QCOMPARE(o.value(QStringLiteral("ok")).toBool(), ports[i] == QLatin1String("ok"));
                // mid(2) drops the leading ": ", so for an ok port the message must start with
                // "flashed 12564 bytes in ".
                QVERIFY2(
                    o.value(QStringLiteral("message")).toString().startsWith(said[ports[i]].mid(2)),
                    qPrintable(lines[i]));
            }
            // For "missing, silent, ok": 3 ports minus 1 ok gives "flash failed on 2 of 3 ports";
            // the plural form is expected for any count of ports here.
            const qsizetype failed = ports.size() - ports.count(QStringLiteral("ok"));
            QVERIFY2(r.err.contains(QStringLiteral("flash failed on %1 of %2 ports\n")
                                        .arg(failed)
                                        .arg(ports.size())),
                     qPrintable(r.err.right(400)));
        }
    }

    // The same image as a HEX file (with a gap that the file leaves out, as linkers do) and
    // as a binary (0xFF in the gap): two modules end up with the same flash.
    void hexEqualsBinary() {
        // The built-in 500k image supplies real contents for the test.
        QFile placeholder(imagePath(QStringLiteral("can500k.bin")));
        QVERIFY(placeholder.open(QIODevice::ReadOnly));
        QByteArray image = placeholder.readAll();
        // Replaces 0x400 bytes at offset 0x1000 with 0xFF in place, so the image keeps its 12564
        // bytes.
        image.replace(0x1000, 0x400, QByteArray(0x400, char(0xFF)));
        QTemporaryDir dir;
        const QString bin = dir.filePath(QStringLiteral("firmware.bin"));
        // The upper-case .HEX extension must be accepted like .hex.
        const QString hex = dir.filePath(QStringLiteral("firmware.HEX"));
        QVERIFY(writeFile(bin, image));
        QVERIFY(writeFile(hex, toHex(image)));
        QVERIFY(!toHex(image).contains(":10100000")); // the gap is not in the file

        // Index 0 is the HEX file's dump, index 1 the binary's.
        QByteArray dumps[2];
        const QString files[2] = {hex, bin};
        for (int i = 0; i < 2; ++i) {
            const QString dump = dir.filePath(QStringLiteral("dump%1.bin").arg(i));
            Sim sim({"--fast", "--dump-flash", dump});
            CHECK_STARTED(sim);
            // A file path rather than --image, so no --allow-placeholder flag is given.
            const Result r = runCli({"flash", files[i], "--verify", "--port", sim.device()});
            QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
            // The HEX run must also report 12564 bytes, so the skipped gap still counts toward the
            // size.
            QVERIFY2(r.out.contains(QStringLiteral("flashed 12564 bytes")), qPrintable(r.out));
            sim.stop();
            dumps[i] = readFile(dump);
        }
        // The dump holds the whole 64 KiB flash, not just the image.
        QCOMPARE(dumps[0].size(), 64 * 1024);
        // The dumps must match in full, including the erased flash past the image.
        QVERIFY(dumps[0] == dumps[1]);
        QCOMPARE(dumps[0].left(image.size()), image);
    }

    // Lines the tool refuses before it opens anything.
    void usageErrors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("errHas");
        // With no image at all, the tool names both ways of giving one.
        QTest::newRow("no image") << QStringList{"flash"} << "--image 500k|250k or an image FILE";
        QTest::newRow("image and file")
            << QStringList{"flash", "--image", "500k", "x.bin"} << "either --image";
        QTest::newRow("unknown image")
            << QStringList{"flash", "--image", "1m"} << "--image takes 500k or 250k";
        // Why a file cannot be read, and how large one is that is too large.
        QTest::newRow("missing file")
            << QStringList{"flash", "/nonexistent/image.bin"}
            << "cannot read the image file '/nonexistent/image.bin': no such file\n";
        QTest::newRow("a directory") << QStringList{"flash", "{DIR}"}
                                     << "cannot read the image file '{DIR}': it is a "
                                        "directory\n";
        // Zero bytes falls below the lower end of the allowed 1 to 65536.
        QTest::newRow("empty file") << QStringList{"flash", "{EMPTY}"} << "1 to 65536 bytes";
        // patternImage(true).repeated(22) gives 22 × 3001 = 66022 bytes, 486 more than the flash
        // holds.
        QTest::newRow("binary larger than the flash")
            << QStringList{"flash", "{LARGE}"}
            << "must hold 1 to 65536 bytes (the module's 64 KiB flash); '{LARGE}' holds 66022 "
               "bytes\n";
        // 9 × 1024 × 1024 = 9437184 bytes.
        QTest::newRow("file beyond any image")
            << QStringList{"flash", "{HUGE}"}
            << "'{HUGE}' is too large to be an image file: 9437184 bytes, where";
        // One module cannot take two updates: refused before either port opens.
        QTest::newRow("the same port twice")
            << QStringList{"flash",  "--image",        "500k",   "--allow-placeholder",
                           "--port", "/dev/k3vm5td-a", "--port", "/dev/k3vm5td-b",
                           "--port", "/dev/k3vm5td-a"}
            << "the port /dev/k3vm5td-a is given twice\n";
        // /dev/./null names the same file as /dev/null, so the two paths count as one port.
        QTest::newRow("one port by two paths")
            << QStringList{"flash",  "--image",   "500k",   "--allow-placeholder",
                           "--port", "/dev/null", "--port", "/dev/./null"}
            << "/dev/null and /dev/./null are the same port\n";
        QTest::newRow("HEX with a wrong checksum")
            << QStringList{"flash", "{BADSUM}"}
            << "is not a usable Intel HEX file: line 3: wrong record checksum";
        QTest::newRow("HEX beyond the flash")
            << QStringList{"flash", "{OUTSIDE}"}
            << "line 4: data at 0x08010000, outside the module's 64 KiB flash";
        // chopped(12) drops the last 12 characters of the HEX text.
        QTest::newRow("HEX cut short")
            << QStringList{"flash", "{SHORT}"} << "without an end-of-file record";
        QTest::newRow("a text file")
            << QStringList{"flash", "{TEXT}"}
            << "is not firmware for the module: the initial stack pointer 0x746F6F72";
        // Bytes 4 to 7 of the image are replaced.
        QTest::newRow("even reset handler")
            << QStringList{"flash", "{EVEN}"} << "the reset handler 0x08000100 is even";
        // The write command takes one port only.
        QTest::newRow("several ports for a write")
            << QStringList{"write", "6", "1", "--port", "/dev/a", "--port", "/dev/b"}
            << "--port given more than once";
    }
    // Writes each placeholder's content to a file, swaps the real path into both the arguments and
    // the expected message, and expects exit code 2 for every row.
    void usageErrors() {
        QFETCH(QStringList, args);
        QFETCH(QString, errHas);
        QTemporaryDir dir;
        // Type 0x04 is the Intel HEX extended linear address record: 0x0800 becomes the upper 16
        // bits, placing later data from 0x08000000.
        const std::string base = hexwriter::addressRecord(0x04, 0x0800);
        // A data record with the single byte 1 at offset 0.
        const std::string one = hexwriter::record(0x00, 0, std::vector<std::uint8_t>{1});
        // Type 0x01 is the end-of-file record.
        const std::string end = hexwriter::record(0x01, 0);
        const QMap<QString, QByteArray> contents{
            {QStringLiteral("{EMPTY}"), QByteArray()},
            {QStringLiteral("{LARGE}"), patternImage(true).repeated(22)},
            {QStringLiteral("{HUGE}"), patternImage(true, 9 * 1024 * 1024)},
            {QStringLiteral("{BADSUM}"),
             QByteArray::fromStdString(base + one + ":0100010002FF\n" + end)},
            {QStringLiteral("{OUTSIDE}"),
             QByteArray::fromStdString(base + one + hexwriter::addressRecord(0x04, 0x0801) + one +
                                       end)},
            {QStringLiteral("{SHORT}"), toHex(patternImage(true)).chopped(12)},
            {QStringLiteral("{TEXT}"), QByteArray("root:x:0:0:root:/root:/bin/bash\n")},
            {QStringLiteral("{EVEN}"),
             patternImage(true).replace(4, 4, QByteArray("\x00\x01\x00\x08", 4))}};
        // Arguments that are neither {DIR} nor a key of contents pass unchanged, e.g. "x.bin" or
        // the port paths.
        for (QString& a : args) {
            if (a == QLatin1String("{DIR}")) {
                // The expected message names the directory, so its path goes in as well.
                errHas.replace(a, dir.path());
                a = dir.path();
            }
            if (!contents.contains(a))
                continue;
            // Content starting with ':' gets .hex, so BADSUM, OUTSIDE and SHORT become .hex files
            // while TEXT becomes text.bin.
            const QString suffix = contents[a].startsWith(':') ? ".hex" : ".bin";
            // Strips the braces and lower-cases the key: "{BADSUM}" becomes "badsum.hex".
            const QString path = dir.filePath(a.mid(1, a.size() - 2).toLower() + suffix);
            QVERIFY(writeFile(path, contents[a]));
            // The message quotes the real path, so the placeholder in errHas must become that path
            // too.
            errHas.replace(a, path);
            a = path;
        }
        const Result r = runCli(args);
        // Every row is a refusal, and each refusal exits with 2.
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains(errHas), qPrintable(r.err));
    }

    // Each port's flash leaves one whole record in the store named: the serial given for
    // it, FLASHED or FAILED, the image's name, size and SHA-256, the read-back; and the
    // JSON carries the keys that test and doctor share.
    void recordOfEachPort() {
        using namespace k3vm5td::records;
        // One module completes the update, the other never answers.
        Sim ok({"--fast"});
        Sim silent({"--fast", "--silent"});
        CHECK_STARTED(ok);
        CHECK_STARTED(silent);
        QTemporaryDir dir;
        const QString db = dir.filePath(QStringLiteral("flash.sqlite"));
        // Serials go to the ports in order; the second holds a semicolon and quotes, which the
        // store must return unchanged.
        const Result r =
            runCli({"flash", "--image", "500k", "--allow-placeholder", "--verify", "--json",
                    "--serial", "SN-F1", "--serial", "SN;\"F2\"", "--operator", "anna", "--db",
                    "sqlite:" + db, "--port", ok.device(), "--port", silent.device()});
        // The silent port's failure (1) is the worst result, so the run exits with 1.
        QVERIFY2(r.exitCode == 1, qPrintable(r.out.right(400) + r.err.right(400)));
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        // The first line belongs to the first port, the one that completed.
        const QJsonObject first = QJsonDocument::fromJson(lines[0].toUtf8()).object();
        QCOMPARE(first.value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(first.value(QStringLiteral("exit_code")).toInt(-1), 0);
        QCOMPARE(first.value(QStringLiteral("outcome")).toString(), QStringLiteral("FLASHED"));
        QCOMPARE(first.value(QStringLiteral("serial")).toString(), QStringLiteral("SN-F1"));
        QVERIFY(!first.value(QStringLiteral("tool_version")).toString().isEmpty());
        QVERIFY(!first.value(QStringLiteral("started")).toString().isEmpty());

        // Opens the same database the tool wrote, by its plain path; the tool was given it with a
        // "sqlite:" prefix.
        StoreUrl url;
        url.path = db;
        StoreFailure why;
        auto store = RecordStore::open(url, why, RecordStore::Mode::Read);
        QVERIFY2(store, qPrintable(why.detail));
        // A default-constructed first argument; exactly two records must come back, one per port.
        std::vector<Record> got = store->list({}, why);
        QCOMPARE(got.size(), std::size_t(2));
        // Sorted by serial: "SN-F1" sorts before "SN;\"F2\"" because '-' (0x2D) precedes ';'
        // (0x3B), which matches the order of expected below.
        std::sort(got.begin(), got.end(),
                  [](const Record& a, const Record& b) { return a.serial < b.serial; });
        // QByteArray::toHex gives lower-case hex digits, so the stored hash must use lower case as
        // well.
        const QByteArray sha =
            QCryptographicHash::hash(readFile(imagePath(QStringLiteral("can500k.bin"))),
                                     QCryptographicHash::Sha256)
                .toHex();
        // verified is empty for the failed port, since no read-back took place there.
        const struct {
            QString serial, port, outcome;
            int exitCode;
            std::optional<bool> verified;
        } expected[] = {
            {QStringLiteral("SN-F1"), ok.device(), kFlashed, 0, true},
            {QStringLiteral("SN;\"F2\""), silent.device(), kFlashFailed, 1, std::nullopt}};
        for (std::size_t i = 0; i < 2; ++i) {
            const Record& rec = got[i];
            // Both records must have the flash kind, even the failed one.
            QCOMPARE(rec.kind, Kind::Flash);
            QCOMPARE(rec.serial, expected[i].serial);
            QCOMPARE(rec.port, expected[i].port);
            QCOMPARE(rec.outcome, expected[i].outcome);
            QCOMPARE(rec.exitCode, expected[i].exitCode);
            QCOMPARE(rec.verified, expected[i].verified);
            // Both records carry the image's name, size and hash, even the port whose update
            // failed.
            QCOMPARE(rec.imageName, QStringLiteral("CAN:500K"));
            QCOMPARE(rec.imageSize, qint64(12564));
            QCOMPARE(rec.imageSha256, sha);
            QCOMPARE(rec.operatorName, QStringLiteral("anna"));
            // started must be valid, and ended may equal it but not come before it.
            QVERIFY(rec.started.isValid() && rec.ended >= rec.started);
            // The detail's record_id must be the record's own id, written without braces.
            QCOMPARE(rec.detail.value(QStringLiteral("record_id")).toString(),
                     rec.id.toString(QUuid::WithoutBraces));
        }
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestCliFlash)
#include "tst_cli_flash.moc"
