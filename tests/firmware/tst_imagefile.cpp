// Firmware files: the Intel HEX reader's records and refusals, and the vector-table check
// that every image passes before the module is touched.

#include "cli/imagetext.h"
#include "firmware/imagefile.h"
#include "support/hexwriter.h"

#include <QFile>
#include <QtTest>

using namespace k3vm5td::image;
using hexwriter::addressRecord;
using hexwriter::record;
using k3vm5td::cli::hexErrorText;
using k3vm5td::cli::vectorCheckText;

// Registering both enums as metatypes lets the data tables below use them as QTest columns and
// lets QFETCH read them back.
Q_DECLARE_METATYPE(k3vm5td::image::HexError)
Q_DECLARE_METATYPE(k3vm5td::image::VectorProblem)

namespace {

using Bytes = std::vector<std::uint8_t>;

// Views the string's own bytes as the unsigned span the readers take, without copying, so the
// string must outlive the span; hexAccepted and hexRefused keep it in a local s across every call
// that uses it.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string data(std::uint16_t offset, Bytes bytes) {
    return record(0x00, offset, bytes);
}
// Type 04 with 0x0800 sets the upper address half, so a data record at offset 0 lands at
// 0x08000000, the flash start these tests use; kEnd is the type 01 end-of-file record with no
// data.
const std::string kFlashBase = addressRecord(0x04, 0x0800);
const std::string kEnd = record(0x01, 0);

// An image of size bytes (8 at least) with the given first two words, the rest zero.
Bytes vectorImage(std::uint32_t sp, std::uint32_t reset, std::size_t size) {
    // Each word is stored little-endian, so sp 0x20005000 becomes bytes 00 50 00 20 at offsets 0
    // to 3.
    Bytes image(size, 0);
    for (std::size_t i = 0; i < 4; ++i) {
        image[i] = static_cast<std::uint8_t>(sp >> (8 * i));
        image[4 + i] = static_cast<std::uint8_t>(reset >> (8 * i));
    }
    return image;
}

} // namespace

// Qt Test runs each slot once per row that its *_data slot adds, and QFETCH reads that row's
// columns by name and type.
class TestImageFile : public QObject {
    Q_OBJECT

private slots:
    // Files that read into an image: what the image is.
    void hexAccepted_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("image");

