/*
 * Builds the main window, then drives it with two timers: one refreshes the status-strip clock,
 * the other (m_timer1) runs PollCycle::tick while the connect button is down. The port is opened
 * through ComDriver, and its ModbusRtu m_rtu serves both the poll and the write dialogs, which
 * reach it through the DialogHost methods. Each accepted tick refreshes the group caption, the
 * grid and the counters from the MainState that the poll fills. The grid reads RegisterImage on
 * every paint, and a double-click hands the selected register to one of the modal dialogs
 * registered through setWindows. Settings are read on the first show and written on the first
 * close.
 */
#include "app/Main.h"

#include "app/StringGrid.h"
#include "app/clocktext.h"
#include "app/controls.h"
#include "app/gridcells.h"
#include "app/settings.h"
#include "dialogs/MonON_OFF.h"
#include "dialogs/MonitorD.h"
#include "dialogs/MonitorDW.h"
#include "dialogs/messagebox.h"
#include "firmware/Firmware.h"
#include "serial/portmap.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QThread>

namespace k3vm5td {

namespace {

const QString kGridCaption = QStringLiteral("K3VM_5TD");
const QString kNotConnectedText = QStringLiteral("连接未成功 ！");
const QString kConnectCaption = QStringLiteral("开始连接");
const QString kDisconnectCaption = QStringLiteral("断开连接");
constexpr std::uint32_t kLabel5Colour = 0x808080;

// Sizes the font in pixels rather than points, matching the fixed pixel geometry of the form.
QFont pixelFont(const QString& family, int pixels) {
    QFont f(family);
    f.setPixelSize(pixels);
    return f;
}

// Places a label at x, y with no margins and sizes it to its text, so the text's top-left corner
// lands on that point; callers that change the text later call adjustSize again.
QLabel* label(const QString& text, int x, int y, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->move(x, y);
    l->setContentsMargins(0, 0, 0, 0);
    l->adjustSize();
    return l;
}

// The pictures of the two buttons: a plug for the connect toggle, a chip for the update.
QIcon plugIcon() {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 2));
    p.setBrush(QColor(0x3C, 0x9A, 0x3C));
    p.drawRoundedRect(QRectF(3, 7, 11, 10), 2, 2);
    p.drawLine(QPointF(14, 10), QPointF(21, 10));
    p.drawLine(QPointF(14, 14), QPointF(21, 14));
    p.drawLine(QPointF(0, 12), QPointF(3, 12));
    return QIcon(pm);
}

// Four pins per side at y = 6, 10, 14 and 18, drawn before the body, so the body covers their
// inner ends.
QIcon chipIcon() {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.5));
    for (int i = 0; i < 4; ++i) {
        const qreal y = 6 + i * 4;
        p.drawLine(QPointF(2, y), QPointF(6, y));
        p.drawLine(QPointF(18, y), QPointF(22, y));
    }
    p.setBrush(QColor(0x40, 0x40, 0x48));
    p.drawRoundedRect(QRectF(6, 3, 12, 18), 1.5, 1.5);
    p.setPen(QPen(QColor(0xF0, 0xC0, 0x30), 2));
    p.drawLine(QPointF(12, 7), QPointF(12, 15));
    p.drawLine(QPointF(9, 12), QPointF(12, 16));
    p.drawLine(QPointF(15, 12), QPointF(12, 16));
    return QIcon(pm);
}

} // namespace

