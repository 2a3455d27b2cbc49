// The three write dialogs offscreen: the value box rules, the write sequence around the
// main window's poll, when each dialog closes, and the layouts.

#include "dialogs/MonON_OFF.h"
#include "dialogs/MonitorD.h"
#include "dialogs/MonitorDW.h"
#include "dialogs/dialoghost.h"
#include "dialogs/messagebox.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>
#include <set>

using namespace k3vm5td;

namespace {

// Records what the dialog asks of the main window; writes to the registers in `failing`
// are not confirmed.
class FakeHost final : public DialogHost {
public:
    // isConnected() returns this; notConnected clears it to check that the dialogs refuse before
    // pausing the poll.
    bool connected = true;
    // Registers whose write returns false; writeSequence fills this from its data column.
    std::set<std::int32_t> failing;
    // Every host call in order, as text: "stop", "start", "sleep N" and "write REG VALUE",
    // compared whole against the expected lists.
    QStringList calls;

    bool isConnected() const override { return connected; }
    void stopPoll() override { calls << "stop"; }
    void startPoll() override { calls << "start"; }
    // The call is logged before the result is decided, so a write that is not confirmed still
    // shows up in calls.
    bool WriteRegister(std::int32_t reg, std::uint16_t value) override {
        calls << QStringLiteral("write %1 %2").arg(reg).arg(value);
        return !failing.contains(reg);
    }
    // Logs the pause instead of sleeping, which keeps the tests fast and makes the 50 ms wait
    // visible in calls.
    void pause(std::chrono::milliseconds ms) override {
        calls << QStringLiteral("sleep %1").arg(ms.count());
    }
};

// Message texts the dialogs must show, compared character for character.
const QString kRange16 = QStringLiteral("设定范围: 0-65535 ！");
const QString kRange32 = QStringLiteral("设定范围: 0-2147483647 ！");
const QString kPortNotOpen = QStringLiteral("通信端口未打开 ！");
const QString kWriteFailed = QStringLiteral("通信失败 ！");

// One of the two value dialogs, seen through the members they share.
struct ValueDialog {
    // Owns the dialog; the five widget pointers below point into it and are valid only while it
    // lives.
    std::unique_ptr<QDialog> dialog;
    QLineEdit* Edit1 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn3 = nullptr;
};

// The pointers are read before d is moved into v.dialog, because after the move d is empty.
template <class D> ValueDialog wrap(std::unique_ptr<D> d) {
    ValueDialog v;
    v.Edit1 = d->Edit1;
    v.Edit2 = d->Edit2;
    v.CheckBox1 = d->CheckBox1;
    v.BitBtn1 = d->BitBtn1;
    v.BitBtn3 = d->BitBtn3;
    v.dialog = std::move(d);
    return v;
}

// The calls of one write: the poll paused around the register writes.
QStringList paused(const QStringList& writes) {
    // For example, paused({"write 14 4321"}) gives stop, sleep 50, write 14 4321, start.
    return QStringList{"stop", "sleep 50"} + writes + QStringList{"start"};
}

} // namespace

// One host and one message sink serve every test function; init() resets both before each one.
class TestDialogs : public QObject {
    Q_OBJECT

    FakeHost host;
    RecordingMessageSink messages;

    // wide selects the 32-bit dialog TMonitorDWf; otherwise the 16-bit TMonitorDf.
    ValueDialog make(bool wide) {
        if (wide)
            return wrap(std::make_unique<TMonitorDWf>(host, messages));
        return wrap(std::make_unique<TMonitorDf>(host, messages));
    }

    // What the grid does before showing a value dialog.
    ValueDialog opened(bool wide, const QString& reg, const QString& value) {
        // The register box is filled before the value box, and both are set before show(), which
        // lets the show-time behaviour (ticking, focus, selection) act on the grid's values.
        ValueDialog d = make(wide);
        d.Edit2->setText(reg);
        d.Edit1->setText(value);
        d.dialog->show();
        return d;
    }

    // Every message shown so far must carry the program caption and the Information icon.
    void checkCaptions() {
        for (const auto& m : messages.shown) {
            QCOMPARE(m.caption, QStringLiteral("K3VM_5TD"));
            QCOMPARE(m.icon, MessageIcon::Information);
        }
    }

private slots:
    // Assigning a fresh FakeHost restores connected to true and empties failing and calls without
    // replacing the member object.
    void init() {
        host = FakeHost();
        messages.shown.clear();
    }