        // Base 0x08000000 plus offset 0 with three bytes gives an image of exactly 01 02 03, with
        // no padding before or after.
        QTest::newRow("linear address, data, end")
            << QByteArray::fromStdString(kFlashBase + data(0, {1, 2, 3}) + kEnd)
            << QByteArray("\x01\x02\x03", 3);
        // Types 03 and 05 carry start addresses only, so they add nothing to the image.
        QTest::newRow("segment 0, then linear; start address records ignored")
            << QByteArray::fromStdString(addressRecord(0x02, 0) + kFlashBase +
                                         data(0, {0xAA, 0xBB}) +
                                         record(0x05, 0, Bytes{0x08, 0, 0x01, 0x31}) +
                                         record(0x03, 0, Bytes{0, 0, 0, 0}) + kEnd)
            << QByteArray("\xAA\xBB", 2);
        // Bytes sit at offsets 0, 1 and 5; offsets 2 to 4 are filled with 0xFF, giving six bytes
        // from the lowest to the highest address.
        QTest::newRow("gap filled with 0xFF")
            << QByteArray::fromStdString(kFlashBase + data(0, {1, 2}) + data(5, {9}) + kEnd)
            << QByteArray("\x01\x02\xFF\xFF\xFF\x09", 6);
        // The image is laid out by address, not by the order of the records.
        QTest::newRow("records out of order")
            << QByteArray::fromStdString(kFlashBase + data(2, {3, 4}) + data(0, {1, 2}) + kEnd)
            << QByteArray("\x01\x02\x03\x04", 4);
        // Written by hand to carry a byte order mark, lower-case digits, a space before CRLF and
        // empty lines, all of which the reader accepts.
        QTest::newRow("CRLF, lower case, blank lines, byte order mark")
            << QByteArray("\xEF\xBB\xBF:020000040800f2\r\n\r\n:020000000102fb \r\n"
                          ":00000001FF\r\n\r\n")
            << QByteArray("\x01\x02", 2);
        // A zero-length record at 0x20 neither adds bytes nor lengthens the image.
        QTest::newRow("empty data record, no final line end")
            << QByteArray::fromStdString(kFlashBase + data(0, {7}) + data(0x20, {}) + ":00000001FF")
            << QByteArray("\x07", 1);
        // Offset 0xFFFF is address 0x0800FFFF, so the image grows to 0x10000 bytes: 01, then
        // 0xFFFE fill bytes of 0xFF, then 02.
        QTest::newRow("the last byte of flash")
            << QByteArray::fromStdString(kFlashBase + data(0, {1}) + data(0xFFFF, {2}) + kEnd)
            << (QByteArray("\x01", 1) + QByteArray(0xFFFE, char(0xFF)) + QByteArray("\x02", 1));
    }
    void hexAccepted() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, image);
        const std::string s = text.toStdString();
        const HexResult r = parseIntelHex(bytesOf(s));
        QVERIFY2(r.error == HexError::None, qPrintable(hexErrorText(r)));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(r.image.data()),
                            static_cast<qsizetype>(r.image.size())),
                 image);
        // Any file the parser accepts must also be recognised as HEX, so the sniffer never turns
        // away a readable file.
        QVERIFY(looksLikeIntelHex(bytesOf(s)));
    }

    // Files that are refused: why, on which line, at which address.
    void hexRefused_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<HexError>("error");
        QTest::addColumn<int>("line");
        QTest::addColumn<qulonglong>("address"); // 0: not reported

        const std::string one = data(0, {1});
        const auto row = [](const char* name, const std::string& text, HexError e, int line,
                            qulonglong address = 0) {
            QTest::newRow(name) << QByteArray::fromStdString(text) << e << line << address;
        };
        row("no colon", kFlashBase + "020000000102FB\n" + kEnd, HexError::NoColon, 2);
        row("text before the colon", kFlashBase + " :0100000001FE\n" + kEnd, HexError::NoColon, 2);
        row("not a hex digit", kFlashBase + ":0100000G01FE\n" + kEnd, HexError::BadDigit, 2);
        // An odd digit count is reported as BadDigit, not as a length error; so is a 600-digit
        // line.
        row("odd count of digits", kFlashBase + ":0100000001FE0\n" + kEnd, HexError::BadDigit, 2);
        row("line too long", kFlashBase + ":" + std::string(600, '0') + "\n" + kEnd,
            HexError::BadDigit, 2);
        // The count byte says 2 but only one byte stands before the checksum.
        row("count says 2, one data byte", kFlashBase + ":0200000001FD\n" + kEnd,
            HexError::BadLength, 2);
        row("shorter than a record", kFlashBase + ":0000\n" + kEnd, HexError::BadLength, 2);
        row("wrong checksum", kFlashBase + one + ":0100010002FF\n" + kEnd, HexError::BadChecksum,
            3);
        row("unknown record type 06", kFlashBase + one + record(0x06, 0) + kEnd,
            HexError::BadRecordType, 3);
        row("end-of-file record with data", kFlashBase + one + record(0x01, 0, Bytes{0}),
            HexError::BadRecordLength, 3);
        row("linear address of one byte", record(0x04, 0, Bytes{0x08}) + one + kEnd,
            HexError::BadRecordLength, 1);
        // With no address record the base is 0, below flash; address 0 cannot be checked here,
        // since 0 in this column means not reported.
        row("no address record: data at 0", one + kEnd, HexError::BeforeFlash, 1, 0);
        // Segment 0xF000 times 16 is 0xF0000, still far below 0x08000000.
        row("segment addressing stays below flash", addressRecord(0x02, 0xF000) + one + kEnd,
            HexError::BeforeFlash, 2, 0xF0000);
        // 0x07FF shifted up 16 bits plus 0xFFFF is 0x07FFFFFF, one byte below flash.
        row("just before flash", addressRecord(0x04, 0x07FF) + data(0xFFFF, {1}) + kEnd,
            HexError::BeforeFlash, 2, 0x07FFFFFF);
        row("beyond 64 KiB", kFlashBase + one + addressRecord(0x04, 0x0801) + one + kEnd,
            HexError::OutsideFlash, 4, 0x08010000);
        // 0xFFFE plus three bytes reaches 0x08010000; the reported address is that first byte
        // outside flash, not the record's start.
        row("record running past the end of flash",
            kFlashBase + one + data(0xFFFE, {1, 2, 3}) + kEnd, HexError::OutsideFlash, 3,
            0x08010000);
        // 0xFFFF0000 plus 0xFFFF is 0xFFFFFFFF, so the second byte would go past 32 bits; the
        // address column is 64-bit to hold the reported value.
        row("top of the address space", addressRecord(0x04, 0xFFFF) + data(0xFFFF, {1, 2}) + kEnd,
            HexError::OutsideFlash, 2, 0xFFFFFFFF);
        // Bytes 0 to 2 are already filled, so the record at offset 2 overlaps at 0x08000002.
        row("the same address twice", kFlashBase + data(0, {1, 2, 3}) + data(2, {3}) + kEnd,
            HexError::Overlap, 3, 0x08000002);
        row("a record after the end", kFlashBase + one + kEnd + data(1, {2}), HexError::AfterEnd,
            4);
        row("cut short: no end-of-file record", kFlashBase + one, HexError::NoEnd, 0);
        row("no data", kFlashBase + kEnd, HexError::NoData, 0);
        // An empty file is reported as NoEnd, not NoData.
        row("empty file", "", HexError::NoEnd, 0);
        row("image not at the start of flash",
            kFlashBase + data(0x200, {1}) + data(0x100, {2}) + kEnd, HexError::NotAtFlashStart, 3,
            0x08000100);
    }
    void hexRefused() {
        QFETCH(QByteArray, text);
        QFETCH(HexError, error);
        QFETCH(int, line);
        QFETCH(qulonglong, address);
        const std::string s = text.toStdString();
        const HexResult r = parseIntelHex(bytesOf(s));
        QVERIFY2(r.error == error, qPrintable(hexErrorText(r)));
        QCOMPARE(r.line, static_cast<std::size_t>(line));
        // An address of 0 means the row does not check one.
        if (address != 0)
            QCOMPARE(r.address, static_cast<std::uint64_t>(address));
        // A refused file never hands back a partial image.
        QVERIFY(r.image.empty());
        const QString text2 = hexErrorText(r);
        if (line > 0)
            QVERIFY2(text2.startsWith(QStringLiteral("line %1: ").arg(line)), qPrintable(text2));
        if (address != 0)
            QVERIFY2(text2.contains(QStringLiteral("0x%1").arg(address, 8, 16, QLatin1Char('0')),
                                    Qt::CaseInsensitive),
                     qPrintable(text2));
    }

    // A HEX file is told from a binary by its first record, whatever its name; blank lines
    // before it do not hide it. And what is plain text, which is never flashed.
    void fileKind_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hex");
        QTest::addColumn<bool>("text");

        // An address record and an end record with no data: the parser would refuse it as NoData,
        // yet the sniffer still counts it as HEX.
        const QByteArray hexFile = QByteArray::fromStdString(kFlashBase + kEnd);
        // QVERIFY in a data function stops the table if the placeholder binary cannot be opened.
        QFile placeholder(QStringLiteral(K3VM5TD_SOURCE_DIR "/firmware/images/can500k.bin"));
        QVERIFY(placeholder.open(QIODevice::ReadOnly));
        QTest::newRow("HEX") << hexFile << true << true;
        QTest::newRow("HEX after blank lines") << "\n\r\n  \t\n" + hexFile << true << true;
        QTest::newRow("HEX after a byte order mark and a blank line")
            << "\xEF\xBB\xBF\r\n" + hexFile << true << true;
        // A record with a bad checksum is not taken for HEX, but it is still plain text.
        QTest::newRow("wrong checksum") << QByteArray(":0100000001FF\n") << false << true;
        QTest::newRow("a word before the record") << "hello\n" + hexFile << false << true;
        QTest::newRow("blank lines only") << QByteArray("\n\n  \n") << false << true;
        QTest::newRow("empty") << QByteArray() << false << false;
        // High bytes, tab, form feed and vertical tab keep text plain; the rows below show that
        // NUL, ESC and DEL do not.
        QTest::newRow("UTF-8 and GBK text")
            << QByteArray("固件\t\xB9\xCC\xBC\xFE\f\v\n") << false << true;
        QTest::newRow("text with a NUL") << QByteArray("text\0more", 9) << false << false;
        QTest::newRow("text with an escape") << QByteArray("text\x1B[0m") << false << false;
        QTest::newRow("text with DEL") << QByteArray("text\x7F") << false << false;
        QTest::newRow("a firmware image") << placeholder.readAll() << false << false;
        // Ten bytes that pass the vector check are neither HEX nor text.
        QTest::newRow("the smallest vector table that passes")
            << QByteArray("\x04\x00\x00\x20\x01\x00\x00\x08\x70\x47", 10) << false << false;
    }

    void fileKind() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, hex);
        QFETCH(bool, text);
        const std::span<const std::uint8_t> span(
            reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
        QCOMPARE(looksLikeIntelHex(span), hex);
        QCOMPARE(isPlainText(span), text);
    }

    // A whole image written as HEX by a toolchain-like writer reads back the same.
    void hexRoundTrip() {
        // The value i*7+3 keeps only its low 8 bits, so the pattern repeats every 256 bytes.
        Bytes image(12564);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(i * 7 + 3);
        // A 1 KiB run of 0xFF that a writer may leave out of the file; the reader fills gaps with
        // 0xFF, so the image still compares equal.
        std::fill(image.begin() + 0x400, image.begin() + 0x800, std::uint8_t{0xFF}); // a gap
        // 32 data bytes per record, starting at the controller's flash start.
        const std::string text = hexwriter::toIntelHex(image, k3vm5td::controller::kFlashStart, 32);
        const HexResult r = parseIntelHex(bytesOf(text));
        QVERIFY2(r.error == HexError::None, qPrintable(hexErrorText(r)));
        QVERIFY(r.image == image);
    }

    void vectorTable_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<VectorProblem>("problem");
        QTest::addColumn<QString>("says");

        const auto row = [](const char* name, const Bytes& image, VectorProblem p,
                            const char* says) {
            QTest::newRow(name) << QByteArray(reinterpret_cast<const char*>(image.data()),
                                              static_cast<qsizetype>(image.size()))
                                << p << QString::fromUtf8(says);
        };
        // Reset 0x08000101 is odd (Thumb), and its target 0x08000100 lies inside the 512-byte
        // image.
        row("good: top of RAM, reset in the image", vectorImage(0x20005000, 0x08000101, 512),
            VectorProblem::None, "");
        // Target 0x080001FE with two bytes ends exactly at offset 0x1FF, the last byte of the
        // image.
        row("good: lowest stack, reset on the last two bytes",
            vectorImage(0x20000004, 0x080001FF, 512), VectorProblem::None, "");
        // Together with the rows around it, the accepted stack range runs from 0x20000004 through
        // 0x20005000.
        row("bad stack: above RAM", vectorImage(0x20005004, 0x08000101, 512),
            VectorProblem::StackOutsideRam, "0x20005004");
        row("bad stack: start of RAM", vectorImage(0x20000000, 0x08000101, 512),
            VectorProblem::StackOutsideRam, "0x20000000");
        row("bad stack: erased flash", Bytes(512, 0xFF), VectorProblem::StackOutsideRam,
            "0xFFFFFFFF");
        // The first four bytes, read as a little-endian word, give 0x746F6F72.
        row("bad stack: a text file", Bytes{'r', 'o', 'o', 't', ':', 'x', ':', '0', ':'},
            VectorProblem::StackOutsideRam, "0x746F6F72");
        // An even reset address is refused even though it lies inside the image.
        row("even reset", vectorImage(0x20005000, 0x08000100, 512), VectorProblem::ResetNotThumb,
            "0x08000100");
        // The target 0x08000200 is offset 512, one byte past the 512-byte image.
        row("reset past the image", vectorImage(0x20005000, 0x08000201, 512),
            VectorProblem::ResetOutsideImage, "0x08000201");
        // With 513 bytes, offset 512 holds only one of the two bytes needed.
        row("reset one byte short", vectorImage(0x20005000, 0x08000201, 513),
            VectorProblem::ResetOutsideImage, "outside");
        row("reset below flash", vectorImage(0x20005000, 0x00000101, 512),
            VectorProblem::ResetOutsideImage, "0x00000101");
        row("reset in system memory", vectorImage(0x20005000, 0x1FFFF001, 512),
            VectorProblem::ResetOutsideImage, "0x1FFFF001");
        // Seven bytes, one short of the two words.
        row("too short", Bytes{0x00, 0x50, 0x00, 0x20, 0x01, 0x01, 0x00}, VectorProblem::TooShort,
            "too short");
    }
    void vectorTable() {
        QFETCH(QByteArray, image);
        QFETCH(VectorProblem, problem);
        QFETCH(QString, says);
        const VectorCheck c = checkVectorTable(
            {reinterpret_cast<const std::uint8_t*>(image.constData()), std::size_t(image.size())});
        const QString text = vectorCheckText(c);
        QVERIFY2(c.problem == problem, qPrintable(text));
        QCOMPARE(c.ok(), problem == VectorProblem::None);
        // The message is empty exactly when no problem is found.
        QCOMPARE(text.isEmpty(), problem == VectorProblem::None);
        QVERIFY2(text.contains(says, Qt::CaseInsensitive), qPrintable(text));
    }

    // The placeholders that a build embeds until the real images come pass the check.
    void placeholdersPass() {
        // Both placeholder binaries in the source tree must pass the same vector check that every
        // image passes before flashing.
        for (const char* name : {"can500k.bin", "can250k.bin"}) {
            QFile f(QStringLiteral(K3VM5TD_SOURCE_DIR "/firmware/images/") +
                    QString::fromLatin1(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray bin = f.readAll();
            const VectorCheck c = checkVectorTable(
                {reinterpret_cast<const std::uint8_t*>(bin.constData()), std::size_t(bin.size())});
            QVERIFY2(c.ok(), qPrintable(vectorCheckText(c)));
        }
    }
};

// The moc output is included here because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestImageFile)
#include "tst_imagefile.moc"