// Members are built in their declaration order in Main.h, where ComDriver comes before m_rtu and
// m_rtu before m_poll; that order is what lets m_rtu take ComDriver and m_poll take m_rtu here.
TMainForm::TMainForm(MainState& state, MessageSink& messages, SettingsStore& store,
                     std::unique_ptr<SerialLine> line, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      ComDriver(nullptr, std::move(line)), m_state(state), m_messages(messages), m_store(store),
      m_rtu(ComDriver), m_poll(m_rtu, state) {
    setWindowTitle(QStringLiteral("K3VM-5TD测试程序 V1.50"));
    setFixedSize(kMainClientWidth, kMainClientHeight);
    setFont(pixelFont(QStringLiteral("宋体"), 16));
    setAutoFillBackground(true);
    createControls();

    TimerSec.setInterval(kClockInterval);
    connect(&TimerSec, &QTimer::timeout, this, &TMainForm::TimerSecTimer);
    TimerSec.start();

    // The poll timer is only given its interval here and stays stopped; it starts through
    // applyTimer1 once polling is enabled.
    m_timer1.setTimerType(Qt::PreciseTimer);
    m_timer1.setInterval(pollTickInterval(m_timer1Interval));
    connect(&m_timer1, &QTimer::timeout, this, &TMainForm::Timer1Timer);

    FormCreate();
}

TMainForm::~TMainForm() {
    // The timers stop before the port closes, so no tick can reach the poll after the line is
    // gone.
    m_timer1.stop();
    TimerSec.stop();
    ComDriver.ClosePort();
}

void TMainForm::createControls() {
    RzBackground1 = new TGradientPanel(fromBgr(kFixedCellColour), fromBgr(kFixedCellColour), this);
    RzBackground1->setGeometry(0, 0, 858, 326);

    Bevel2 = new TBevel(this);
    Bevel2->setGeometry(0, 326, 858, 26);

    TimerStr = label(QStringLiteral("12:00"), 6, 330, this);

    StringGrid1 = new TStringGrid(this);
    StringGrid1->setGeometry(2, 2, 855, 247);
    StringGrid1->setFont(pixelFont(QStringLiteral("Times New Roman"), 16));
    StringGrid1->onSelectCell = [this](int c, int r, bool& can) {
        StringGrid1SelectCell(c, r, can);
    };
    StringGrid1->onDblClick = [this] { StringGrid1DblClick(); };
    StringGrid1->onDrawCell = [this](QPainter& p, int c, int r, const QRect& rect,
                                     const QColor& text) {
        StringGrid1DrawCell(p, c, r, rect, text);
    };

    GroupBox1 = new TBannerGroupBox(QStringLiteral("通信参数"), this);
    GroupBox1->setGeometry(2, 251, 855, 75);

    RzBackground2 = new TGradientPanel(Qt::white, palette().color(QPalette::Button), GroupBox1);
    RzBackground2->setGeometry(2, 26, 851, 47);

    Label1 = label(QStringLiteral("连接串口"), 7, 37, GroupBox1);
    Label1->setToolTip(QStringLiteral("获取可用的端口号"));

    ComboBox1 = new TPortComboBox(GroupBox1);
    ComboBox1->setGeometry(74, 33, 68, 24);
    ComboBox1->setCurrentIndex(0);

    Shape1 = new TShape(GroupBox1);
    Shape1->setGeometry(149, 35, 20, 20);
    Shape1->setBrushColor(fromBgr(kLampOff));

    // The label's origin falls inside the lamp's 20 × 20 area, so the wait count that Timer1Timer
    // writes here sits over the lamp.
    Label5 = label(QStringLiteral("1"), 154, 37, GroupBox1);
    QPalette grey = Label5->palette();
    grey.setColor(QPalette::WindowText, fromBgr(kLabel5Colour));
    Label5->setPalette(grey);

    Label7 = label(QStringLiteral("通信采样间隔"), 191, 37, GroupBox1);

    // Range 1 to 9999 with at most four typed characters; the range is enforced when the box loses
    // focus.
    SpinEdit1 = new TSpinEdit(1, 9999, 4, GroupBox1);
    SpinEdit1->setGeometry(291, 32, 68, 26);
    // The starting text is set before the change signal is connected, so it does not reach
    // SpinEdit1Change; showEvent applies the value instead.
    SpinEdit1->setText(QStringLiteral("50"));
    SpinEdit1->setToolTip(QStringLiteral("单位:ms"));
    connect(SpinEdit1, &TSpinEdit::changed, this, &TMainForm::SpinEdit1Change);

    Label6 = label(QStringLiteral("采样计数"), 378, 37, GroupBox1);

    Edit4 = new QLineEdit(QStringLiteral("0"), GroupBox1);
    Edit4->setGeometry(445, 33, 68, 24);
    Edit4->setReadOnly(true);
    QPalette white = Edit4->palette();
    white.setColor(QPalette::Base, Qt::white);
    Edit4->setPalette(white);

    SpeedButton1 = new QPushButton(plugIcon(), kConnectCaption, GroupBox1);
    SpeedButton1->setGeometry(537, 28, 136, 36);
    // Checkable: the click handler reads the already-toggled state to decide between connecting
    // and disconnecting.
    SpeedButton1->setCheckable(true);
    SpeedButton1->setFocusPolicy(Qt::NoFocus); // a speed button never takes the focus
    connect(SpeedButton1, &QPushButton::clicked, this, &TMainForm::SpeedButton1Click);

    BitBtn1 = new QPushButton(chipIcon(), QStringLiteral("固件升级"), GroupBox1);
    BitBtn1->setGeometry(704, 28, 136, 36);
    connect(BitBtn1, &QPushButton::clicked, this, &TMainForm::BitBtn1Click);
}

void TMainForm::setWindows(TMonitorDf* monitorD, TFirmwareFrm* firmware, TMonitorDWf* monitorDW,
                           TMonON_OFFf* monOnOff) {
    m_monitorD = monitorD;
    m_firmware = firmware;
    m_monitorDW = monitorDW;
    m_monOnOff = monOnOff;
}

// --- start, show, close ---

void TMainForm::FormCreate() {
    // Zeroed so that every cell draws from a known image until the first accepted poll fills it.
    m_state.RegisterImage.fill(0);
    // The grid's set-up: column 0 narrower, then row 3 current while column 1 is, which
    // selects register 2.
    StringGrid1->setColumnWidth(0, kGridFirstColumnWidth);
    StringGrid1->setCurrentCell(StringGrid1->col(), 3);
}

void TMainForm::FormShow() {
    SettingsKeeper keeper(m_store);
    // Settings come back through two callbacks; a saved port index outside the list clears the
    // selection to -1, which OpenComPort then rejects with the port error.
    const auto result = keeper.readAtShow(
        [this](int index) {
            ComboBox1->setCurrentIndex(index >= 0 && index < ComboBox1->count() ? index : -1);
        },
        [this](const std::string& text) { SpinEdit1->setText(QString::fromStdString(text)); });
    // On failure the message is shown and SampleCount keeps its previous value.
    if (result == SettingsKeeper::ShowResult::CreateFailed) {
        m_messages.show(this, QStringLiteral("注册软件"),
                        QStringLiteral("未知的原因，创建注册信息失败！"), MessageIcon::Warning,
                        true);
        return;
    }
    m_state.SampleCount = 0;
}

void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // showEvent arrives again on later shows, such as a restore; the flag keeps the settings read
    // and the interval set to the first one.
    if (m_shown)
        return;
    m_shown = true;
    FormShow();
    // The interval holds from the start, whatever the box was given.
    setTimer1Interval(SpinEdit1->value());
}

