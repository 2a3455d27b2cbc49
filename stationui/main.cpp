// k3vm5td-station: the production test station. Options and the profile are checked
// before any window opens; then one window with a slot per port.

#include "app/fonts.h"
#include "app/toolkittranslation.h"
#include "cli/testreport.h"
#include "dialogs/messagebox.h"
#include "records/reportname.h"
#include "records/storeurl.h"
#include "stationui/profile.h"
#include "stationui/stationoptions.h"
#include "stationui/stationwindow.h"

#include <QApplication>
#include <QDateTime>
#include <QSysInfo>

#include <cstdio>

#ifdef _WIN32
#include "serial/windowsapi.h"
#endif

namespace {

using namespace k3vm5td;
using namespace k3vm5td::stationui;

constexpr int kExitUsage = 2;

// A windowed program on Windows starts without a console: for --help typed at a prompt,
// write to the prompt's console unless the output is redirected.
void attachParentConsole() {
#ifdef _WIN32
    const auto unset = [](DWORD which) {
        const HANDLE h = ::GetStdHandle(which);
        return h == nullptr || h == INVALID_HANDLE_VALUE;
    };
    const bool out = unset(STD_OUTPUT_HANDLE), err = unset(STD_ERROR_HANDLE);
    if ((out || err) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (out)
            std::freopen("CONOUT$", "w", stdout);
        if (err)
            std::freopen("CONOUT$", "w", stderr);
    }
#endif
}

int printAndExit(std::FILE* to, const QString& text, int code) {
    attachParentConsole();
    std::fputs(text.toUtf8().constData(), to);
    std::fflush(to);
    return code;
}

int usageError(const QString& error) {
    return printAndExit(
        stderr, QStringLiteral("k3vm5td-station: %1\ntry 'k3vm5td-station --help'\n").arg(error),
        kExitUsage);
}

// The module's report as `k3vm5td-cli test --report-dir` writes it: the same page, in a
// file named after the module and its outcome that never replaces another.
bool writeReport(const QString& dir, const records::Record& record, const station::ModuleTest& test,
                 const station::TestPlan& plan, QString& pathOrWhy) {
    QString path, why;
    if (!cli::writeModuleReport(dir, cli::ReportedModule{&test, record, {}}, plan, path, why)) {
        pathOrWhy = why;
        return false;
    }
    pathOrWhy = path;
    return true;
}

// The profile and the options together, or a usage error. Without --profile the last
// profile used is taken when it still reads; one that does not is said in the window.
bool readContext(const StationOptions& options, StationContext& ctx, QString& error,
                 QString& notice) {
    StationProfile& profile = ctx.profile;
    profile.plan = defaultPlan();
    if (!options.profilePath.isEmpty()) {
        if (!loadProfile(options.profilePath, profile, error))
            return false;
    } else if (const QString last = lastProfilePath(); !last.isEmpty() && options.ports.isEmpty()) {
        QString why;
        if (!loadProfile(last, profile, why)) {
            notice = QStringLiteral("上次使用的配置文件无法读取，已使用默认测试参数：%1").arg(why);
            profile = {};
            profile.plan = defaultPlan();
        }
    }
    if (!applyOptions(options, profile, error))
        return false;
    records::UrlProblem why = records::UrlProblem::None;
    records::StoreSource source = records::StoreSource::Default;
    const std::optional<records::StoreUrl> store = records::chooseStore(profile.db, why, &source);
    if (!store) {
        // The text is not echoed: it may hold a password.
        error = QStringLiteral("%1: not a record store URL (sqlite:PATH or "
                               "postgresql://user@host/db)")
                    .arg(source == records::StoreSource::Environment
                             ? QString::fromLatin1(records::kStoreEnvironment)
                             : QStringLiteral("--db"));
        return false;
    }
    ctx.store = *store;
    ctx.stationName = profile.station.isEmpty() ? QSysInfo::machineHostName() : profile.station;
    ctx.toolVersion = QStringLiteral(K3VM5TD_VERSION);
    return true;
}

} // namespace

int main(int argc, char* argv[]) {
    QStringList raw;
    for (int i = 1; i < argc; ++i)
        raw.append(QString::fromLocal8Bit(argv[i]));
    const StationOptions early = parseStationOptions(raw);
    if (!early.error.isEmpty())
        return usageError(early.error);
    if (early.help)
        return printAndExit(stdout, stationHelpText(), 0);
    if (early.version)
        return printAndExit(stdout, QStringLiteral("k3vm5td-station " K3VM5TD_VERSION "\n"), 0);
    // The profile is read before the window too: a wrong one is refused, not half-used.
    auto context = std::make_shared<StationContext>();
    QString error, notice;
    if (!readContext(early, *context, error, notice))
        return usageError(error);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("k3vm5td-station"));
    installToolkitTranslation(app);
    installFontSubstitutions();
    // Without a slot given anywhere the station has the main window's first port.
    if (context->profile.ports.isEmpty())
        context->profile.ports << QStringLiteral("COM1");
    if (!context->profile.path.isEmpty())
        rememberProfile(context->profile.path);
    context->writeReport = writeReport;

    BoxMessageSink messages;
    StationWindow window(context, messages, !early.yes);
    window.showMaximized();
    if (!notice.isEmpty())
        messages.show(&window, QStringLiteral("K3VM-5TD 测试站"), notice, MessageIcon::Warning,
                      false);
    return app.exec();
}
