#pragma once

// The ON/OFF dialog: writes 1 or 0 to a channel's run command register (its Tag). The
// grid sets the caption ("D" and the register number) and Tag, then shows it modally.

#include <QDialog>

#include <cstdint>

class QKeyEvent;
class QPushButton;

namespace k3vm5td {

class DialogHost;
class MessageSink;

class TMonON_OFFf : public QDialog {
    Q_OBJECT
public:
    TMonON_OFFf(DialogHost& host, MessageSink& messages, QWidget* parent = nullptr);

    std::int32_t Tag = 0;           // the register to write
    QPushButton* BitBtn1 = nullptr; // "ON"
    QPushButton* BitBtn2 = nullptr; // "OFF"

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BitBtn1Click();
    void BitBtn2Click();
    void writeRunCommand(std::uint16_t value);

    DialogHost& m_host;
    MessageSink& m_messages;
};

} // namespace k3vm5td
