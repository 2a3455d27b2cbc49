// The bootloader exchange, step by step and through whole images, on the recording fake
// with the simulator's bootloader behind it, carried by a firmware update.

#include "firmware/firmwareimages.h"
#include "updaterig.h"

#include <QtTest>

#include <algorithm>

using namespace k3vm5td;
using namespace k3vm5td::boot;
using namespace k3vm5td::test;

// Drives the bootloader exchange on the test rig. exchangeStep puts the updater into one state and
// feeds one answer, possibly split into pieces delivered one per tick. It then checks the next
// state, the bytes written, the reported stage, the idle counter and what is left in the receive
// buffer. wholeImage runs a full update of a pattern image against the recording model and checks
// the erase list, every block, the flash, the progress and the closing port calls. The last test
// changes the chosen image partway through the exchange to show when the image is taken.
class TestBootExchange : public QObject {
    Q_OBJECT
private slots:
    void exchangeStep_data();
    void exchangeStep();
    void wholeImage_data();
    void wholeImage();
    void imageTakenAtEraseFromSelector();
};

// Each row starts in one state and expects another; a refused answer keeps the state and sends
// nothing, and unless it is merely short it also leaves the buffer empty.
void TestBootExchange::exchangeStep_data() {
    QTest::addColumn<State>("from");
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<State>("to");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<std::optional<UpdateStage>>("stage"); // none: no stage reported
    QTest::addColumn<bool>("resetsIdle");
    QTest::addColumn<int>("leftover"); // ReceiveCount after the step

    // An empty optional means the step must leave the stage as it was, and exchangeStep then
    // compares against the stage it saved before feeding.
    const std::optional<UpdateStage> unchanged;
    const std::optional<UpdateStage> connected = UpdateStage{UpdateStage::Connected};
    const std::optional<UpdateStage> boot22 = UpdateStage::identified(0x22);
    const QByteArray none;
    // The reply to Get is 15 bytes long, as the rows that split it 10 + 5, pad it to 1,000 with
    // 985 bytes and cut it to 14 rely on.
    const QByteArray get = goodReply(AwaitGet);
    // The first Write Memory data block has the length byte 0xFF for 256 bytes, then the first 256
    // bytes of the 12,564-byte pattern image, then the XOR of everything before it, the length
    // byte included.
    QByteArray firstBlock = hex("ff") + patternImage(12564).left(256);
    char x = 0;
    for (char c : firstBlock)
        x = static_cast<char>(x ^ c);
    firstBlock += x;

    // The sync ACK is answered with the Get command, 0x00 and its complement 0xFF; the stage
    // becomes Connected and the idle counter resets.
    QTest::newRow("sync: ACK") << AwaitSyncAck << QList<QByteArray>{hex("79")} << AwaitGet
                               << hex("00ff") << connected << true << 0;
    // A stray byte before the ACK is skipped, not taken as a refusal.
    QTest::newRow("sync: noise, then ACK") << AwaitSyncAck << QList<QByteArray>{hex("0079")}
                                           << AwaitGet << hex("00ff") << connected << true << 0;
    // An ACK followed by a NACK is refused as a whole: no command goes out, NoContact is reported,
    // the idle count stands and the buffer is emptied.
    QTest::newRow("sync: ACK, then NACK")
        << AwaitSyncAck << QList<QByteArray>{hex("791f")} << AwaitSyncAck << none
        << std::optional<UpdateStage>(UpdateStage{UpdateStage::NoContact}) << false << 0;
    // Only the last of 1,000 bytes is an ACK, and it is still found.
    QTest::newRow("sync: 1000 bytes ending in ACK")
        << AwaitSyncAck << QList<QByteArray>{QByteArray(999, 0x55) + hex("79")} << AwaitGet
        << hex("00ff") << connected << true << 0;
    // A good Get reply brings Get ID, 0x02 0xFD, and the stage names the bootloader version 0x22
    // taken from the reply.
    QTest::newRow("Get") << AwaitGet << QList<QByteArray>{get} << AwaitGetId << hex("02fd")
                         << boot22 << true << 0;
    // The count byte 0x0B announces 12 bytes, the version 0x2A and 11 command codes, before the
    // closing ACK; the reported version follows the reply.
    QTest::newRow("Get: version 0x2A")
        << AwaitGet << QList<QByteArray>{hex("790b2a000102112131436373829279")} << AwaitGetId
        << hex("02fd") << std::optional<UpdateStage>(UpdateStage::identified(0x2A)) << true << 0;
    // After the first piece nothing changes and its 10 bytes wait in the buffer; the second piece
    // completes the answer.
    QTest::newRow("Get: in two pieces, 10 + 5")
        << AwaitGet << QList<QByteArray>{get.left(10), get.mid(10)} << AwaitGetId << hex("02fd")
        << boot22 << true << 0;
    // Bytes past a whole answer are dropped along with it, leaving nothing for the next state.
    QTest::newRow("Get: longer than awaited, consumed whole")
        << AwaitGet << QList<QByteArray>{get + hex("7979")} << AwaitGetId << hex("02fd") << boot22
        << true << 0;
    QTest::newRow("Get: 1000 bytes") << AwaitGet << QList<QByteArray>{get + QByteArray(985, 0x11)}
                                     << AwaitGetId << hex("02fd") << boot22 << true << 0;
    // A count of 0x0C with its 13 bytes and a closing ACK is refused: the state stays at AwaitGet,
    // nothing is sent and the buffer is emptied.
    QTest::newRow("Get: 12 commands") << AwaitGet
                                      << QList<QByteArray>{hex("790c22000102112131436373829244"
                                                               "79")}
                                      << AwaitGet << none << unchanged << false << 0;
    // This answer is one byte short of 15, so the 14 bytes stay in the buffer for a later tick.
    QTest::newRow("Get: stays short") << AwaitGet << QList<QByteArray>{get.left(14)} << AwaitGet
                                      << none << unchanged << false << 14;
    // The product bytes 0x12 0x34 are not checked, and Read Memory, 0x11 0xEE, follows.
    QTest::newRow("Get ID: any product")
        << AwaitGetId << QList<QByteArray>{hex("7901123479")} << AwaitReadAccepted << hex("11ee")
        << unchanged << true << 0;
    // A NACK in place of the ACK keeps the state and empties the buffer.
    QTest::newRow("Get ID: NACK") << AwaitGetId << QList<QByteArray>{hex("1f01041079")}
                                  << AwaitGetId << none << unchanged << false << 0;
    // Once Read Memory is accepted, the signature address goes out as four bytes followed by their
    // XOR, 0xF7.
    QTest::newRow("Read Memory") << AwaitReadAccepted << QList<QByteArray>{hex("79")}
                                 << AwaitReadAddressAck << hex("1ffff7e0f7") << unchanged << true
                                 << 0;
    QTest::newRow("Read Memory: NACK") << AwaitReadAccepted << QList<QByteArray>{hex("1f")}
                                       << AwaitReadAccepted << none << unchanged << false << 0;
    // Once the address is accepted, the count frame asks for 4 bytes, sent as 3 and its
    // complement.
    QTest::newRow("read address") << AwaitReadAddressAck << QList<QByteArray>{hex("79")}
                                  << AwaitSignature << hex("03fc") << unchanged << true << 0;
    // The signature that comes back is not compared here, and Erase, 0x43 0xBC, follows.
    QTest::newRow("memory read") << AwaitSignature << QList<QByteArray>{hex("7912345678")}
                                 << AwaitEraseAccepted << hex("43bc") << unchanged << true << 0;
    // A 12,564-byte image spans pages 0 to 12 of 1,024 bytes, so the list is 12, then the pages
    // 0..12, then their XOR 0x00; the end of the erase is then awaited in AwaitBlockDone.
    QTest::newRow("Erase: page list of 12,564 bytes")
        << AwaitEraseAccepted << QList<QByteArray>{hex("79")} << AwaitBlockDone
        << hex("0c000102030405060708090a0b0c00")
        << std::optional<UpdateStage>(UpdateStage{UpdateStage::Erasing}) << true << 0;
    QTest::newRow("Erase: NACK") << AwaitEraseAccepted << QList<QByteArray>{hex("1f")}
                                 << AwaitEraseAccepted << none << unchanged << false << 0;
    // The ACK that ends the erase brings Write Memory, 0x31 0xCE.
    QTest::newRow("erased: Write Memory")
        << AwaitBlockDone << QList<QByteArray>{hex("79")} << AwaitWriteAccepted << hex("31ce")
        << unchanged << true << 0;
    QTest::newRow("erase NACKed") << AwaitBlockDone << QList<QByteArray>{hex("1f")}
                                  << AwaitBlockDone << none << unchanged << false << 0;
    // The flash start address goes out with its XOR 0x08, and this step leaves the idle counter as
    // it was.
    QTest::newRow("write address")
        << AwaitWriteAccepted << QList<QByteArray>{hex("79")} << AwaitWriteAddressAck
        << hex("0800000008") << unchanged << false << 0;
    // The first of 50 blocks goes out, so the stage reports 2%, and again the idle counter stays
    // as it was.
    QTest::newRow("first block") << AwaitWriteAddressAck << QList<QByteArray>{hex("79")}
                                 << AwaitBlockDone << firstBlock
                                 << std::optional<UpdateStage>(UpdateStage::writing(2)) << false
                                 << 0;
}

