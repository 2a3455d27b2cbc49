// k3vm5td-screenshot FILE [--connect] [--wait MS]: renders the main window into a PNG,
// optionally after connecting on COM1 and polling for a while. Keeps no settings and
// shows no boxes (what a box would say goes to stderr).

#include "app/Main.h"
#include "app/Program.h"
#include "app/fonts.h"
#include "app/settingsstore.h"
#include "dialogs/messagebox.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

// This store reports the key as present but never opens it. Under SettingsKeeper's rules, nothing
// is applied at show and nothing is written at close.
class NoStore final : public k3vm5td::SettingsStore {
public:
    bool keyExists() override { return true; }
    bool openKey() override { return false; }
    bool createKey() override { return true; }
    bool readString(const std::string&, std::string&) override { return false; }
    bool writeString(const std::string&, const std::string&) override { return false; }
    void closeKey() override {}
};

class StderrSink final : public k3vm5td::MessageSink {
public:
    int count = 0;
    void show(QWidget*, const QString& caption, const QString& text, k3vm5td::MessageIcon,
              bool) override {
        // count tallies every message and question that would have been shown.
        ++count;
        std::fprintf(stderr, "k3vm5td-screenshot: message \"%s\": %s\n", qUtf8Printable(caption),
                     qUtf8Printable(text));
    }
    bool ask(QWidget*, const QString& caption, const QString& text, k3vm5td::MessageIcon) override {
        ++count;
        std::fprintf(stderr, "k3vm5td-screenshot: question \"%s\": %s (answered No)\n",
                     qUtf8Printable(caption), qUtf8Printable(text));
        // Every question is answered No.
        return false;
    }
};

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // mid(1) drops the program name. The last argument that is not an option becomes the file, and
    // a "--wait" with nothing after it is taken as the file name.
    QStringList args = app.arguments().mid(1);
    bool connectFirst = false;
    int waitMs = 0;
    QString file;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--connect"))
            connectFirst = true;
        else if (args[i] == QLatin1String("--wait") && i + 1 < args.size())
            waitMs = args[++i].toInt();
        else
            file = args[i];
    }
    if (file.isEmpty()) {
        std::fprintf(stderr, "usage: k3vm5td-screenshot FILE [--connect] [--wait MS]\n");
        // Exit code 2 marks a usage error; 1 marks a failed connection, a missing reply or a
        // failed write.
        return 2;
    }
    k3vm5td::installFontSubstitutions();
    StderrSink messages;
    NoStore store;
    k3vm5td::Program program(messages, store);
    program.showMainForm();
    k3vm5td::TMainForm& form = *program.MainForm;
    if (connectFirst) {
        // Clicking the button starts the connection. If the button is still unchecked afterwards,
        // the connection failed and no image is made.
        form.SpeedButton1->click();
        if (!form.SpeedButton1->isChecked())
            return 1;
    }
    int rc = 0;
    // The lambda runs once the event loop has run for waitMs, which lets the connection poll
    // meanwhile. It captures by reference, which works because form, rc and app outlive
    // app.exec().
    QTimer::singleShot(waitMs, &app, [&] {
        // A text of "0" in Edit4 after connecting is taken as no reply having been accepted; the
        // screenshot is still saved.
        if (connectFirst && form.Edit4->text() == QLatin1String("0")) {
            std::fprintf(stderr, "k3vm5td-screenshot: no reply accepted from the module\n");
            rc = 1;
        }
        if (!form.grab().save(file, "PNG")) {
            std::fprintf(stderr, "k3vm5td-screenshot: cannot write %s\n", qUtf8Printable(file));
            rc = 1;
        }
        app.quit();
    });
    app.exec();
    return rc;
}
