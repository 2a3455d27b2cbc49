#pragma once

// Every message box of the program goes through a MessageSink, so that tests record what
// a window would say instead of blocking on a modal box.

#include <QString>
#include <vector>

class QWidget;

namespace k3vm5td {

enum class MessageIcon { Information, Warning };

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
};

// The real thing: QMessageBox.
class BoxMessageSink final : public MessageSink {
public:
    void show(QWidget* owner, const QString& caption, const QString& text, MessageIcon icon,
              bool stayOnTop) override;
};

// For tests: remembers every message and returns at once.
class RecordingMessageSink final : public MessageSink {
public:
    std::vector<MessageRecord> shown;
    void show(QWidget*, const QString& caption, const QString& text, MessageIcon icon,
              bool stayOnTop) override {
        shown.push_back({caption, text, icon, stayOnTop});
    }
    QString lastText() const { return shown.empty() ? QString() : shown.back().text; }
};

} // namespace k3vm5td