// Each piece is fed and then followed by one tick, and only the last piece may complete the
// answer.
void TestBootExchange::exchangeStep() {
    QFETCH(State, from);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(State, to);
    QFETCH(QByteArray, sent);
    QFETCH(std::optional<UpdateStage>, stage);
    QFETCH(bool, resetsIdle);
    QFETCH(int, leftover);

    Rig rig;
    rig.advanceTo(from);
    QCOMPARE(rig.upd.bootState(), from);
    rig.upd.onWatchdog(); // one idle second, so that a reset shows
    const int idleBefore = rig.upd.idleTicks();
    QVERIFY(idleBefore > 0);
    const std::optional<UpdateStage> stageBefore = rig.upd.stage();
    // Writes made before the step are skipped, so the comparison sees only the bytes of this step.
    const std::size_t mark = rig.line->writes.size();

    for (int i = 0; i < pieces.size(); ++i) {
        rig.line->feed(toBytes(pieces[i]));
        rig.tick();
        if (i + 1 < pieces.size()) { // an incomplete answer is left where it is
            QCOMPARE(rig.upd.bootState(), from);
            QCOMPARE(rig.writtenSince(mark), QByteArray());
            // The count equals the size of the current piece, which in the two-piece rows is the
            // first piece.
            QCOMPARE(int(rig.drv.ReceiveCount), pieces[i].size());
        }
    }
    QCOMPARE(rig.upd.bootState(), to);
    QCOMPARE(rig.writtenSince(mark).toHex(), sent.toHex());
    // A row with no stage expects the stage saved before the step.
    QCOMPARE(rig.upd.stage(), stage ? stage : stageBefore);
    QCOMPARE(int(rig.upd.idleTicks()), resetsIdle ? 0 : idleBefore);
    QCOMPARE(int(rig.drv.ReceiveCount), leftover);
    // The stepping timer is still running after every single step in these rows.
    QVERIFY(rig.upd.exchangeStepping());
}

