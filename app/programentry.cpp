/*
 * Starts the windowed program. It checks the command line and answers --help, --version and usage
 * errors on the console. It then builds the application, its translation, the optional trace file,
 * the font substitutions, the message sink and the settings store, and shows the main window.
 * Options are parsed twice: from the raw argv before QApplication exists, and from the toolkit's
 * argument list afterwards. Only the second parse supplies the trace path.
 */
#include "app/Program.h"
#include "app/fonts.h"
#include "app/options.h"
#include "app/settingsstore.h"
#include "app/toolkittranslation.h"
#include "app/version.h"
#include "dialogs/messagebox.h"
#include "serial/tracingline.h"

#include <QApplication>

#include <cstdio>

#ifdef _WIN32
#include "serial/windowsapi.h"
#endif

namespace {

// Usage errors and an unwritable trace file exit with 2; help and version exit with 0.
constexpr int kExitUsage = 2;

// The last paragraph differs by platform because COM1..COM8 are led to devices differently on
// Windows and elsewhere.
const char kHelp[] =
    "Usage: k3vm5td [--trace FILE]\n"
    "\n"
    "The K3VM-5TD test program: watches the module's eight channels, writes "
    "their\nparameters and replaces its firmware, over a serial port.\n"
    "\n"
    "Options:\n"
    "  --trace FILE  write every frame the main window and the firmware "
    "window send\n"
    "                and receive to FILE, one frame per line, with the time "
    "in\n"
    "                microseconds, the window (main, firmware) and the "
    "direction\n"
    "  --version     print the version and which firmware images this build "
    "carries\n"
    "  --help        show this help\n"
    "\nThe toolkit's own options (-platform NAME, -style NAME, ...) are passed on.\n"
#ifdef _WIN32
    "\nThe port list's COM1..COM8 are the system's own ports unless the port map file\n"
    "%APPDATA%\\k3vm5td\\ports.conf leads them elsewhere, one COMn=DEVICE a line (e.g.\n"
    "COM1=COM12).\n";
#else
    "\nThe port list's COM1..COM8: K3VM5TD_COMn=DEVICE in the environment, or a line\n"
    "COMn=DEVICE in the port map file ~/.config/k3vm5td/ports.conf, leads COMn to a\n"
    "device. To try it against the simulated module:\n"
    "  k3vm5td-sim --demo --link /tmp/com1 &\n"
    "  K3VM5TD_COM1=/tmp/com1 k3vm5td\n";
#endif

// A windowed program on Windows starts without a console: for --version typed at a
// command prompt, write to the prompt's console unless the output is redirected.
void attachParentConsole() {
#ifdef _WIN32
    const auto unset = [](DWORD which) {
        const HANDLE h = ::GetStdHandle(which);
        return h == nullptr || h == INVALID_HANDLE_VALUE;
    };
    // stdout and stderr are checked apart. Only a stream without a handle is reopened on the
    // parent's console, so one redirected to a file keeps its target.
    const bool out = unset(STD_OUTPUT_HANDLE), err = unset(STD_ERROR_HANDLE);
    // When AttachConsole fails, for example because the parent has no console, nothing is
    // reopened.
    if ((out || err) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (out)
            std::freopen("CONOUT$", "w", stdout);
        if (err)
            std::freopen("CONOUT$", "w", stderr);
    }
#endif
}

int printAndExit(std::FILE* to, const char* text, int code) {
    // The console is attached only here, just before printing, so a normal start never touches it.
    attachParentConsole();
    std::fputs(text, to);
    std::fflush(to);
    return code;
}

int usageError(const QString& error) {
    // The message starts with the program's name and ends with a pointer to --help, on standard
    // error.
    return printAndExit(stderr,
                        ("k3vm5td: " + error + "\ntry 'k3vm5td --help'\n").toUtf8().constData(),
                        kExitUsage);
}

} // namespace

int main(int argc, char* argv[]) {
    // The options are checked before the toolkit starts: --help, --version and a usage
    // error need no display, and the toolkit would abort on a missing one.
    QStringList raw;
    for (int i = 1; i < argc; ++i)
        raw.append(QString::fromLocal8Bit(argv[i]));
    const k3vm5td::ProgramOptions early = k3vm5td::parseProgramOptions(raw);
    if (!early.error.isEmpty())
        return usageError(early.error);
    if (early.help)
        return printAndExit(stdout, kHelp, 0);
    if (early.version)
        return printAndExit(stdout, (k3vm5td::versionText() + '\n').toUtf8().constData(), 0);
    QApplication app(argc, argv);
    // The translation is installed right after QApplication, before the second parse and before
    // any window exists.
    k3vm5td::installToolkitTranslation(app);
    // The trace path is read again from the toolkit's list, which on Windows keeps paths
    // that the local code page cannot spell.
    const k3vm5td::ProgramOptions options =
        k3vm5td::parseProgramOptions(QCoreApplication::arguments().mid(1));
    if (!options.error.isEmpty())
        return usageError(options.error);
    // Without --trace, trace stays empty and Program receives the empty pointer.
    std::shared_ptr<k3vm5td::TraceSink> trace;
    if (!options.tracePath.isEmpty()) {
        trace = k3vm5td::TraceSink::open(options.tracePath);
        // A null result means the file could not be opened for writing, and the program stops
        // before any window appears.
        if (!trace)
            return printAndExit(
                stderr,
                ("k3vm5td: cannot write the trace file '" + options.tracePath + "'\n")
                    .toUtf8()
                    .constData(),
                kExitUsage);
    }
    k3vm5td::installFontSubstitutions();
    k3vm5td::BoxMessageSink messages;
    const auto store = k3vm5td::createPlatformSettingsStore();
    // messages and store are declared before program, so they are destroyed after it and outlive
    // the references it is given.
    k3vm5td::Program program(messages, *store, k3vm5td::createPlatformLine(), trace);
    program.showMainForm();
    // The event loop's return value becomes the exit code.
    return app.exec();
}
