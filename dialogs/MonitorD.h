#pragma once

// The 16-bit register write dialog.

#include <QDialog>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace k3vm5td {

class DialogHost;
class MessageSink;

class TMonitorDf : public QDialog {
    Q_OBJECT
public:
    TMonitorDf(DialogHost& host, MessageSink& messages, QWidget* parent = nullptr);

    QGroupBox* GroupBox1 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Edit2 = nullptr; // register number, shown only
    QPushButton* BitBtn1 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* Edit1 = nullptr; // the value box
    QPushButton* BitBtn3 = nullptr;

private:
    DialogHost& m_host;
    MessageSink& m_messages;
};

} // namespace k3vm5td