// Each row gives the image size, the last page in the erase list (pages of 1,024 bytes), the count
// of 256-byte blocks, and the last block's length byte and address. For 12,564 bytes: (12,564 − 1)
// / 1,024 = 12, and 49 × 256 = 12,544 leaves 20 bytes, so 50 blocks, length byte 0x13, at
// 0x08000000 + 49 × 256 = 0x08003100.
void TestBootExchange::wholeImage_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("lastPage");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("lastLengthByte");
    QTest::addColumn<quint32>("lastAddress");
    // The first percents fit 256 × 100 / size, truncated and capped at 100: 25,600 / 1,025 gives
    // 24, 25,600 / 12,564 gives 2, and 100 bytes give 100.
    QTest::addColumn<int>("firstPercent");
    QTest::addColumn<quint32>("flash"); // the bootloader's flash: it refuses pages past it

    const quint32 module = sim::kFlashSize;
    QTest::newRow("12,564 bytes, as the module's images")
        << 12564 << 12 << 50 << 0x13 << quint32(0x08003100) << 2 << module;
    QTest::newRow("2,048 bytes: the two pages it fills, no more")
        << 2048 << 1 << 8 << 0xFF << quint32(0x08000700) << 12 << module;
    // The bootloader writes words: a last block of 1 byte goes out as 4, filled with 0xFF.
    QTest::newRow("2,049 bytes: one byte into the third page")
        << 2049 << 2 << 9 << 0x03 << quint32(0x08000800) << 12 << module;
    // Four full blocks and one byte, which is padded to 4, hence the length byte 0x03.
    QTest::newRow("1,025 bytes: a last block of 1 byte")
        << 1025 << 1 << 5 << 0x03 << quint32(0x08000400) << 24 << module;
    // 255 bytes pad to 256, so the last length byte is 0xFF, as for a full block.
    QTest::newRow("65,535 bytes: a last block of 255 bytes")
        << 65535 << 63 << 256 << 0xFF << quint32(0x0800FF00) << 0 << module;
    QTest::newRow("100 bytes: one short block")
        << 100 << 0 << 1 << 0x63 << quint32(0x08000000) << 100 << module;
    QTest::newRow("65,536 bytes: the whole flash")
        << 65536 << 63 << 256 << 0xFF << quint32(0x0800FF00) << 0 << module;
    // 255 pages of 1,024 bytes make 1,020 blocks, the last at 0x08000000 + 1,019 × 256 =
    // 0x0803FB00, so this row gives the model kMaxFlashSize.
    QTest::newRow("261,120 bytes: the longest erase list")
        << 261120 << 254 << 1020 << 0xFF << quint32(0x0803FB00) << 0 << quint32(sim::kMaxFlashSize);
}

