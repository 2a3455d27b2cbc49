// The bootloader's frames as the program builds them, byte for byte, and how its answers
// are read.

#include "firmware/bootprotocol.h"

#include <QtTest>

using namespace k3vm5td;

namespace {

// Copies the bytes of any frame type that has data() and size() into a QByteArray, so rows can be
// compared as hex.
template <typename Frame> QByteArray toQ(const Frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// Write Memory's data as it goes out: length byte, the bytes, checksum.
QByteArray block(const QByteArray& data) {
    // Views the QByteArray's bytes as unsigned without copying, so the span is valid only while
    // data lives.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              static_cast<std::size_t>(data.size()));
    // The length byte is the count minus one, and the checksum XORs the length byte with the data:
    // for 01 02 03 that is 0x02 ^ 0x01 ^ 0x02 ^ 0x03 = 0x02.
    return char(boot::blockLengthByte(bytes.size())) + data + char(boot::blockChecksum(bytes));
}

} // namespace

// Pins every frame builder to the exact bytes expected on the line and checks how Get ID answers
// are parsed.
class TestBootProtocol : public QObject {
    Q_OBJECT
private slots:
    // A command frame is the code and its complement, and a count frame is the count minus one and
    // its complement, so 256 gives ff00. An address frame is four big-endian bytes and their XOR,
    // for example 08 ^ 00 ^ 31 ^ 00 = 0x39. An erase list is the last page, then pages 0 up to it,
    // then the XOR of all of these.
    void frames_data() {
        QTest::addColumn<QByteArray>("built");
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("Get") << toQ(boot::commandFrame(boot::kGet)) << hex("00ff");
        QTest::newRow("Get ID") << toQ(boot::commandFrame(boot::kGetId)) << hex("02fd");
        QTest::newRow("Read Memory") << toQ(boot::commandFrame(boot::kReadMemory)) << hex("11ee");
        QTest::newRow("Erase") << toQ(boot::commandFrame(boot::kErase)) << hex("43bc");
        QTest::newRow("Write Memory") << toQ(boot::commandFrame(boot::kWriteMemory)) << hex("31ce");
        QTest::newRow("Go") << toQ(boot::commandFrame(boot::kGo)) << hex("21de");
        QTest::newRow("count: the signature's 4 bytes")
            << toQ(boot::countFrame(boot::kSignatureLength)) << hex("03fc");
        QTest::newRow("count: 1 byte") << toQ(boot::countFrame(1)) << hex("00ff");
        QTest::newRow("count: a whole block")
            << toQ(boot::countFrame(boot::kBlockSize)) << hex("ff00");
        QTest::newRow("address: the signature")
            << toQ(boot::addressFrame(controller::kSignatureAddress)) << hex("1ffff7e0f7");
        QTest::newRow("address: the start of flash")
            << toQ(boot::addressFrame(controller::kFlashStart)) << hex("0800000008");
        QTest::newRow("address: the last block of an image of 12,564 bytes")
            << toQ(boot::addressFrame(0x08003100)) << hex("0800310039");
        QTest::newRow("address: all bits")
            << toQ(boot::addressFrame(0xFFFFFFFF)) << hex("ffffffff00");
        QTest::newRow("erase list: one page") << toQ(boot::eraseListFrame(0)) << hex("000000");
        QTest::newRow("erase list: pages 0 to 12")
            << toQ(boot::eraseListFrame(12)) << hex("0c000102030405060708090a0b0c00");
        QByteArray longest(1, char(0xFE));
        for (int page = 0; page <= 254; ++page)
            longest += char(page);
        longest += char(0x01); // 0xFE ^ (0 ^ 1 ^ ... ^ 254) = 0xFE ^ 0xFF
        QTest::newRow("erase list: pages 0 to 254")
            << toQ(boot::eraseListFrame(boot::kMaxLastPage)) << longest;
        QTest::newRow("block: one byte") << block(hex("ab")) << hex("00abab");
        QTest::newRow("block: three bytes") << block(hex("010203")) << hex("0201020302");
        QTest::newRow("block: 256 zeros")
            << block(QByteArray(256, '\0')) << hex("ff") + QByteArray(256, '\0') + hex("ff");
    }
    // Comparing the hex forms makes a failure print bytes that can be read.
    void frames() {
        QFETCH(QByteArray, built);
        QFETCH(QByteArray, frame);
        QCOMPARE(built.toHex(), frame.toHex());
    }

    // Get's and Get ID's answer (ACK, N, N + 1 bytes, ACK) behind the line's copy of the
    // command, if it handed the command back; nothing until it is whole and well formed.
    void listAnswers_data() {
        QTest::addColumn<QByteArray>("got");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("Get ID") << hex("7901041079") << true << hex("0410");
        // afterCopy strips the echoed 02fd in front before the answer is read.
        QTest::newRow("Get ID behind the copy") << hex("02fd7901041079") << true << hex("0410");
        QTest::newRow("cut short") << hex("79010410") << false << QByteArray();
        // A NACK where the closing ACK belongs means the answer is not whole.
        QTest::newRow("no closing ACK") << hex("790104101f") << false << QByteArray();
        QTest::newRow("NACK") << hex("1f") << false << QByteArray();
        QTest::newRow("nothing") << QByteArray() << false << QByteArray();
        // A count of 255 needs 256 data bytes, so a single byte falls far short.
        QTest::newRow("a count of 255, cut short") << hex("79ff00") << false << QByteArray();
    }
    void listAnswers() {
        QFETCH(QByteArray, got);
        QFETCH(bool, whole);
        QFETCH(QByteArray, data);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(got.constData()),
                                     static_cast<std::size_t>(got.size()));
        // afterCopy is given the Get ID frame, the command this answer belongs to.
        const auto answer =
            boot::listAnswer(boot::afterCopy(bytes, boot::commandFrame(boot::kGetId)));
        QCOMPARE(answer.has_value(), whole);
        if (answer)
            QCOMPARE(toQ(*answer).toHex(), data.toHex());
        // The first ACK or NACK is what a one-byte answer says.
        const auto first =
            boot::ackOrNack(boot::afterCopy(bytes, boot::commandFrame(boot::kGetId)));
        // ackOrNack has a value for every non-empty row here, including the NACK row and the short
        // rows.
        QCOMPARE(first.has_value(), !got.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestBootProtocol)
#include "tst_bootprotocol.moc"
