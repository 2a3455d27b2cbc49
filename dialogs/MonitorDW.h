#pragma once

// The 32-bit write dialog: low word to register n, then the high word to n + 1.

#include <QDialog>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace k3vm5td {

class DialogHost;
class MessageSink;

class TMonitorDWf : public QDialog {
    Q_OBJECT
public:
    TMonitorDWf(DialogHost& host, MessageSink& messages, QWidget* parent = nullptr);

    QGroupBox* GroupBox1 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QPushButton* BitBtn3 = nullptr;

private:
    DialogHost& m_host;
    MessageSink& m_messages;
};

} // namespace k3vm5td
