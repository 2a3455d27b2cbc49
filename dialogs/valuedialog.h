#pragma once

// What the 16-bit and the 32-bit write dialogs share: the same controls, names, texts and
// tab order in a few different widths, the value box's key filter, Enter and Esc, the
// connection check and the paused write. A dialog adds its range check (step 2 of
// Edit1Change) and the words it writes for the value box's text.

#include <QDialog>
#include <QSize>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class QCheckBox;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace k3vm5td {

class DialogHost;
class MessageSink;

// Where the two value dialogs differ in their layout and their box.
struct ValueDialogShape {
    QString caption;
    QSize client;
    int groupWidth = 0;
    int editWidth = 0;
    int buttonLeft = 0;
    int valueMaxLength = 0; // the box's hard limit; see the dialogs for why
    int typedDigits = 0;    // characters the keyboard may put in the box
    QString initialValue;
    bool stayOnTop = false; // the dialog and its message boxes
    int wordCount = 1;      // registers written, from Edit2's number on
};

class ValueWriteDialog : public QDialog {
    Q_OBJECT
public:
    QGroupBox* GroupBox1 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Edit2 = nullptr; // register number, shown only
    QPushButton* BitBtn1 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* Edit1 = nullptr; // the value box
    QPushButton* BitBtn3 = nullptr;

protected:
    ValueWriteDialog(DialogHost& host, MessageSink& messages, const ValueDialogShape& shape,
                     QWidget* parent);

    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // A message box owned by the dialog, with the write dialogs' caption.
    void say(const QString& text);

    // The value box holds value, read as a whole number: report it and put the nearest
    // allowed value in the box when it is out of range.
    virtual void checkRange(std::int64_t value) = 0;
    // The words to write for the value box's text, low word first, wordCount of them;
    // nothing when the text cannot be read.
    virtual std::optional<std::vector<std::uint16_t>> wordsToWrite(const QString& text) const = 0;

private:
    void Edit1Change();
    bool Edit1KeyPress(const QKeyEvent& key); // true: the key is dropped
    bool Edit1KeyDown(const QKeyEvent& key);  // true: Enter or Esc, acted on
    void BitBtn1Click();
    void BitBtn3Click();

    DialogHost& m_host;
    MessageSink& m_messages;
    const int m_typedDigits;
    const bool m_stayOnTop;
    const int m_wordCount;
};

} // namespace k3vm5td