    // Each row types into a box that starts at "100" with everything selected, so the typed keys
    // replace it.
    void typingRules_data() {
        QTest::addColumn<bool>("wide");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        // Of "1a-2 +b.3" only the digits 1, 2 and 3 get in, giving "123".
        QTest::newRow("16: only digits get in") << false << "1a-2 +b.3"
                                                << "123"
                                                << "";
        QTest::newRow("16: 65535 stands") << false << "65535"
                                          << "65535"
                                          << "";
        // "7000" is still in range; the fifth digit makes 70000 > 65535, so the box is set to
        // 65535 and the range message is shown.
        QTest::newRow("16: fifth digit makes 70000") << false << "70000"
                                                     << "65535" << kRange16;
        // The 16-bit box holds at most five characters, so the sixth key is dropped without a
        // message.
        QTest::newRow("16: sixth digit dropped") << false << "123456"
                                                 << "12345"
                                                 << "";
        QTest::newRow("32: only digits get in") << true << "-4x2 "
                                                << "42"
                                                << "";
        QTest::newRow("32: 2147483647 stands") << true << "2147483647"
                                               << "2147483647"
                                               << "";
        // 4294967295 exceeds 2147483647, so the box is clamped to 2147483647 with the 32-bit range
        // message.
        QTest::newRow("32: 4294967295") << true << "4294967295"
                                        << "2147483647" << kRange32;
        // The 32-bit box keeps ten typed digits; the eleventh is dropped.
        QTest::newRow("32: eleventh digit dropped") << true << "11111111112"
                                                    << "1111111111"
                                                    << "";
    }
    void typingRules() {
        QFETCH(bool, wide);
        QFETCH(QString, typed);
        QFETCH(QString, text);
        QFETCH(QString, message);
        ValueDialog d = opened(wide, "14", "100");
        d.Edit1->setFocus();
        d.Edit1->selectAll();
        QTest::keyClicks(d.Edit1, typed);
        QCOMPARE(d.Edit1->text(), text);
        QCOMPARE(messages.lastText(), message);
        // One message at most per row, and typing alone never reaches the host.
        QVERIFY(messages.shown.size() <= 1);
        checkCaptions();
        QVERIFY(host.calls.isEmpty());
    }

    void keysThatTypeNothingStillWork() {
        ValueDialog d = opened(false, "14", "123");
        d.Edit1->setFocus();
        // From "123": Home then Delete gives "23"; End then Left puts the cursor between 2 and 3;
        // Backspace then removes 2, leaving "3".
        QTest::keyClick(d.Edit1, Qt::Key_Home);
        QTest::keyClick(d.Edit1, Qt::Key_Delete);
        QTest::keyClick(d.Edit1, Qt::Key_End);
        QTest::keyClick(d.Edit1, Qt::Key_Left);
        QTest::keyClick(d.Edit1, Qt::Key_Backspace);
        QCOMPARE(d.Edit1->text(), QStringLiteral("3"));
        // A control character typed with Ctrl is dropped like any other non-digit.
        QGuiApplication::clipboard()->setText("99");
        // The event carries the control character 0x16 as its text, and the check below shows the
        // clipboard's "99" was not pasted.
        QKeyEvent ctrlV(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, QString(QChar(0x16)));
        QApplication::sendEvent(d.Edit1, &ctrlV);
        QCOMPARE(d.Edit1->text(), QStringLiteral("3"));
    }

    void emptiedBoxBecomesZero_data() {
        QTest::addColumn<bool>("wide");
        QTest::newRow("16-bit") << false;
        QTest::newRow("32-bit") << true;
    }
    void emptiedBoxBecomesZero() {
        QFETCH(bool, wide);
        ValueDialog d = opened(wide, "14", "123");
        d.Edit1->setFocus();
        // end(false) moves the cursor to the end without selecting, so three Backspaces remove all
        // three digits; the emptied box then reads "0" and no message is shown.
        d.Edit1->end(false);
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(d.Edit1, Qt::Key_Backspace);
        QCOMPARE(d.Edit1->text(), QStringLiteral("0"));
        QVERIFY(messages.shown.empty());
    }

