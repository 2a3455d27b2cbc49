#include "Program.h"
#include "fonts.h"
#include "messagebox.h"
#include "settingsstore.h"
#include "version.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", k3vm5td::versionText().toUtf8().constData());
            return 0;
        }
    QApplication app(argc, argv);
    k3vm5td::installFontSubstitutions();
    k3vm5td::BoxMessageSink messages;
    const auto store = k3vm5td::createPlatformSettingsStore();
    k3vm5td::Program program(messages, *store);
    program.showMainForm();
    return app.exec();
}
