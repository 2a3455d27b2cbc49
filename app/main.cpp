#include "Program.h"
#include "fonts.h"
#include "messagebox.h"
#include "settingsstore.h"
#include "version.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace {

// A windowed program on Windows starts without a console: for --version typed at a
// command prompt, write to the prompt's console unless the output is redirected.
void attachParentConsole() {
#ifdef _WIN32
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if ((out == nullptr || out == INVALID_HANDLE_VALUE) && ::AttachConsole(ATTACH_PARENT_PROCESS))
        std::freopen("CONOUT$", "w", stdout);
#endif
}

} // namespace

int main(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            attachParentConsole();
            std::printf("%s\n", k3vm5td::versionText().toUtf8().constData());
            std::fflush(stdout);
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