    // Pasting goes around the key filter: what cannot be read is reported and stays, and
    // a write asked for then sends nothing and leaves the poll running.
    void pastedText_data() {
        QTest::addColumn<bool>("wide");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("calls");
        // Message for text that cannot be read as an integer; %1 is the text as pasted.
        const QString notNumber = QStringLiteral("“%1”不是有效的整数，请只输入数字 ！");
        QTest::newRow("16: letters") << false << "12a"
                                     << "12a" << notNumber.arg("12a") << QStringList{};
        QTest::newRow("32: inner space") << true << "1 2"
                                         << "1 2" << notNumber.arg("1 2") << QStringList{};
        // A negative number is outside 0-65535 as much as 70000 is; it must not be written
        // as its low 16 bits (65531).
        QTest::newRow("16: negative")
            << false << "-5"
            << "0" << kRange16 << QStringList{"stop", "sleep 50", "write 14 0", "start"};
        // In the 32-bit box "-5" is accepted: 0xFFFFFFFB splits into low word 65531 for register
        // 14 and high word 65535 for register 15.
        QTest::newRow("32: negative is a value")
            << true << "-5"
            << "-5"
            << "" << QStringList{"stop", "sleep 50", "write 14 65531", "write 15 65535", "start"};
        // 99999999999 is clamped to 2147483647, whose low word is 65535 and high word 32767.
        QTest::newRow("32: above the range")
            << true << "99999999999"
            << "2147483647" << kRange32
            << QStringList{"stop", "sleep 50", "write 14 65535", "write 15 32767", "start"};
    }
    void pastedText() {
        QFETCH(bool, wide);
        QFETCH(QString, pasted);
        QFETCH(QString, text);
        QFETCH(QString, message);
        QFETCH(QStringList, calls);
        ValueDialog d = opened(wide, "14", "100");
        d.Edit1->setFocus();
        d.Edit1->selectAll();
        QGuiApplication::clipboard()->setText(pasted);
        // paste() inserts the clipboard text without passing each character through the key
        // filter.
        d.Edit1->paste();
        QCOMPARE(d.Edit1->text(), text);
        QCOMPARE(messages.lastText(), message);
        // Cleared so that the check after Enter sees only messages raised by the write attempt.
        messages.shown.clear();

        QTest::keyClick(d.Edit1, Qt::Key_Return);
        QCOMPARE(host.calls, calls);
        // For unreadable text Enter repeats the same message, writes nothing and leaves the dialog
        // open.
        if (calls.isEmpty()) {
            QCOMPARE(messages.lastText(), message);
            QVERIFY(d.dialog->isVisible());
        }
        checkCaptions();
    }

    void enterWritesEscCloses_data() {
        QTest::addColumn<bool>("wide");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("writes");
        QTest::newRow("16-bit") << false << "4321" << QStringList{"write 14 4321"};
        // 1000000000 = 15258 × 65536 + 51712: the low word goes to the given register (14) and the
        // high word to the next one (15).
        QTest::newRow("32-bit") << true << "1000000000"
                                << QStringList{"write 14 51712", "write 15 15258"};
    }
    void enterWritesEscCloses() {
        QFETCH(bool, wide);
        QFETCH(QString, value);
        QFETCH(QStringList, writes);
        ValueDialog d = opened(wide, "14", value);

        // Away from the value box neither key does anything: no default, no cancel button.
        d.CheckBox1->setFocus();
        // With the check box focused, Return and Escape leave the dialog open and reach no host
        // call.
        QTest::keyClick(d.CheckBox1, Qt::Key_Return);
        QTest::keyClick(d.CheckBox1, Qt::Key_Escape);
        QVERIFY(d.dialog->isVisible());
        QVERIFY(host.calls.isEmpty());

        d.Edit1->setFocus();
        QTest::keyClick(d.Edit1, Qt::Key_Return);
        // Enter in the value box runs the whole paused write and, with the box ticked, closes the
        // dialog; the value box keeps its text.
        QCOMPARE(host.calls, paused(writes));
        QVERIFY(!d.dialog->isVisible());
        QCOMPARE(d.Edit1->text(), value);

        host.calls.clear();
        d.dialog->show();
        d.Edit1->setFocus();
        // Escape in the value box closes the dialog without any host call or message.
        QTest::keyClick(d.Edit1, Qt::Key_Escape);
        QVERIFY(!d.dialog->isVisible());
        QVERIFY(host.calls.isEmpty());
        QVERIFY(messages.shown.empty());
    }