void TMainForm::FormClose() {
    SettingsKeeper(m_store).writeAtClose(ComboBox1->currentIndex(),
                                         SpinEdit1->text().toStdString());
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // The flag keeps the settings from being written twice if closeEvent arrives more than once.
    if (!m_closed) {
        m_closed = true;
        FormClose();
    }
    event->accept();
}

// --- the clock ---

void TMainForm::TimerSecTimer() {
    TimerStr->setText(clockText(QDateTime::currentDateTime(), QLocale::system()));
    // The text's length depends on the locale's formats, so the label is resized on every tick.
    TimerStr->adjustSize();
}

// --- connecting ---

bool TMainForm::OpenComPort() {
    const int index = ComboBox1->currentIndex();
    bool open = false;
    // An index of -1 (no selection) or one past the last port skips the open and falls through to
    // the error message.
    if (index >= 0 && index < kPortCount) {
        ComDriver.setComPort(static_cast<TComPortNumber>(index));
        open = module::openModuleLine(ComDriver);
        m_rtu.forgetLine(); // a new connection: whether it echoes is learnt afresh
    }
    if (open) {
        Shape1->setBrushColor(fromBgr(kLampOn));
        return true;
    }
    m_messages.show(this, kPortErrorCaption, kPortErrorText);
    return false;
}

void TMainForm::SpeedButton1Click() {
    if (SpeedButton1->isChecked()) {
        if (OpenComPort()) {
            SpeedButton1->setText(kDisconnectCaption);
            setTimer1Enabled(true);
            m_state.SendRequestPending = true;
        } else {
            // On a failed open the button is unchecked again, so its state keeps matching the
            // port.
            SpeedButton1->setChecked(false);
        }
        return;
    }
    SpeedButton1->setText(kConnectCaption);
    Shape1->setBrushColor(fromBgr(kLampOff));
    ComDriver.ClosePort();
    setTimer1Enabled(false);
    // Clearing LinkVerified makes a later double-click show the not-connected message instead of
    // opening a dialog.
    m_state.LinkVerified = false;
}

// --- the sampling interval ---

void TMainForm::SpinEdit1Change() {
    // An empty box would read as the minimum through value(), so clearing the text to type a new
    // number keeps the old interval instead of briefly switching to 1.
    if (SpinEdit1->text().isEmpty())
        return;
    setTimer1Interval(SpinEdit1->value());
}

void TMainForm::setTimer1Enabled(bool on) {
    m_timer1Enabled = on;
    applyTimer1();
}

void TMainForm::setTimer1Interval(int ms) {
    // An unchanged value skips the restart, so retyping the same number does not reset a running
    // timer's countdown.
    if (ms == m_timer1Interval)
        return;
    m_timer1Interval = ms;
    applyTimer1();
}

// QTimer::start also restarts a running timer, so each call with polling enabled begins a fresh
// interval.
void TMainForm::applyTimer1() {
    // A window timer with an interval of 0 does not tick, where a QTimer would fire on
    // every pass of the event loop; a negative interval means no tick either.
    if (m_timer1Enabled && m_timer1Interval >= 1)
        m_timer1.start(pollTickInterval(m_timer1Interval));
    else
        m_timer1.stop();
}

// --- the firmware window ---

