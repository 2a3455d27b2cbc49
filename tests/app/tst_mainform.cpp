// The main window offscreen, without a line: its layout, start state, clock, stored
// settings, sampling-interval box and the grid's selection, paint and double-click.

#include "app/Main.h"
#include "app/Program.h"
#include "app/StringGrid.h"
#include "app/clocktext.h"
#include "app/controls.h"
#include "app/fonts.h"
#include "app/gridcells.h"
#include "app/options.h"
#include "dialogs/MonON_OFF.h"
#include "dialogs/MonitorD.h"
#include "dialogs/MonitorDW.h"
#include "dialogs/messagebox.h"
#include "firmware/Firmware.h"
#include "memorystore.h"
#include "modal.h"
#include "serial/portmap.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include <algorithm>

using namespace k3vm5td;

namespace {

// Each test builds its own Fixture, so no window, store or message survives into the next test.
// The members are destroyed in reverse order of declaration, so `program` goes first while the
// sink and store it was built over still exist. `form` does not own the window: it points into
// `program->MainForm` and is valid only while `program` lives.
struct Fixture {
    RecordingMessageSink messages;
    MemoryStore store;
    std::unique_ptr<Program> program;
    TMainForm* form = nullptr;

    // Builds the program without showing anything, so tests that call only this see the state
    // before the window is shown.
    void create() {
        program = std::make_unique<Program>(messages, store);
        form = program->MainForm.get();
    }
    // Shows the window and waits until it is exposed, so clicks and grabs land on a painted grid.
    // A failed QVERIFY here returns only from this helper, so the calling test still runs on.
    void createAndShow() {
        create();
        program->showMainForm();
        QVERIFY(QTest::qWaitForWindowExposed(form));
    }
    // Returns the centre of a cell in the grid's own coordinates, which is where the QTest mouse
    // events on `StringGrid1` expect their position.
    QPoint cellCentre(int col, int row) const {
        return form->StringGrid1->cellRect(col, row).center();
    }
};

} // namespace

class TestMainForm : public QObject {
    Q_OBJECT
private slots:
    // Runs once before all slots. With quitting on the last closed window turned off, `m.close()`
    // in `settings` does not end the application. The font substitutions are what `layout` checks
    // with the glyph test.
    void initTestCase() {
        QApplication::setQuitOnLastWindowClosed(false);
        installFontSubstitutions();
    }