    // The grid's text goes in unchanged (a negative 32-bit value may be eleven characters)
    // and comes back out as the words it was made from.
    void writeSequence_data() {
        QTest::addColumn<bool>("wide");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QList<int>>("failing");
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<QString>("message");
        QTest::newRow("16: confirmed")
            << false << "65535" << QList<int>{} << QStringList{"write 14 65535"} << "";
        QTest::newRow("16: not confirmed")
            << false << "7" << QList<int>{14} << QStringList{"write 14 7"} << kWriteFailed;
        QTest::newRow("32: both halves") << true << "1000000000" << QList<int>{}
                                         << QStringList{"write 14 51712", "write 15 15258"} << "";
        // When register 14 is not confirmed the high half is never sent, and the failure message
        // is shown.
        QTest::newRow("32: first half not confirmed")
            << true << "1000000000" << QList<int>{14} << QStringList{"write 14 51712"}
            << kWriteFailed;
        // Both halves are sent; only the second is refused, and the failure message still appears.
        QTest::newRow("32: second half not confirmed")
            << true << "1000000000" << QList<int>{15}
            << QStringList{"write 14 51712", "write 15 15258"} << kWriteFailed;
        QTest::newRow("32: -1") << true << "-1" << QList<int>{}
                                << QStringList{"write 14 65535", "write 15 65535"} << "";
        // -1294967296 is 3000000000 read as unsigned: 45776 × 65536 + 24064, so the words written
        // are 24064 and 45776.
        QTest::newRow("32: 3000000000 shown negative")
            << true << "-1294967296" << QList<int>{}
            << QStringList{"write 14 24064", "write 15 45776"} << "";
        // -2147483648 is 0x80000000 as unsigned: low word 0, high word 32768.
        QTest::newRow("32: 2147483648 shown negative")
            << true << "-2147483648" << QList<int>{} << QStringList{"write 14 0", "write 15 32768"}
            << "";
    }
    void writeSequence() {
        QFETCH(bool, wide);
        QFETCH(QString, value);
        QFETCH(QList<int>, failing);
        QFETCH(QStringList, writes);
        QFETCH(QString, message);
        // The data column uses QList<int>; FakeHost keeps a std::set, so the list is copied
        // across.
        host.failing = std::set<std::int32_t>(failing.begin(), failing.end());
        ValueDialog d = opened(wide, "14", value);
        // The grid's text, even eleven characters long, is shown unchanged and raises no range
        // message.
        QCOMPARE(d.Edit1->text(), value);
        QVERIFY(messages.shown.empty());

        // BitBtn1 is the write button; the click runs the same sequence as Enter in the value box.
        QTest::mouseClick(d.BitBtn1, Qt::LeftButton);
        QCOMPARE(host.calls, paused(writes));
        QCOMPARE(messages.lastText(), message);
        QVERIFY(messages.shown.size() <= 1);
        checkCaptions();
        QVERIFY(!d.dialog->isVisible()); // closes after any attempt while ticked
    }

    void notConnected_data() {
        QTest::addColumn<int>("kind"); // 16, 32, or 1 for the ON/OFF dialog
        QTest::newRow("16-bit") << 16;
        QTest::newRow("32-bit") << 32;
        QTest::newRow("ON/OFF") << 1;
    }
    void notConnected() {
        QFETCH(int, kind);
        host.connected = false;
        std::unique_ptr<QDialog> keep;
        if (kind == 1) {
            auto d = std::make_unique<TMonON_OFFf>(host, messages);
            // Tag is the register the ON/OFF dialog writes, as onOff shows with 76.
            d->Tag = 6;
            d->show();
            QTest::mouseClick(d->BitBtn1, Qt::LeftButton);
            keep = std::move(d);
        } else {
            ValueDialog d = opened(kind == 32, "14", "5");
            QTest::mouseClick(d.BitBtn1, Qt::LeftButton);
            keep = std::move(d.dialog);
        }
        // Exactly one message, the port-not-open text, and no host call at all, so the poll is
        // never stopped.
        QCOMPARE(messages.shown.size(), std::size_t(1));
        QCOMPARE(messages.lastText(), kPortNotOpen);
        checkCaptions();
        QVERIFY(host.calls.isEmpty()); // the poll was not paused
        QVERIFY(keep->isVisible());
    }

