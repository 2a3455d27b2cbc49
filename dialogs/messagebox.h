#pragma once

// Every message box of the program goes through a MessageSink, so that tests record what
// a window would say instead of blocking on a modal box.

#include <QString>
#include <vector>

class QWidget;

namespace k3vm5td {

enum class MessageIcon { Information, Warning };

// The box for a port that does not open: its caption, the main window's text, and the
// firmware window's, which names COMn (n = the selector index plus 1).
inline const QString kPortErrorCaption = QStringLiteral("串口错误");
inline const QString kPortErrorText =
    QStringLiteral("当前串口号已经被占用，或其它错误 ！\r请选择其它串口，或检查串口设置是否正确。");
QString portErrorText(int comNumber);

struct MessageRecord {
    QString caption;
    QString text;
    MessageIcon icon = MessageIcon::Information;
    bool stayOnTop = false;
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    // Shows a modal box with one OK button, owned by owner; returns when it is closed.
    virtual void show(QWidget* owner, const QString& caption, const QString& text,
                      MessageIcon icon = MessageIcon::Information, bool stayOnTop = false) = 0;
    // Shows a modal box with Yes and No, owned by owner; true when the user chose Yes.
    // No is the default button, and closing the box counts as No.
    virtual bool ask(QWidget* owner, const QString& caption, const QString& text,
                     MessageIcon icon) = 0;
};

// The real thing: QMessageBox.
class BoxMessageSink final : public MessageSink {
public:
    void show(QWidget* owner, const QString& caption, const QString& text, MessageIcon icon,
              bool stayOnTop) override;
    bool ask(QWidget* owner, const QString& caption, const QString& text,
             MessageIcon icon) override;
};

// For tests: remembers every message and question, returns at once, and answers every
// question with answer.
class RecordingMessageSink final : public MessageSink {
public:
    std::vector<MessageRecord> shown;
    std::vector<MessageRecord> asked;
    bool answer = false;
    void show(QWidget*, const QString& caption, const QString& text, MessageIcon icon,
              bool stayOnTop) override {
        shown.push_back({caption, text, icon, stayOnTop});
    }
    bool ask(QWidget*, const QString& caption, const QString& text, MessageIcon icon) override {
        asked.push_back({caption, text, icon, false});
        return answer;
    }
    QString lastText() const { return shown.empty() ? QString() : shown.back().text; }
};

} // namespace k3vm5td
