// Placeholder of the firmware window until its exchange lands.

#include "Firmware.h"

#include <QComboBox>

namespace k3vm5td {

TFirmwareFrm::TFirmwareFrm(MessageSink& messages, QWidget* parent)
    : QDialog(parent), m_messages(messages) {
    Serial_Port = new QComboBox(this);
    for (int i = 1; i <= 8; ++i)
        Serial_Port->addItem(QStringLiteral("COM%1").arg(i));
}

} // namespace k3vm5td