    // Unticked, a confirmed write leaves the dialog open without a word. Showing the
    // 16-bit dialog ticks the box again and puts the keyboard into the value box; the
    // 32-bit dialog keeps the box as the user left it.
    void checkBox1_data() {
        QTest::addColumn<bool>("wide");
        QTest::newRow("16-bit") << false;
        QTest::newRow("32-bit") << true;
    }
    void checkBox1() {
        QFETCH(bool, wide);
        ValueDialog d = opened(wide, "14", "5");
        // The box comes up ticked, and the 16-bit dialog also focuses the value box with its text
        // selected.
        QVERIFY(d.CheckBox1->isChecked());
        if (!wide) {
            QCOMPARE(d.dialog->focusWidget(), d.Edit1);
            QCOMPARE(d.Edit1->selectedText(), QStringLiteral("5"));
        }
        QTest::mouseClick(d.CheckBox1, Qt::LeftButton);
        QVERIFY(!d.CheckBox1->isChecked());

        QTest::mouseClick(d.BitBtn1, Qt::LeftButton);
        // A 32-bit write logs stop, sleep, two writes and start (five calls); a 16-bit write has
        // one write (four calls).
        QCOMPARE(host.calls.size(), wide ? 5 : 4);
        QVERIFY(d.dialog->isVisible());
        QVERIFY(messages.shown.empty());

        // With register 14 refused, the unticked dialog shows the failure message but stays open.
        host.failing = {14};
        QTest::mouseClick(d.BitBtn1, Qt::LeftButton);
        QCOMPARE(messages.lastText(), kWriteFailed);
        QVERIFY(d.dialog->isVisible());

        // BitBtn3 is the close button.
        QTest::mouseClick(d.BitBtn3, Qt::LeftButton);
        QVERIFY(!d.dialog->isVisible());
        // Focus is moved away before showing again, so the check below proves that show() puts it
        // back into the value box.
        d.CheckBox1->setFocus();
        d.dialog->show();
        // Only the 16-bit dialog ticks the box again on show; the 32-bit one keeps it unticked.
        QCOMPARE(d.CheckBox1->isChecked(), !wide);
        if (!wide)
            QCOMPARE(d.dialog->focusWidget(), d.Edit1);
    }

    void onOff_data() {
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("fails");
        QTest::newRow("ON") << true << false;
        QTest::newRow("OFF") << false << false;
        QTest::newRow("ON not confirmed") << true << true;
    }
    void onOff() {
        QFETCH(bool, on);
        QFETCH(bool, fails);
        if (fails)
            host.failing = {76};
        TMonON_OFFf d(host, messages);
        // The title reads "0" until the caller sets it, as the test does next with "D76".
        QCOMPARE(d.windowTitle(), QStringLiteral("0"));
        d.setWindowTitle("D76");
        d.Tag = 76;
        d.show();
        // BitBtn1 (ON) writes 1 and BitBtn2 (OFF) writes 0 to the register held in Tag.
        QTest::mouseClick(on ? d.BitBtn1 : d.BitBtn2, Qt::LeftButton);
        QCOMPARE(host.calls, (QStringList{"stop", "sleep 50",
                                          QStringLiteral("write 76 %1").arg(on ? 1 : 0), "start"}));
        QCOMPARE(messages.lastText(), fails ? kWriteFailed : QString());
        checkCaptions();
        // The ON/OFF dialog closes after the attempt, whether or not the write was confirmed.
        QVERIFY(!d.isVisible());
    }

    void onOffKeys() {
        TMonON_OFFf d(host, messages);
        d.Tag = 6;
        d.show();
        // Escape does not close the ON/OFF dialog.
        QTest::keyClick(&d, Qt::Key_Escape);
        QVERIFY(d.isVisible());
        d.BitBtn2->setFocus();
        // The focused OFF button takes Return and writes 0 to register 6 inside the paused
        // sequence.
        QTest::keyClick(d.BitBtn2, Qt::Key_Return); // a focused button takes Enter
        QCOMPARE(host.calls, (QStringList{"stop", "sleep 50", "write 6 0", "start"}));
        QVERIFY(!d.isVisible());
    }

