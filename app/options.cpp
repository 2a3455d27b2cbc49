/*
 * Sorts command-line arguments into this program's own options, toolkit options to let through,
 * and usage errors. toolkitOption strips one or two leading dashes and matches the bare name
 * against two fixed tables. parseProgramOptions walks the arguments once, handles --help,
 * --version and --trace itself and asks toolkitOption about the rest. It stops at the first error.
 */
#include "app/options.h"

#include <array>

namespace k3vm5td {

namespace {

// The toolkit's command-line options (QGuiApplication, QApplication and the X11 platform),
// which it takes with one dash or two; the first group takes a value in the next argument
// or after '='.
constexpr std::array kToolkitWithValue = {"platform",
                                          "platformpluginpath",
                                          "platformtheme",
                                          "plugin",
                                          "qwindowgeometry",
                                          "qwindowicon",
                                          "qwindowtitle",
                                          "session",
                                          "style",
                                          "stylesheet",
                                          "display",
                                          "geometry",
                                          "title",
                                          "name",
                                          "visual",
                                          "ncols",
                                          "cmap",
                                          "fn",
                                          "font",
                                          "bg",
                                          "background",
                                          "fg",
                                          "foreground",
                                          "btn",
                                          "button"};
// Flags take no value, so they match only when no '=' follows the name.
constexpr std::array kToolkitFlags = {"reverse", "widgetcount", "nograb",
                                      "dograb",  "sync",        "testability"};

} // namespace

Toolkit toolkitOption(const QString& arg) {
    QString name = arg;
    // Two dashes are tried before one, so "--style" loses both. An argument without a leading dash
    // is never a toolkit option.
    if (name.startsWith(QLatin1String("--")))
        name.remove(0, 2);
    else if (name.startsWith(QLatin1Char('-')))
        name.remove(0, 1);
    else
        return Toolkit::No;
    // Only the part before the first '=' is compared: "-style=fusion" matches as a joined value,
    // while "--reverse=1" matches no flag and yields No.
    const qsizetype eq = name.indexOf(QLatin1Char('='));
    const QString bare = eq < 0 ? name : name.left(eq);
    for (const char* o : kToolkitWithValue)
        if (bare == QLatin1String(o))
            return eq < 0 ? Toolkit::WithValue : Toolkit::WithJoinedValue;
    if (eq < 0)
        for (const char* o : kToolkitFlags)
            if (bare == QLatin1String(o))
                return Toolkit::Flag;
    return Toolkit::No;
}

ProgramOptions parseProgramOptions(const QStringList& arguments) {
    ProgramOptions o;
    const QString option = QStringLiteral("--trace");
    const QString withValue = option + QLatin1Char('=');
    // fail sets the error and returns a copy of o. Help, version or a trace path seen before the
    // failing argument stay set, but the error tells the caller to stop.
    const auto fail = [&o](const QString& error) {
        o.error = error;
        return o;
    };
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o.help = true;
            continue;
        }
        if (a == QLatin1String("--version")) {
            o.version = true;
            continue;
        }
        QString path;
        // The separate form takes the next argument whatever it is, even one starting with a dash.
        if (a == option) {
            if (i + 1 >= arguments.size())
                return fail(QStringLiteral("--trace needs a FILE"));
            path = arguments[++i];
        } else if (a.startsWith(withValue)) {
            path = a.mid(withValue.size());
        } else {
            switch (toolkitOption(a)) {
            case Toolkit::WithValue:
                // A toolkit option that needs a value fails when it is the last argument.
                // Otherwise its value is skipped unchecked.
                if (i + 1 >= arguments.size())
                    return fail(QStringLiteral("%1 needs a value").arg(a));
                ++i;
                continue;
            case Toolkit::Flag:
            case Toolkit::WithJoinedValue:
                continue;
            case Toolkit::No:
                break;
            }
            // A lone "-" does not count as an option and is reported as an unexpected argument.
            if (a.startsWith(QLatin1Char('-')) && a.size() > 1)
                return fail(QStringLiteral("unknown option '%1'").arg(a));
            return fail(QStringLiteral("unexpected argument '%1'").arg(a));
        }
        // "--trace=" or an empty next argument fails with the same words as a missing FILE.
        if (path.isEmpty())
            return fail(QStringLiteral("--trace needs a FILE"));
        // A second --trace fails even when it names the same file.
        if (!o.tracePath.isEmpty())
            return fail(QStringLiteral("--trace given more than once"));
        o.tracePath = path;
    }
    return o;
}

} // namespace k3vm5td
