#pragma once

// TMainForm: the main window. It connects to the module on the chosen port, drives the
// poll cycle with Timer1, shows the channels in StringGrid1 and opens the write dialogs
// and the firmware window. The poll state and RegisterImage live in the MainState it is
// given (one per program); the protocol lives in ModbusRtu and PollCycle.

#include "app/mainstate.h"
#include "dialogs/dialoghost.h"
#include "modbus/MODBUS_RTU.h"
#include "serial/VKR_ComDrv.h"

#include <QTimer>
#include <QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QPainter;
class QPushButton;

namespace k3vm5td {

class MessageSink;
class SettingsStore;
class TBannerGroupBox;
class TBevel;
class TFirmwareFrm;
class TGradientPanel;
class TMonON_OFFf;
class TMonitorDWf;
class TMonitorDf;
class TPortComboBox;
class TShape;
class TSpinEdit;
class TStringGrid;

inline constexpr int kMainClientWidth = 858;
inline constexpr int kMainClientHeight = 352;
inline constexpr std::uint32_t kLampOff = 0xFFBB84; // light blue, 0x00BBGGRR
inline constexpr std::uint32_t kLampOn = 0x00FF00;  // lime
inline constexpr auto kClockInterval = std::chrono::milliseconds(500);

class TMainForm : public QWidget, public DialogHost {
    Q_OBJECT
public:
    TMainForm(MainState& state, MessageSink& messages, SettingsStore& store,
              std::unique_ptr<SerialLine> line = createPlatformLine(), QWidget* parent = nullptr);
    ~TMainForm() override;

    // The windows created after this one, which it shows modally.
    void setWindows(TMonitorDf* monitorD, TFirmwareFrm* firmware, TMonitorDWf* monitorDW,
                    TMonON_OFFf* monOnOff);

    // --- controls, in the order of the form ---
    TGradientPanel* RzBackground1 = nullptr;
    TBevel* Bevel2 = nullptr;
    QLabel* TimerStr = nullptr;
    TStringGrid* StringGrid1 = nullptr;
    TBannerGroupBox* GroupBox1 = nullptr;
    TGradientPanel* RzBackground2 = nullptr;
    QLabel* Label1 = nullptr;
    TPortComboBox* ComboBox1 = nullptr;
    TShape* Shape1 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label7 = nullptr;
    TSpinEdit* SpinEdit1 = nullptr;
    QLabel* Label6 = nullptr;
    QLineEdit* Edit4 = nullptr;
    QPushButton* SpeedButton1 = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QTimer TimerSec;
    TVKRCommDriver ComDriver;

    // --- event handlers ---
    void FormCreate();
    void FormShow();
    void FormClose();
    void TimerSecTimer();
    bool OpenComPort();
    void SpeedButton1Click();
    void SpinEdit1Change();
    void BitBtn1Click();
    void Timer1Timer();
    void StringGrid1DrawCell(QPainter& canvas, int ACol, int ARow, const QRect& Rect,
                             const QColor& gridTextColour);
    void StringGrid1SelectCell(int ACol, int ARow, bool& CanSelect);
    void StringGrid1DblClick();

    // --- Timer1: enabled while connected; an interval below 1 ms keeps it from ticking ---
    bool timer1Enabled() const { return m_timer1Enabled; }
    int timer1Interval() const { return m_timer1Interval; }
    bool timer1Ticking() const { return m_timer1.isActive(); }

    // --- DialogHost, for the write dialogs ---
    bool isConnected() const override;
    void stopPoll() override;
    void startPoll() override;
    bool WriteRegister(std::int32_t reg, std::uint16_t value) override;
    void pause(std::chrono::milliseconds ms) override;

    ModbusRtu& rtu() { return m_rtu; }
    MainState& state() { return m_state; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void createControls();
    void setTimer1Enabled(bool on);
    void setTimer1Interval(int ms);
    void applyTimer1();

    MainState& m_state;
    MessageSink& m_messages;
    SettingsStore& m_store;
    ModbusRtu m_rtu;
    PollCycle m_poll;
    QTimer m_timer1;
    bool m_timer1Enabled = false;
    int m_timer1Interval = 50;
    bool m_shown = false;
    bool m_closed = false;

    TMonitorDf* m_monitorD = nullptr;
    TFirmwareFrm* m_firmware = nullptr;
    TMonitorDWf* m_monitorDW = nullptr;
    TMonON_OFFf* m_monOnOff = nullptr;
};

} // namespace k3vm5td