    void valueDialogLayout_data() {
        QTest::addColumn<bool>("wide");
        QTest::newRow("16-bit") << false;
        QTest::newRow("32-bit") << true;
    }
    void valueDialogLayout() {
        QFETCH(bool, wide);
        ValueDialog v = make(wide);
        QDialog& d = *v.dialog;
        // The 32-bit dialog has wider boxes and its buttons sit further right; the other
        // coordinates are shared.
        const int editW = wide ? 111 : 68;
        const int btnX = wide ? 202 : 162;
        QCOMPARE(d.windowTitle(),
                 wide ? QStringLiteral("MonitorDWf") : QStringLiteral(" 写寄存器 "));
        QCOMPARE(d.size(), QSize(wide ? 304 : 265, 130));
        // Equal minimum and maximum sizes mean the dialog cannot be resized.
        QCOMPARE(d.minimumSize(), d.maximumSize());
        // Only the 16-bit dialog stays on top of other windows.
        QCOMPARE(d.windowFlags().testFlag(Qt::WindowStaysOnTopHint), !wide);
        QVERIFY(!d.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        // The value box's parent is the frame around all the controls; only its width differs
        // between the two dialogs.
        QCOMPARE(v.Edit1->parentWidget()->geometry(), QRect(4, 5, wide ? 296 : 257, 121));
        QCOMPARE(v.CheckBox1->geometry(), QRect(10, 21, 161, 25));
        QCOMPARE(v.Edit2->geometry(), QRect(85, 52, editW, 27));
        QCOMPARE(v.Edit1->geometry(), QRect(85, 85, editW, 27));
        QCOMPARE(v.BitBtn1->geometry(), QRect(btnX, 51, 85, 28));
        QCOMPARE(v.BitBtn3->geometry(), QRect(btnX, 84, 85, 28));
        QCOMPARE(v.BitBtn1->text(), QStringLiteral("写入(&W)"));
        QCOMPARE(v.BitBtn3->text(), QStringLiteral("关闭(&C)"));
        // Neither button is an auto-default, so Enter is handled by the value box alone, matching
        // enterWritesEscCloses.
        QVERIFY(!v.BitBtn1->autoDefault() && !v.BitBtn3->autoDefault());
        // Values each dialog shows before the grid fills it in.
        QCOMPARE(v.Edit1->text(), wide ? QStringLiteral("1000000000") : QStringLiteral("100"));
        QCOMPARE(v.Edit2->text(), QStringLiteral("10000"));
        QVERIFY(!v.Edit2->isEnabled());
        QCOMPARE(v.Edit1->font().family(), QStringLiteral("宋体"));
        QCOMPARE(v.Edit1->font().pixelSize(), 19);
        QCOMPARE(v.BitBtn1->font().pixelSize(), 16);
        QCOMPARE(d.font().pixelSize(), 11);
        // The frame's title text is red, while the dialog's label is blue.
        QCOMPARE(v.Edit1->parentWidget()->palette().color(QPalette::WindowText), QColor(Qt::red));
        const auto* label = d.findChild<QLabel*>();
        QVERIFY(label);
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::blue));
        // Tab order (Edit2 is in it, though disabled it takes no focus).
        QList<QWidget*> order;
        // Walks the focus chain from BitBtn1 and keeps the first five widgets whose policy
        // includes tab focus.
        for (QWidget* w = v.BitBtn1; order.size() < 5; w = w->nextInFocusChain()) {
            if (w->focusPolicy() & Qt::TabFocus)
                order << w;
        }
        QCOMPARE(order, (QList<QWidget*>{v.BitBtn1, v.Edit2, v.Edit1, v.BitBtn3, v.CheckBox1}));
    }

    void onOffLayout() {
        TMonON_OFFf d(host, messages);
        // The ON/OFF dialog is fixed at 172 × 88 with two 80 × 80 buttons side by side.
        QCOMPARE(d.size(), QSize(172, 88));
        QCOMPARE(d.minimumSize(), d.maximumSize());
        QCOMPARE(d.BitBtn1->geometry(), QRect(3, 3, 80, 80));
        QCOMPARE(d.BitBtn2->geometry(), QRect(88, 3, 80, 80));
        QCOMPARE(d.BitBtn1->text(), QStringLiteral("ON"));
        QCOMPARE(d.BitBtn2->text(), QStringLiteral("OFF"));
        QCOMPARE(d.BitBtn1->font().pixelSize(), 29);
        QVERIFY(d.BitBtn1->font().bold() && d.BitBtn2->font().bold());
        QCOMPARE(d.BitBtn1->palette().color(QPalette::ButtonText), QColor(Qt::red));
    }
};

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
