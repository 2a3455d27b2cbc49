/*
 * Builds the firmware update window and joins it to a FirmwareUpdate that runs on the window's own
 * TVKRCommDriver. The update calls back into STM_ISP, OvertimeTTimer and Timer5Timer, which hand
 * each event straight back to it. Its stage, progress and port-failure signals drive the status
 * line, the progress bar and a message box. The start button asks a question first when the
 * build's images are placeholders. A show from code centres the window and restores the status
 * line from the update if one is running.
 */
#include "firmware/Firmware.h"

#include "dialogs/messagebox.h"
#include "firmware/firmwareimages.h"
#include "firmware/firmwareupdate.h"
#include "serial/VKR_ComDrv.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>

namespace k3vm5td {

namespace {
constexpr QSize kClientSize(328, 89);
const QColor kBackground(242, 247, 251);
constexpr int kFontPixels = 16;
constexpr int kStatusHeight = 16;
// Asked before an update in a build that carries placeholder images: they are not
// firmware, and a real module would not run after one was written into it.
const QString kPlaceholderCaption = QStringLiteral("K3VM_5TD");
const QString kPlaceholderQuestion = QStringLiteral("本程序内置的是占位映像，不是固件 ！\r"
                                                    "写入真实模块后，模块将不能运行。\r"
                                                    "仅用于模拟模块的测试。是否继续？");
} // namespace

const QString& placeholderQuestionText() {
    return kPlaceholderQuestion;
}

// Each stage kind returns its own text; both failure kinds leave the switch and get the text after
// it.
QString updateStatusText(const UpdateStage& stage) {
    switch (stage.kind) {
    case UpdateStage::Searching:
        return QStringLiteral("正在查找设备。。。");
    case UpdateStage::NoContact:
        return QStringLiteral("无法和设备通讯，请重新尝试");
    case UpdateStage::Connected:
        return QStringLiteral("已成功连接");
    case UpdateStage::Identified:
        return QStringLiteral("Boot:%1.%2").arg(stage.versionMajor()).arg(stage.versionMinor());
    case UpdateStage::Erasing:
        return QStringLiteral("正在擦除。。。");
    case UpdateStage::Writing:
        // percent is put in as given, followed by a percent sign.
        return QStringLiteral("写进度: %1%").arg(stage.percent);
    case UpdateStage::Done:
        return QStringLiteral("上载完成！");
    case UpdateStage::AttemptFailed:
    case UpdateStage::FailedForGood: // a retry replaces it before the window is painted
        break;
    }
    return QStringLiteral("连机失败！请检查通信线。");
}

// CustomizeWindowHint with only the title, system menu and close hints leaves the window without
// minimise or maximise buttons; the size is fixed below.
TFirmwareFrm::TFirmwareFrm(MessageSink& messages, QWidget* parent, std::unique_ptr<SerialLine> line)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      m_messages(messages), m_placeholders(firmwareImagesArePlaceholders()) {
    setWindowTitle(QStringLiteral("K3VM_5TD固件更新"));
    setFixedSize(kClientSize);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kBackground);
    setPalette(pal);
    setAutoFillBackground(true);
    QFont f(QStringLiteral("宋体"));
    f.setPixelSize(kFontPixels);
    setFont(f);

    Label1 = new QLabel(QStringLiteral("通信端口"), this);
    Label1->setGeometry(5, 10, 64, 16);

    Serial_Port = new QComboBox(this);
    // Item i holds COM(i + 1), and the update is handed the index, not the text.
    for (int i = 1; i <= 8; ++i)
        Serial_Port->addItem(QStringLiteral("COM%1").arg(i));
    Serial_Port->setGeometry(71, 6, 58, 24);
    // The main window keeps its port open while it is connected, and this modal window
    // hides its 断开连接 button: the update would only meet the port-in-use message.
    Serial_Port->setToolTip(QStringLiteral("升级前请先关闭本窗口，在主窗口按“断开连接”：\n"
                                           "主窗口连接着的串口，本窗口无法打开。"));

