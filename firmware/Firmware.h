#pragma once

// The firmware update window: port and image selectors, the start button, a progress bar
// and a status line. The update itself is a FirmwareUpdate on the window's own serial
// driver; the window forwards its button and shows what the update reports.

#include "firmware/updatestage.h"
#include "serial/serialline.h"

#include <QDialog>

#include <memory>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace k3vm5td {

class MessageSink;
class TVKRCommDriver;
class FirmwareUpdate;

// The question the start button asks first in a build that carries placeholder images.
const QString& placeholderQuestionText();

// What the status line says at a stage of the update.
QString updateStatusText(const UpdateStage& stage);

class TFirmwareFrm : public QDialog {
    Q_OBJECT
public:
    // line: what the window's own driver opens (the platform's port, or one wrapped in a
    // trace).
    explicit TFirmwareFrm(MessageSink& messages, QWidget* parent = nullptr,
                          std::unique_ptr<SerialLine> line = createPlatformLine());
    ~TFirmwareFrm() override;

    QLabel* Label1 = nullptr;
    QComboBox* Serial_Port = nullptr; // COM1..COM8, set by the main window before showing
    QComboBox* ComboBox1 = nullptr;   // the image: "CAN:500K" or "CAN:250K"
    QPushButton* BitBtn1 = nullptr;   // start
    QProgressBar* ProgressBar1 = nullptr;
    QLabel* Panel1 = nullptr; // the status line

    // The window's own port, separate from the main window's.
    TVKRCommDriver* ComDriver = nullptr;
    FirmwareUpdate* Updater = nullptr;

    void BitBtn1Click();
    void FormShow();
    // The handlers of one attempt and of the ticks of OvertimeT and Timer5: the update's
    // retries and its two timers call these, and these call the update.
    void STM_ISP();        // one attempt
    void OvertimeTTimer(); // one watchdog tick
    void Timer5Timer();    // one step of the bootloader exchange

    // Whether the images this window flashes are placeholders (by default what the build
    // carries); tests set it to see both kinds of build.
    void setImagesArePlaceholders(bool placeholders) { m_placeholders = placeholders; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setStatus(const QString& text);
    void showPortError(int comNumber);

    MessageSink& m_messages;
    bool m_placeholders;
};

} // namespace k3vm5td
