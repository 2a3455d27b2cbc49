#pragma once

// The firmware update window.

#include <QDialog>

class QComboBox;

namespace k3vm5td {

class MessageSink;

class TFirmwareFrm : public QDialog {
    Q_OBJECT
public:
    explicit TFirmwareFrm(MessageSink& messages, QWidget* parent = nullptr);

    QComboBox* Serial_Port = nullptr; // COM1..COM8, set by the main window before showing

private:
    MessageSink& m_messages;
};

} // namespace k3vm5td