    ComboBox1 = new QComboBox(this);
    // The items follow the order of kFirmwareImages, and the update is handed only the current
    // index.
    for (const FirmwareImageEntry& image : kFirmwareImages)
        ComboBox1->addItem(QString::fromLatin1(image.selector.data(),
                                               static_cast<qsizetype>(image.selector.size())));
    ComboBox1->setGeometry(132, 6, 91, 24);

    BitBtn1 = new QPushButton(QStringLiteral("开始更新"), this);
    BitBtn1->setIcon(style()->standardIcon(QStyle::SP_ArrowUp));
    BitBtn1->setIconSize(QSize(16, 16));
    BitBtn1->setGeometry(224, 5, 102, 26);
    // Without auto-default, Enter in the window does not press the start button.
    BitBtn1->setAutoDefault(false);
    connect(BitBtn1, &QPushButton::clicked, this, &TFirmwareFrm::BitBtn1Click);

    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setGeometry(1, 38, 326, 20);

    Panel1 = new QLabel(QStringLiteral("就绪..."), this);
    Panel1->setGeometry(4, 65, 56, kStatusHeight);

    // The driver comes first, because the update is built on it.
    ComDriver = new TVKRCommDriver(this, std::move(line));
    Updater = new FirmwareUpdate(*ComDriver, this);
    // The selectors read the combo boxes each time the update calls them, so they see the choice
    // as it stands then.
    Updater->setPortSelector([this] { return Serial_Port->currentIndex(); });
    Updater->setImageSelector([this] { return ComboBox1->currentIndex(); });
    Updater->setHandlers(
        {[this] { STM_ISP(); }, [this] { OvertimeTTimer(); }, [this] { Timer5Timer(); }});
    connect(Updater, &FirmwareUpdate::stageChanged, this,
            [this](const UpdateStage& stage) { setStatus(updateStatusText(stage)); });
    connect(Updater, &FirmwareUpdate::progressChanged, ProgressBar1, &QProgressBar::setValue);
    // The line error is dropped; the message names only the port.
    connect(Updater, &FirmwareUpdate::portOpenFailed, this,
            [this](int comNumber, LineError) { showPortError(comNumber); });

    BitBtn1->setFocus();
}

TFirmwareFrm::~TFirmwareFrm() = default;

void TFirmwareFrm::BitBtn1Click() {
    // Declining the question returns before the update starts; a build with real images asks
    // nothing.
    if (m_placeholders &&
        !m_messages.ask(this, kPlaceholderCaption, kPlaceholderQuestion, MessageIcon::Warning))
        return;
    Updater->start();
}

void TFirmwareFrm::STM_ISP() {
    Updater->startAttempt();
}

void TFirmwareFrm::OvertimeTTimer() {
    Updater->onWatchdog();
}

void TFirmwareFrm::Timer5Timer() {
    Updater->step();
}

void TFirmwareFrm::FormShow() {
    // An update goes on while the window is hidden: shown again, the window shows where
    // it stands, never "ready" over a flash being written.
    if (Updater->running()) {
        // When the update has no stage yet, the status line keeps its text while the bar still
        // takes the update's position.
        if (const std::optional<UpdateStage> stage = Updater->stage())
            setStatus(updateStatusText(*stage));
        ProgressBar1->setValue(Updater->progressPosition());
        return;
    }
    setStatus(QStringLiteral("就绪..."));
}

void TFirmwareFrm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A show sent by the window system returns here, so only shows the program asks for centre the
    // window and move focus to the start button.
    if (event->spontaneous())
        return;
    // The primary screen is used when the window has no screen yet.
    if (const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen())
        move(s->availableGeometry().center() - rect().center());
    BitBtn1->setFocus();
    FormShow();
}

// The status line sizes itself to its text, as a label with automatic size would.
void TFirmwareFrm::setStatus(const QString& text) {
    Panel1->setText(text);
    // The width set at construction is only a start; each text replaces it with its own advance
    // width, at the fixed height.
    Panel1->resize(Panel1->fontMetrics().horizontalAdvance(text), kStatusHeight);
}

void TFirmwareFrm::showPortError(int comNumber) {
    m_messages.show(this, kPortErrorCaption, portErrorText(comNumber));
}

} // namespace k3vm5td
