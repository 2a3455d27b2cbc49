#pragma once

// The 16-bit register write dialog. The grid fills Edit2 (register number) and Edit1
// (current value), then shows it modally.

#include <QDialog>

class QCheckBox;
class QGroupBox;
class QKeyEvent;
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

    static constexpr int kValueLimit = 65535;
    static constexpr int kValueDigits = 5; // characters the keyboard may put in Edit1

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormShow();
    void Edit1Change();
    bool Edit1KeyPress(const QKeyEvent& key); // true: the key is dropped
    bool Edit1KeyDown(const QKeyEvent& key);  // true: Enter or Esc, acted on
    void BitBtn1Click();
    void BitBtn3Click();
    void say(const QString& text);

    DialogHost& m_host;
    MessageSink& m_messages;
};

} // namespace k3vm5td
