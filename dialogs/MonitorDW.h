#pragma once

// The 32-bit write dialog: low word to register n, then the high word to n + 1. The grid
// fills Edit2 (register number) and Edit1 (current value, signed, so values of 2^31 and
// more read negative), then shows it modally.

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

class TMonitorDWf : public QDialog {
    Q_OBJECT
public:
    TMonitorDWf(DialogHost& host, MessageSink& messages, QWidget* parent = nullptr);

    QGroupBox* GroupBox1 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Edit2 = nullptr; // register number, shown only
    QPushButton* BitBtn1 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* Edit1 = nullptr; // the value box
    QPushButton* BitBtn3 = nullptr;

    static constexpr int kValueLimit = 2147483647;
    static constexpr int kValueDigits = 10; // characters the keyboard may put in Edit1

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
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
