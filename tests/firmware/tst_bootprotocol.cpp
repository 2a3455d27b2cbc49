// The bootloader's frames as the program builds them, byte for byte.

#include "firmware/bootprotocol.h"

#include <QtTest>

using namespace k3vm5td;

namespace {

template <typename Frame> QByteArray toQ(const Frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// Write Memory's data as it goes out: length byte, the bytes, checksum.
QByteArray block(const QByteArray& data) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              static_cast<std::size_t>(data.size()));
    return char(boot::blockLengthByte(bytes.size())) + data + char(boot::blockChecksum(bytes));
}

} // namespace

class TestBootProtocol : public QObject {
    Q_OBJECT
private slots:
    void frames_data() {
        QTest::addColumn<QByteArray>("built");
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("Get") << toQ(boot::commandFrame(boot::kGet)) << hex("00ff");
        QTest::newRow("Get ID") << toQ(boot::commandFrame(boot::kGetId)) << hex("02fd");
        QTest::newRow("Read Memory") << toQ(boot::commandFrame(boot::kReadMemory)) << hex("11ee");
        QTest::newRow("Erase") << toQ(boot::commandFrame(boot::kErase)) << hex("43bc");
        QTest::newRow("Write Memory") << toQ(boot::commandFrame(boot::kWriteMemory)) << hex("31ce");
        QTest::newRow("count: the signature's 4 bytes")
            << toQ(boot::countFrame(boot::kSignatureLength)) << hex("03fc");
        QTest::newRow("count: 1 byte") << toQ(boot::countFrame(1)) << hex("00ff");
        QTest::newRow("count: a whole block")
            << toQ(boot::countFrame(boot::kBlockSize)) << hex("ff00");
        QTest::newRow("address: the signature")
            << toQ(boot::addressFrame(boot::kSignatureAddress)) << hex("1ffff7e0f7");
        QTest::newRow("address: the start of flash")
            << toQ(boot::addressFrame(boot::kFlashStart)) << hex("0800000008");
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
    void frames() {
        QFETCH(QByteArray, built);
        QFETCH(QByteArray, frame);
        QCOMPARE(built.toHex(), frame.toHex());
    }
};

QTEST_GUILESS_MAIN(TestBootProtocol)
#include "tst_bootprotocol.moc"