    // One row per control, each with its expected geometry. A rect of width and height 0 marks a
    // label: for these only the top-left corner is compared and the size is not checked.
    void layout_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("RzBackground1") << "RzBackground1" << QRect(0, 0, 858, 326);
        QTest::newRow("Bevel2") << "Bevel2" << QRect(0, 326, 858, 26);
        QTest::newRow("StringGrid1") << "StringGrid1" << QRect(2, 2, 855, 247);
        QTest::newRow("GroupBox1") << "GroupBox1" << QRect(2, 251, 855, 75);
        QTest::newRow("RzBackground2") << "RzBackground2" << QRect(2, 26, 851, 47);
        QTest::newRow("ComboBox1") << "ComboBox1" << QRect(74, 33, 68, 24);
        QTest::newRow("Shape1") << "Shape1" << QRect(149, 35, 20, 20);
        QTest::newRow("SpinEdit1") << "SpinEdit1" << QRect(291, 32, 68, 26);
        QTest::newRow("Edit4") << "Edit4" << QRect(445, 33, 68, 24);
        QTest::newRow("SpeedButton1") << "SpeedButton1" << QRect(537, 28, 136, 36);
        QTest::newRow("BitBtn1") << "BitBtn1" << QRect(704, 28, 136, 36);
        // Labels: their top-left corner.
        QTest::newRow("TimerStr") << "TimerStr" << QRect(6, 330, 0, 0);
        QTest::newRow("Label1") << "Label1" << QRect(7, 37, 0, 0);
        QTest::newRow("Label5") << "Label5" << QRect(154, 37, 0, 0);
        QTest::newRow("Label7") << "Label7" << QRect(191, 37, 0, 0);
        QTest::newRow("Label6") << "Label6" << QRect(378, 37, 0, 0);
    }
    // Every row creates and shows a fresh window, so the geometries never depend on an earlier
    // row.
    void layout() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        Fixture f;
        f.createAndShow();
        TMainForm& m = *f.form;
        // The C-style casts bring the members of other declared types to `QWidget*`, so one map
        // can look up any control by its row name.
        const std::map<QString, QWidget*> controls = {
            {"RzBackground1", (QWidget*)m.RzBackground1},
            {"Bevel2", (QWidget*)m.Bevel2},
            {"TimerStr", m.TimerStr},
            {"StringGrid1", (QWidget*)m.StringGrid1},
            {"GroupBox1", (QWidget*)m.GroupBox1},
            {"RzBackground2", (QWidget*)m.RzBackground2},
            {"Label1", m.Label1},
            {"ComboBox1", m.ComboBox1},
            {"Shape1", (QWidget*)m.Shape1},
            {"Label5", m.Label5},
            {"Label7", m.Label7},
            {"SpinEdit1", (QWidget*)m.SpinEdit1},
            {"Label6", m.Label6},
            {"Edit4", m.Edit4},
            {"SpeedButton1", m.SpeedButton1},
            {"BitBtn1", m.BitBtn1},
        };
        // `at` throws for a name that is not in the map, so a misspelt row fails loudly and is not
        // skipped.
        QWidget* w = controls.at(name);
        // `QRect(6, 330, 0, 0).isEmpty()` is true, so label rows take the position branch.
        if (geometry.isEmpty())
            QCOMPARE(w->pos(), geometry.topLeft());
        else
            QCOMPARE(w->geometry(), geometry);

        // The window itself, once.
        if (name == QLatin1String("RzBackground1")) {
            // The window's height is the background plus the bevel below it: 326 + 26 = 352. Equal
            // minimum and maximum sizes, together with the missing maximize hint, make the window
            // fixed.
            QCOMPARE(m.size(), QSize(858, 352));
            QCOMPARE(m.minimumSize(), m.maximumSize());
            QVERIFY(!(m.windowFlags() & Qt::WindowMaximizeButtonHint));
            QCOMPARE(m.windowTitle(), QStringLiteral("K3VM-5TD测试程序 V1.50"));
            QCOMPARE(m.font().pixelSize(), 16);
            // The substitution gives the Chinese face a font that has its glyphs.
            QVERIFY(QFontMetrics(m.font()).inFont(QChar(0x8FDE))); // 连
            // The last cell's bottom-right corner, (851, 243), lies inside the 855 × 247 grid.
            QCOMPARE(m.StringGrid1->columnWidth(0), 82);
            QCOMPARE(m.StringGrid1->cellRect(8, 8).bottomRight(), QPoint(851, 243));
        }
    }

    // Uses `create()` without showing, so every check up to `showMainForm` sees the state as the
    // window is constructed.
    void startState() {
        Fixture f;
        f.create();
        TMainForm& m = *f.form;
        // "12:00" stays in place until the clock's first tick, which only comes after showing.
        QCOMPARE(m.TimerStr->text(), QStringLiteral("12:00"));
        // The current cell (column 1, row 3) and register 2 agree with the mapping 10 × (col − 1)
        // + offset, where row 3 has offset 2: 10 × 0 + 2 = 2.
        QCOMPARE(f.program->state.SelectedRegister, 2);
        QCOMPARE(m.StringGrid1->col(), 1);
        QCOMPARE(m.StringGrid1->row(), 3);
        QCOMPARE(m.ComboBox1->currentText(), QStringLiteral("COM1"));
        QCOMPARE(m.SpinEdit1->text(), QStringLiteral("50"));
        QCOMPARE(m.Edit4->text(), QStringLiteral("0"));
        QVERIFY(m.Edit4->isReadOnly());
        QCOMPARE(m.Label5->text(), QStringLiteral("1"));
        QCOMPARE(m.GroupBox1->caption(), QStringLiteral("通信参数"));
        // The lamp starts in the light blue that `fromBgr(0xFFBB84)` gives in the grid tests.
        QCOMPARE(m.Shape1->brushColor(), QColor(0x84, 0xBB, 0xFF));
        QCOMPARE(m.SpeedButton1->text(), QStringLiteral("开始连接"));
        QVERIFY(!m.SpeedButton1->isChecked());
        // Before any connection the sampling timer is not running.
        QVERIFY(!m.timer1Ticking());
        QCOMPARE(m.Label1->toolTip(), QStringLiteral("获取可用的端口号"));
        QCOMPARE(m.SpinEdit1->toolTip(), QStringLiteral("单位:ms"));
        // The other four windows exist, hidden, over the main window.
        QVERIFY(f.program->MonitorDf && f.program->FirmwareFrm && f.program->MonitorDWf &&
                f.program->MonON_OFFf);
        // The helper windows exist from construction on and are children of the main form, but
        // stay hidden.
        QVERIFY(!f.program->FirmwareFrm->isVisible());
        QCOMPARE(f.program->MonitorDf->parentWidget(), f.form);

        // The clock replaces "12:00" with the date and time at its first tick.
        f.program->showMainForm();
        // Polls for up to 5 s until the clock has replaced the text. Clock text joins date and
        // time with two spaces, which is what `contains("  ")` checks.
        QTRY_VERIFY_WITH_TIMEOUT(m.TimerStr->text() != QStringLiteral("12:00"), 5000);
        QVERIFY(m.TimerStr->text().contains(QStringLiteral("  ")));
    }

    // Each row formats one fixed moment with a locale's own short date and time formats. The
    // expected strings differ in day/month order, year width and 12- or 24-hour time.
    void clockText_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("text");
        QTest::newRow("en_US") << "en_US"
                               << "1/2/24  3:04:05 PM";
        QTest::newRow("de_DE") << "de_DE"
                               << "02.01.24  15:04:05";
        QTest::newRow("en_GB") << "en_GB"
                               << "02/01/2024  15:04:05";
    }
    // The time and locale are passed in, so the result depends neither on the system locale nor on
    // the current clock.
    void clockText() {
        QFETCH(QString, locale);
        const QDateTime t(QDate(2024, 1, 2), QTime(15, 4, 5));
        const QString text = k3vm5td::clockText(t, QLocale(locale));
        QTEST(text, "text");
    }

    // The program's own option; everything else on the command line is the toolkit's.
    void programOptions_data() {
        // `args` holds the arguments without the program name, so a bare word such as "file.txt"
        // is reported as unexpected.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("trace");
        QTest::addColumn<QString>("error");
        QTest::newRow("none") << QStringList{} << ""
                              << "";
        QTest::newRow("separate") << QStringList{"--trace", "t.txt"} << "t.txt"
                                  << "";
        QTest::newRow("joined") << QStringList{"--trace=a b.txt"} << "a b.txt"
                                << "";
        // `-platform` takes the next word as its value. `--trace` takes the following "-x" as its
        // file even though it starts with a dash.
        QTest::newRow("among toolkit options")
            << QStringList{"-platform", "offscreen", "--trace", "-x"} << "-x"
            << "";
        QTest::newRow("no file") << QStringList{"--trace"} << ""
                                 << "--trace needs a FILE";
        QTest::newRow("empty file") << QStringList{"--trace="} << ""
                                    << "--trace needs a FILE";
        // When `--trace` is given twice, the first path is kept and the error is still set.
        QTest::newRow("twice") << QStringList{"--trace", "a", "--trace", "b"} << "a"
                               << "--trace given more than once";
        QTest::newRow("toolkit options, joined and bare")
            << QStringList{"--style=fusion", "-reverse", "--trace=t"} << "t"
            << "";
        QTest::newRow("toolkit option without its value") << QStringList{"-platform"} << ""
                                                          << "-platform needs a value";
        QTest::newRow("mistyped option") << QStringList{"--trce", "t.txt"} << ""
                                         << "unknown option '--trce'";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << ""
                                        << "unknown option '--bogus'";
        // A toolkit flag that takes no value does not accept a "=value", so it is reported as
        // unknown.
        QTest::newRow("a flag given a value") << QStringList{"-reverse=1"} << ""
                                              << "unknown option '-reverse=1'";
        QTest::newRow("an argument") << QStringList{"file.txt"} << ""
                                     << "unexpected argument 'file.txt'";
    }
    // Only `tracePath` and `error` are compared; `help` and `version` are checked in the next
    // slot.
    void programOptions() {
        QFETCH(QStringList, args);
        const ProgramOptions o = parseProgramOptions(args);
        QTEST(o.tracePath, "trace");
        QTEST(o.error, "error");
    }

    // `--help` is still found after toolkit options with their values. `-h` is its short form, and
    // `--version` sets only `version`.
    void programHelpAndVersion() {
        const ProgramOptions help = parseProgramOptions({"-platform", "x", "--help"});
        QVERIFY(help.help && !help.version && help.error.isEmpty());
        QVERIFY(parseProgramOptions({"-h"}).help);
        const ProgramOptions version = parseProgramOptions({"--version"});
        QVERIFY(version.version && !version.help && version.error.isEmpty());
    }

    // What the window does with the stored port and interval, and what it stores.
    void settings_data() {
        // `exists` and `createFails` drive the in-memory store. `port` and `spacing` are its
        // stored values. The last five columns are the combo index, box text and timer interval
        // after showing, what closing stores, and `SampleCount` after showing.
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("createFails");
        QTest::addColumn<QString>("port");    // "<none>": no value
        QTest::addColumn<QString>("spacing"); // "<none>": no value
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("box");
        QTest::addColumn<int>("interval");
        QTest::addColumn<QString>("storedPort"); // "<none>": nothing stored
        QTest::addColumn<QString>("storedSpacing");
        QTest::addColumn<int>("sampleCount");
        QTest::newRow("first run") << false << false << ""
                                   << "" << 0 << "50" << 50 << "0"
                                   << "50" << 0;
        // The stored port is a zero-based index: "3" selects index 3 (COM4) and is written back
        // unchanged.
        QTest::newRow("COM4, 200") << true << false << "3"
                                   << "200" << 3 << "200" << 200 << "3"
                                   << "200" << 0;
        QTest::newRow("port no number") << true << false << "x"
                                        << "200" << 0 << "50" << 50 << "0"
                                        << "50" << 0;
        QTest::newRow("port missing") << true << false << "<none>"
                                      << "200" << 0 << "50" << 50 << "0"
                                      << "50" << 0;
        // A port index beyond the list gives index −1, and "-1" is what gets stored on close.
        QTest::newRow("port outside") << true << false << "9"
                                      << "20" << -1 << "20" << 20 << "-1"
                                      << "20" << 0;
        // With no Spacing value the box is empty, yet the interval is 1 and an empty string is
        // stored.
        QTest::newRow("spacing empty") << true << false << "1"
                                       << "<none>" << 1 << "" << 1 << "1"
                                       << "" << 0;
        QTest::newRow("spacing long") << true << false << "0"
                                      << "100000" << 0 << "100000" << 100000 << "0"
                                      << "100000" << 0;
        // Letters in the stored spacing stay in the box, but the interval becomes 1.
        QTest::newRow("spacing text") << true << false << "0"
                                      << "abc" << 0 << "abc" << 1 << "0"
                                      << "abc" << 0;
        // When the store neither exists nor can be created, a warning is shown, nothing is stored
        // on close and `SampleCount` keeps the 7 set before showing. In every other row it reads 0
        // after showing.
        QTest::newRow("cannot create") << false << true << ""
                                       << "" << 0 << "50" << 50 << "<none>"
                                       << "<none>" << 7;
    }
    void settings() {
        QFETCH(bool, exists);
        QFETCH(bool, createFails);
        QFETCH(QString, port);
        QFETCH(QString, spacing);
        Fixture f;
        f.store.exists = exists;
        f.store.createFails = createFails;
        // Values are seeded only when the store exists, so the first-run rows start from an empty
        // store.
        if (port != QLatin1String("<none>") && exists)
            f.store.values["Port"] = port.toStdString();
        if (spacing != QLatin1String("<none>") && exists)
            f.store.values["Spacing"] = spacing.toStdString();
        f.create();
        // Setting 7 before showing reveals whether showing resets the count.
        f.program->state.SampleCount = 7;
        f.program->showMainForm();
        TMainForm& m = *f.form;
        QTEST(m.ComboBox1->currentIndex(), "index");
        QTEST(m.SpinEdit1->text(), "box");
        QTEST(m.timer1Interval(), "interval");
        QTEST(f.program->state.SampleCount, "sampleCount");
        if (createFails) {
            // Exactly one warning, which stays on top, is expected when creation fails.
            QCOMPARE(int(f.messages.shown.size()), 1);
            const MessageRecord& r = f.messages.shown[0];
            QCOMPARE(r.caption, QStringLiteral("注册软件"));
            QCOMPARE(r.text, QStringLiteral("未知的原因，创建注册信息失败！"));
            QCOMPARE(r.icon, MessageIcon::Warning);
            QVERIFY(r.stayOnTop);
        } else {
            QVERIFY(f.messages.shown.empty());
        }
        // Clearing the values first means `stored` sees only what closing the window writes.
        f.store.values.clear();
        m.close();
        auto stored = [&](const char* name) {
            const auto it = f.store.values.find(name);
            return it == f.store.values.end() ? QStringLiteral("<none>")
                                              : QString::fromStdString(it->second);
        };
        QTEST(stored("Port"), "storedPort");
        QTEST(stored("Spacing"), "storedSpacing");
    }

    // Works on the line edit inside `SpinEdit1`. The corrections checked below happen when focus
    // leaves the box, so the box must hold focus first.
    void samplingIntervalBox() {
        Fixture f;
        f.createAndShow();
        TMainForm& m = *f.form;
        QLineEdit* box = m.SpinEdit1->editor();
        box->setFocus();
        // Focus arrives through events, hence the polling wait.
        QTRY_VERIFY_WITH_TIMEOUT(box->hasFocus(), 5000);
        QCOMPARE(m.timer1Interval(), 50);

        // Emptying the box leaves the interval.
        box->selectAll();
        // Backspace over the selected text empties the box, while the interval keeps 50.
        QTest::keyClick(box, Qt::Key_Backspace);
        QCOMPARE(m.SpinEdit1->text(), QString());
        QCOMPARE(m.timer1Interval(), 50);

        // Letters are not taken; at most four characters are.
        QTest::keyClicks(box, "a1b2345");
        QCOMPARE(m.SpinEdit1->text(), QStringLiteral("1234"));
        QCOMPARE(m.timer1Interval(), 1234);

        // 0 stops the ticking (interval 0); leaving the box brings it to 1.
        box->selectAll();
        // Typing "0" over the selection sets the interval to 0 at once. Only leaving the box
        // raises the text and interval to 1.
        QTest::keyClicks(box, "0");
        QCOMPARE(m.timer1Interval(), 0);
        m.Edit4->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(!box->hasFocus(), 5000);
        QCOMPARE(m.SpinEdit1->text(), QStringLiteral("1"));
        QCOMPARE(m.timer1Interval(), 1);

        // The arrows step by one inside 1..9999.
        m.SpinEdit1->setText(QStringLiteral("9999"));
        m.SpinEdit1->upButton()->click();
        QCOMPARE(m.SpinEdit1->text(), QStringLiteral("9999"));
        m.SpinEdit1->downButton()->click();
        QCOMPARE(m.SpinEdit1->text(), QStringLiteral("9998"));
        QCOMPARE(m.timer1Interval(), 9998);

        // Leaving an empty box leaves it empty (its value counts as 1, inside the range).
        box->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(box->hasFocus(), 5000);
        box->clear();
        m.Edit4->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(!box->hasFocus(), 5000);
        QCOMPARE(m.SpinEdit1->text(), QString());
        QCOMPARE(m.timer1Interval(), 9998);
    }

    // Clicks and arrow keys choose the register; a header cell is never current.
    void gridSelection() {
        // Every cell is clicked in turn. Header cells (column 0 or row 0) must leave the current
        // cell and the register as they were, and data cells must select the register from
        // `selectedRegisterFor`. Its fallback −1 applies only to header cells, which this branch
        // never reaches.
        Fixture f;
        f.createAndShow();
        TMainForm& m = *f.form;
        MainState& s = f.program->state;
        for (int r = 0; r < kGridRows; ++r)
            for (int c = 0; c < kGridColumns; ++c) {
                const int beforeCol = m.StringGrid1->col();
                const int beforeRow = m.StringGrid1->row();
                const int before = s.SelectedRegister;
                QTest::mouseClick(m.StringGrid1, Qt::LeftButton, {}, f.cellCentre(c, r));
                if (c == 0 || r == 0) {
                    QCOMPARE(m.StringGrid1->col(), beforeCol);
                    QCOMPARE(m.StringGrid1->row(), beforeRow);
                    QCOMPARE(s.SelectedRegister, before);
                } else {
                    QCOMPARE(m.StringGrid1->col(), c);
                    QCOMPARE(m.StringGrid1->row(), r);
                    QCOMPARE(s.SelectedRegister, selectedRegisterFor(c, r, -1));
                }
            }
        // From cell (2, 4): 10 × 1 + 4 = 14. Down to row 5 gives 15, Right to column 3 gives 20 +
        // 5 = 25 and Down to row 6 gives 26. Row 7 has no editable offset, so it maps to 80. Three
        // Lefts from column 3 reach column 1 and stop, because column 0 is a header.
        QTest::mouseClick(m.StringGrid1, Qt::LeftButton, {}, f.cellCentre(2, 4));
        QCOMPARE(s.SelectedRegister, 14);
        QTest::keyClick(m.StringGrid1, Qt::Key_Down);
        QCOMPARE(s.SelectedRegister, 15);
        QTest::keyClick(m.StringGrid1, Qt::Key_Right);
        QCOMPARE(s.SelectedRegister, 25);
        QTest::keyClick(m.StringGrid1, Qt::Key_Down);
        QCOMPARE(s.SelectedRegister, 26);
        QTest::keyClick(m.StringGrid1, Qt::Key_Down);
        QCOMPARE(s.SelectedRegister, 80);
        QTest::keyClick(m.StringGrid1, Qt::Key_Left);
        QTest::keyClick(m.StringGrid1, Qt::Key_Left);
        QTest::keyClick(m.StringGrid1, Qt::Key_Left); // stops at column 1
        QCOMPARE(m.StringGrid1->col(), 1);
    }

    // What the grid puts on screen, sampled from a grab.
    void gridPixels() {
        // The register image is changed directly, and the grab renders the grid from it. Moving
        // focus away makes the current cell (1, 3) show the palette's Highlight colour.
        Fixture f;
        f.createAndShow();
        TMainForm& m = *f.form;
        auto& img = f.program->state.RegisterImage;
        img[90] = 5;         // channel 1 and 3 run
        img[6] = 1;          // channel 1's command set
        img[91] = 1;         // X00 set
        m.Edit4->setFocus(); // the grid without focus: its current cell highlighted
        QTRY_VERIFY_WITH_TIMEOUT(!m.StringGrid1->hasFocus(), 5000);
        const QImage shot = m.StringGrid1->grab().toImage();
        // Scans every pixel of a cell for a colour, with alpha masked off, so a coloured glyph
        // anywhere in the cell counts.
        auto has = [&](int col, int row, QRgb colour) {
            const QRect r = m.StringGrid1->cellRect(col, row);
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if ((shot.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF))
                        return true;
            return false;
        };
        // Samples one pixel 2 px in from the cell's bottom-right corner, clear of the grid lines
        // and of the text.
        auto at = [&](int col, int row) {
            return shot.pixel(m.StringGrid1->cellRect(col, row).bottomRight() - QPoint(2, 2)) &
                   0xFFFFFF;
        };
        // Header cells are grey, a plain data cell is white and the current cell has the highlight
        // colour.
        QCOMPARE(at(0, 0), 0xE3E3E3u);
        QCOMPARE(at(3, 0), 0xE3E3E3u);
        QCOMPARE(at(0, 5), 0xE3E3E3u);
        QCOMPARE(at(2, 2), 0xFFFFFFu);
        QCOMPARE(at(1, 3), m.palette().color(QPalette::Highlight).rgb() & 0xFFFFFF);
        QVERIFY(has(1, 6, qRgb(255, 0, 0)));  // ON, command set: red
        QVERIFY(has(3, 6, qRgb(0, 128, 0)));  // ON, command clear: green
        QVERIFY(has(1, 7, qRgb(255, 0, 0)));  // X00 set
        QVERIFY(has(2, 7, qRgb(0, 0, 0x39))); // X01 clear
        QVERIFY(has(1, 1, qRgb(0, 0, 255)));  // remaining pulses blue
        // No black pixel in (7, 8) shows that the cell is left undrawn.
        QVERIFY(!has(7, 8, qRgb(0, 0, 0)));   // nothing drawn
    }

    // `LinkVerified` is not set here, so an editable cell answers a double-click with an
    // information message instead of a dialog.
    void doubleClickWithoutLink() {
        Fixture f;
        f.createAndShow();
        TMainForm& m = *f.form;
        // Rows 1, 7 and 8 do nothing, connected or not.
        for (int row : {1, 7, 8}) {
            // Rows 1, 7 and 8 have no dialog, so not even the message appears.
            QTest::mouseDClick(m.StringGrid1, Qt::LeftButton, {}, f.cellCentre(2, row));
            QVERIFY(f.messages.shown.empty());
        }
        QTest::mouseDClick(m.StringGrid1, Qt::LeftButton, {}, f.cellCentre(2, 4));
        QCOMPARE(int(f.messages.shown.size()), 1);
        QCOMPARE(f.messages.shown[0].caption, QStringLiteral("K3VM_5TD"));
        QCOMPARE(f.messages.shown[0].text, QStringLiteral("连接未成功 ！"));
        QCOMPARE(f.messages.shown[0].icon, MessageIcon::Information);
    }

    // With a reply accepted, a double-click fills and opens the fitting dialog. A
    // double-click on a header cell acts on the current cell.
    void doubleClickOpensDialog_data() {
        // `dialog` names the window that opened: "32" for `TMonitorDWf`, "16" for `TMonitorDf`,
        // "onoff" for `TMonON_OFFf`.
        QTest::addColumn<int>("col");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("edit2"); // or the caption of the ON/OFF dialog
        QTest::addColumn<QString>("edit1"); // or its Tag
        // Register 0 holds low and high words 0xFFFF and 0xFFFF, which read as −1.
        QTest::newRow("set pulses ch1") << 1 << 2 << "32"
                                        << "0"
                                        << "-1";
        // Register 12 has low word 0xFFFF and high word 0x7FFF, giving 2147483647.
        QTest::newRow("target ch2") << 2 << 3 << "32"
                                    << "12"
                                    << "2147483647";
        QTest::newRow("start freq ch1") << 1 << 4 << "16"
                                        << "4"
                                        << "65535";
        // Channel 8's acceleration is register 10 × 7 + 5 = 75, which holds 9.
        QTest::newRow("accel ch8") << 8 << 5 << "16"
                                   << "75"
                                   << "9";
        QTest::newRow("run ch2") << 2 << 6 << "onoff"
                                 << "D16"
                                 << "16";
        // Channel 8's run command is register 76. The ON/OFF dialog shows it as its title "D76"
        // and as its `Tag`.
        QTest::newRow("run ch8") << 8 << 6 << "onoff"
                                 << "D76"
                                 << "76";
        // A header cell acts on the current cell (1, 3), which is register 2. Its low word 0 and
        // high word 1 give 65536.
        QTest::newRow("header acts on current") << 0 << 4 << "32"
                                                << "2"
                                                << "65536";
    }
    // Sets `LinkVerified` so the double-click opens a dialog and skips the message. The callback
    // records the type and fields of the next modal window; if none of the three types opens,
    // `seenDialog` stays empty and the compare fails.
    void doubleClickOpensDialog() {
        QFETCH(int, col);
        QFETCH(int, row);
        QFETCH(QString, dialog);
        Fixture f;
        f.createAndShow();
        MainState& s = f.program->state;
        s.RegisterImage[0] = 0xFFFF; // -1
        s.RegisterImage[1] = 0xFFFF;
        s.RegisterImage[2] = 0; // 65536
        s.RegisterImage[3] = 1;
        s.RegisterImage[4] = 65535;
        s.RegisterImage[12] = 0xFFFF;
        s.RegisterImage[13] = 0x7FFF;
        s.RegisterImage[75] = 9;
        s.LinkVerified = true;
        QString seenDialog, seen2, seen1;
        onNextModal([&](QWidget* w) {
            if (auto* d = qobject_cast<TMonitorDWf*>(w)) {
                seenDialog = "32";
                seen2 = d->Edit2->text();
                seen1 = d->Edit1->text();
            } else if (auto* d16 = qobject_cast<TMonitorDf*>(w)) {
                seenDialog = "16";
                seen2 = d16->Edit2->text();
                seen1 = d16->Edit1->text();
            } else if (auto* onOff = qobject_cast<TMonON_OFFf*>(w)) {
                seenDialog = "onoff";
                seen2 = onOff->windowTitle();
                seen1 = QString::number(onOff->Tag);
            }
        });
        QTest::mouseDClick(f.form->StringGrid1, Qt::LeftButton, {}, f.cellCentre(col, row));
        QCOMPARE(seenDialog, dialog);
        QTEST(seen2, "edit2");
        QTEST(seen1, "edit1");
        // Opening a dialog shows no message box.
        QVERIFY(f.messages.shown.empty());
    }

    // The firmware dialog, opened modally from `BitBtn1`, must show the port index chosen in the
    // main window's combo box.
    void firmwareButtonHandsOverThePort() {
        Fixture f;
        f.createAndShow();
        f.form->ComboBox1->setCurrentIndex(5);
        int seen = -1;
        onNextModal([&](QWidget* w) {
            if (auto* fw = qobject_cast<TFirmwareFrm*>(w))
                seen = fw->Serial_Port->currentIndex();
        });
        QTest::mouseClick(f.form->BitBtn1, Qt::LeftButton);
        QCOMPARE(seen, 5);
    }

    void portHintTellsTheDevices() {
#ifdef _WIN32
        // The system's own COMn where Windows lists it, else no port, as on Linux.
        const QString hint = portMappingHint();
        const std::vector<SystemComPort> system = systemComPorts();
        for (int n = 1; n <= 8; ++n) {
            const bool listed = std::any_of(system.begin(), system.end(),
                                            [n](const SystemComPort& p) { return p.number == n; });
            QVERIFY2(
                hint.contains(listed ? QStringLiteral("COM%1 → \\\\.\\COM%1\n来源：系统串口").arg(n)
                                     : QStringLiteral("COM%1：未找到串口设备").arg(n)),
                qPrintable(hint));
        }
#else
        // A map file with a line the program cannot use: the hint says which.
        QTemporaryDir config;
        QVERIFY(QDir(config.path()).mkpath(QStringLiteral("k3vm5td")));
        QFile map(config.filePath(QStringLiteral("k3vm5td/ports.conf")));
        QVERIFY(map.open(QIODevice::WriteOnly));
        map.write("COM9=/dev/null\n");
        map.close();
        // `isNull` tells an unset variable from an empty one, so the old `XDG_CONFIG_HOME` is
        // restored exactly as it was, including unsetting it.
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        qputenv("K3VM5TD_COM3", "/tmp/k3vm5td-test-port");
        const QString hint = portMappingHint();
        qunsetenv("K3VM5TD_COM3");
        if (oldConfig.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", oldConfig);
        QVERIFY2(hint.contains(
                     QStringLiteral("COM3 → /tmp/k3vm5td-test-port\n来源：环境变量 K3VM5TD_COM3")),
                 qPrintable(hint));
        QVERIFY2(hint.endsWith(QStringLiteral("\n\n端口映射文件中被忽略的行：\n") + map.fileName() +
                               QStringLiteral(" 第 1 行：格式应为 COM1..COM8=设备")),
                 qPrintable(hint));
#endif
        // On both platforms every port from COM1 to COM8 is named in the hint.
        for (int n = 1; n <= 8; ++n)
            QVERIFY(hint.contains(QStringLiteral("COM%1").arg(n)));
    }
};

QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