// Runs one whole update without stepping control, then inspects what the recording model received
// and what the rig logged.
void TestBootExchange::wholeImage() {
    QFETCH(int, size);
    QFETCH(int, lastPage);
    QFETCH(int, blocks);
    QFETCH(int, lastLengthByte);
    QFETCH(quint32, lastAddress);
    QFETCH(int, firstPercent);
    QFETCH(quint32, flash);

    Rig rig;
    rig.image = patternImage(size);
    rig.attachModel(flash);
    rig.upd.start();
    // runUntil keeps the rig going until a finished signal has been recorded, and a false result
    // fails the test.
    QVERIFY(rig.runUntil([&] { return !rig.finished.empty(); }));
    const test::BootRecorder& m = *rig.model;
    QVERIFY(!m.badChecksum);

    // The page list: N, pages 0..N, their XOR.
    QCOMPARE(int(m.eraseList.size()), lastPage + 3);
    QCOMPARE(int(m.eraseList[0]), lastPage);
    for (int p = 0; p <= lastPage; ++p)
        QCOMPARE(int(m.eraseList[std::size_t(p) + 1]), p);

    QCOMPARE(int(m.blocks.size()), blocks);
    for (int i = 0; i < blocks; ++i)
        QCOMPARE(m.blocks[std::size_t(i)].address, quint32(0x08000000 + 256 * i));
    // Every length byte plus one is a multiple of kWriteAlignment, so no block ends partway
    // through a word.
    for (const auto& b : m.blocks)
        QCOMPARE((b.lengthByte + 1) % kWriteAlignment, 0);
    QCOMPARE(int(m.blocks.back().lengthByte), lastLengthByte);
    QCOMPARE(m.blocks.back().address, lastAddress);
    // The image, its last block filled up to whole words with erased bytes.
    const int padded = (size + 3) / 4 * 4;
    QCOMPARE(concatBlocks(m), rig.image + QByteArray(padded - size, char(0xFF)));
    // Flash holds the image, and the rest of the erased pages stays erased.
    QCOMPARE(toQ(m.flash()).left(size), rig.image);
    // This is the end of the last erased page: for 12,564 bytes it is 13 × 1,024 = 13,312, so
    // bytes 12,564 to 13,311 must read 0xFF.
    const int erasedEnd = (lastPage + 1) * 1024;
    QCOMPARE(toQ(m.flash()).mid(size, erasedEnd - size), QByteArray(erasedEnd - size, char(0xFF)));

    // There is one Writing stage per block, and the last one reaches 100.
    std::vector<int> percents;
    for (const UpdateStage& s : rig.stages)
        if (s.kind == UpdateStage::Writing)
            percents.push_back(s.percent);
    QCOMPARE(int(percents.size()), blocks);
    QCOMPARE(percents.front(), firstPercent);
    QCOMPARE(percents.back(), 100);

    // The end: bar at 0, done, timers stopped, controller released, port closed.
    QCOMPARE(rig.finished, std::vector<bool>{true});
    QCOMPARE(rig.upd.stage(), UpdateStage{UpdateStage::Done});
    QCOMPARE(rig.upd.progressPosition(), 0);
    QCOMPARE(rig.upd.bootState(), AwaitSyncAck);
    QVERIFY(!rig.upd.exchangeStepping());
    QVERIFY(!rig.upd.watchdogActive());
    QVERIFY(!rig.drv.IsPortOpen());
    const QStringList log = rig.callLog();
    // These are the port sequences at both ends: the closing four calls and the opening seven,
    // which end with the sync byte 0x7F.
    QCOMPARE(log.mid(log.size() - 4), (QStringList{"dtr 1", "sleep 300", "rts 0", "close"}));
    QCOMPARE(log.mid(0, 7), (QStringList{"open /dev/fake0", "dtr 1", "rts 1", "sleep 500", "dtr 0",
                                         "sleep 500", "write 7f"}));
    // 115200 8E1 on the line.
    const auto& cfg =
        std::find_if(rig.line->calls.rbegin(), rig.line->calls.rend(), [](const FakeLine::Call& c) {
            return c.what == "configure";
        })->settings;
    QCOMPARE(cfg.baudRate, 115200u);
    QCOMPARE(int(cfg.byteSize), 8);
    // In these settings, 8E1 reads as byte size 8, parity 2 and stopBits 0.
    QCOMPARE(int(cfg.parity), 2);
    QCOMPARE(int(cfg.stopBits), 0);
}

// The provider is asked for rig.imageIndex. Switching the index while the exchange waits for Erase
// to be accepted still gets the second image written, so the image is not fixed when the update
// starts.
void TestBootExchange::imageTakenAtEraseFromSelector() {
    Rig rig;
    rig.upd.setImageProvider(embeddedFirmwareImage);
    rig.attachModel();
    rig.imageIndex = 0;
    rig.upd.start();
    QVERIFY(rig.runUntil([&] { return rig.upd.bootState() == AwaitEraseAccepted; }));
    rig.imageIndex = 1; // "CAN:250K" chosen while the exchange was identifying
    QVERIFY(rig.runUntil([&] { return !rig.finished.empty(); }));
    const auto image2 = embeddedFirmwareImage(1);
    QVERIFY(image2);
    QCOMPARE(rig.upd.loadedImage(), *image2);
    QCOMPARE(concatBlocks(*rig.model), *image2);
    // The two embedded images must differ, or the comparisons above would prove nothing.
    QVERIFY(concatBlocks(*rig.model) != *embeddedFirmwareImage(0));
}

QTEST_GUILESS_MAIN(TestBootExchange)
#include "tst_bootexchange.moc"
