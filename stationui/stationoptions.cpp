/*
 * Parses the station's command line into StationOptions, stopping at the first error and returning
 * the message in error. Three flags set booleans; five options take a value, joined with "=" or as
 * the next argument; --port may repeat and the others may appear once. The toolkit's own options,
 * as toolkitOption classes them, are skipped with any separate value, and anything else is an
 * error. stationHelpText gives the usage text for these options.
 */
#include "stationui/stationoptions.h"

#include "app/options.h"

namespace k3vm5td::stationui {

StationOptions parseStationOptions(const QStringList& arguments) {
    StationOptions o;
    // The lambda stores the message and returns a copy of o, so fields parsed so far come back
    // with the error.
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
        if (a == QLatin1String("--yes")) {
            o.yes = true;
            continue;
        }
        // The options with a value: "--name VALUE" or "--name=VALUE".
        QString name = a, value;
        bool hasValue = false;
        // Only a "--" argument with a name before "=" is split: "--db=sqlite:a.db" gives name
        // "--db" and value "sqlite:a.db", and later "=" signs stay in the value. "--=x" and
        // single-dash arguments are taken whole.
        if (const qsizetype eq = a.indexOf(QLatin1Char('='));
            a.startsWith(QLatin1String("--")) && eq > 2) {
            name = a.left(eq);
            value = a.mid(eq + 1);
            hasValue = true;
        }
        static const QStringList withValue{"--profile", "--port", "--report-dir", "--db",
                                           "--station"};
        if (withValue.contains(name)) {
            if (!hasValue) {
                if (i + 1 >= arguments.size())
                    return fail(QStringLiteral("%1 needs a value").arg(name));
                // The next argument is taken even when it starts with a dash: "--port --yes" makes
                // "--yes" a port.
                value = arguments[++i];
            }
            // An empty value, as in "--db=", is rejected, which also lets an empty profile path or
            // report folder mean not given.
            if (value.isEmpty())
                return fail(QStringLiteral("%1 needs a value").arg(name));
            if (name == QLatin1String("--port")) {
                o.ports << value;
                continue;
            }
            // The value is stored before the repeat is checked, but a repeat still ends the parse
            // with an error.
            const auto once = [&](bool given) {
                return given ? QStringLiteral("%1 given more than once").arg(name) : QString();
            };
            QString twice;
            if (name == QLatin1String("--profile")) {
                twice = once(!o.profilePath.isEmpty());
                o.profilePath = value;
            } else if (name == QLatin1String("--report-dir")) {
                twice = once(!o.reportDir.isEmpty());
                o.reportDir = value;
            } else if (name == QLatin1String("--db")) {
                twice = once(o.db.has_value());
                o.db = value;
            } else {
                twice = once(o.station.has_value());
                o.station = value;
            }
            if (!twice.isEmpty())
                return fail(twice);
            continue;
        }
        // A toolkit option with a separate value consumes the next argument; one at the end with
        // no value is an error.
        switch (toolkitOption(a)) {
        case Toolkit::WithValue:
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
        // A lone "-" counts as an unexpected argument, not an unknown option.
        if (a.startsWith(QLatin1Char('-')) && a.size() > 1)
            return fail(QStringLiteral("unknown option '%1'").arg(a));
        return fail(QStringLiteral("unexpected argument '%1'").arg(a));
    }
    // The count is checked after every argument is read; zero ports passes here.
    if (o.ports.size() > 8)
        return fail(QStringLiteral("--port given %1 times; a station has 1 to 8 slots")
                        .arg(o.ports.size()));
    return o;
}

// The text names the options parsed above, how the store and station name default, and the exit
// status of 0 or 2.
QString stationHelpText() {
    return QStringLiteral(
        "Usage: k3vm5td-station [--profile FILE] [--port DEV]... [--report-dir DIR]\n"
        "                       [--db URL] [--station NAME] [--yes]\n"
        "\n"
        "K3VM-5TD 测试站: the production test station. One slot per port, side by side;\n"
        "an operator scans a module's serial number (ending with Enter) into a slot and\n"
        "the slot tests that module, records the result and writes its report.\n"
        "\n"
        "Options:\n"
        "  --profile FILE    the station's profile (an INI file: the test's parameters\n"
        "                    and limits, the slots' ports, the report folder, the store,\n"
        "                    the station's name, an optional firmware to flash first);\n"
        "                    without it the last profile used, if any\n"
        "  --port DEV        a slot's port (repeatable, one slot each, 1 to 8): COMn, a\n"
        "                    device path, or a /dev/serial/by-path name; replaces the\n"
        "                    profile's slots\n"
        "  --report-dir DIR  write each module's HTML report into DIR\n"
        "  --db URL          the record store: sqlite:PATH or postgresql://user@host/db\n"
        "                    (default: K3VM5TD_DB, else the local store)\n"
        "  --station NAME    the station's name in the records (default: the host name)\n"
        "  --yes             do not ask before the first start (a fixture that is always\n"
        "                    connected)\n"
        "  --version         print the version\n"
        "  --help            show this help\n"
        "\n"
        "The toolkit's own options (-platform NAME, -style NAME, ...) are passed on.\n"
        "Exit status: 0 when closed normally, 2 for a usage error or a bad profile.\n");
}

} // namespace k3vm5td::stationui