void TMainForm::BitBtn1Click() {
    // The window is null until setWindows runs and again after Program clears it at shutdown.
    if (!m_firmware)
        return;
    // The firmware window gets the same port index the main window shows, then runs modally.
    m_firmware->Serial_Port->setCurrentIndex(ComboBox1->currentIndex());
    m_firmware->exec();
}

// --- the poll ---

void TMainForm::Timer1Timer() {
    // Any result other than Accepted leaves the window untouched.
    if (m_poll.tick() != PollTick::Accepted)
        return;
    GroupBox1->setCaption(firmwareCaption(m_state.RegisterImage[module::kVersion]));
    // repaint() draws the grid at once, within this tick, rather than queueing an update.
    StringGrid1->repaint();
    Edit4->setText(QString::number(m_state.SampleCount));
    Label5->setText(QString::number(m_state.WaitTicks));
    Label5->adjustSize();
}

// --- the grid ---

void TMainForm::StringGrid1DrawCell(QPainter& canvas, int ACol, int ARow, const QRect& Rect,
                                    const QColor& gridTextColour) {
    // When the cell painter reports nothing to draw, the fill the grid already painted stays
    // blank.
    const CellPaint cell = StringGrid1CellPaint(m_state.RegisterImage, ACol, ARow);
    if (!cell.drawn)
        return;
    // Fixed takes the cell's own rgb, InactiveCaptionText the constant colour, and any other value
    // the grid's colour, which is the highlight text on the unfocused current cell.
    QColor colour = gridTextColour;
    if (cell.colour == CellColour::Fixed)
        colour = QColor(cell.rgb);
    else if (cell.colour == CellColour::InactiveCaptionText)
        colour = QColor(kInactiveCaptionText);
    QFont f = StringGrid1->font();
    f.setBold(cell.bold);
    canvas.setFont(f);
    canvas.setPen(colour);
    canvas.drawText(Rect.adjusted(kGridTextOffset, kGridTextOffset, 0, 0),
                    Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, cell.text);
}

void TMainForm::StringGrid1SelectCell(int ACol, int ARow, bool& CanSelect) {
    // selectedRegisterFor also gets the previous register; the move itself is always allowed.
    m_state.SelectedRegister = selectedRegisterFor(ACol, ARow, m_state.SelectedRegister);
    CanSelect = true;
}

void TMainForm::StringGrid1DblClick() {
    const std::int32_t n = m_state.SelectedRegister;
    const DialogKind kind = dialogKindFor(n);
    // Cells with no dialog return silently, before the connection check, so they never show the
    // not-connected message.
    if (kind == DialogKind::None)
        return;
    if (!m_state.LinkVerified) {
        m_messages.show(this, kGridCaption, kNotConnectedText);
        return;
    }
    const QString reg = QString::number(n);
    switch (kind) {
    case DialogKind::Value32:
        // Each dialog is skipped when its window was never registered.
        if (!m_monitorDW)
            return;
        m_monitorDW->Edit2->setText(reg);
        // Edit2 gets the register number and Edit1 its current value from RegisterImage, both
        // before exec opens the dialog modally.
        m_monitorDW->Edit1->setText(QString::number(registerValue32(m_state.RegisterImage, n)));
        m_monitorDW->exec();
        break;
    case DialogKind::OnOff:
        if (!m_monOnOff)
            return;
        m_monOnOff->setWindowTitle(QStringLiteral("D") + reg);
        // The on/off dialog gets the register through Tag and through its title: register 12 gives
        // the title D12.
        m_monOnOff->Tag = n;
        m_monOnOff->exec();
        break;
    case DialogKind::Value16:
        if (!m_monitorD)
            return;
        m_monitorD->Edit2->setText(reg);
        m_monitorD->Edit1->setText(QString::number(registerValue16(m_state.RegisterImage, n)));
        m_monitorD->exec();
        break;
    case DialogKind::None:
        break;
    }
}

// --- what the write dialogs use ---

bool TMainForm::isConnected() const {
    // Reports the button's checked state, which SpeedButton1Click keeps in step with a successful
    // open.
    return SpeedButton1->isChecked();
}

void TMainForm::stopPoll() {
    setTimer1Enabled(false);
}

void TMainForm::startPoll() {
    setTimer1Enabled(true);
}

bool TMainForm::WriteRegister(std::int32_t reg, std::uint16_t value) {
    // Writes go through the same ModbusRtu and port as the poll.
    return m_rtu.WriteRegister(reg, value);
}

void TMainForm::pause(std::chrono::milliseconds ms) {
    // Zero or negative waits return at once; otherwise the calling thread sleeps, and no events or
    // timer ticks are handled until it wakes.
    if (ms.count() > 0)
        QThread::msleep(static_cast<unsigned long>(ms.count()));
}

} // namespace k3vm5td
