/*
 * Splits the CLI's argument list in three passes. expandShortOptions turns -p and -j into --port
 * and --json; findCommand picks the command word, using every command's option specs so that an
 * option's value is never taken for it; parseArgs then checks the whole line against one command's
 * options. A "--" ends the options in all three passes. Text shaped like a negative decimal or 0x
 * number counts as an argument, not an option. The number parsers accept at most twelve digits,
 * and parseChannel builds on them.
 */
#include "cli/args.h"

#include <QRegularExpression>

namespace k3vm5td::cli {

namespace {

// Matches only '-' followed by decimal digits or 0x hex digits: "-5" and "-0x10" match, while
// "-p", "-5.0" and a lone "-" do not.
bool isNegativeNumber(const QString& a) {
    static const QRegularExpression number(QStringLiteral("^-([0-9]+|0[xX][0-9a-fA-F]+)$"));
    return number.match(a).hasMatch();
}

const OptionSpec* findSpec(const QList<OptionSpec>& options, const QString& name) {
    for (const auto& o : options)
        if (o.name == name)
            return &o;
    return nullptr;
}

} // namespace

// Only the exact words "-p" and "-j" are replaced, so "-pCOM3" stays as it is. From "--" on
// nothing is replaced, and the "--" itself is kept so that the later passes see it too.
QStringList expandShortOptions(const QStringList& args) {
    QStringList expanded;
    bool onlyPositional = false;
    for (const QString& a : args) {
        if (a == QLatin1String("--"))
            onlyPositional = true;
        if (!onlyPositional && a == QLatin1String("-p"))
            expanded << QStringLiteral("--port");
        else if (!onlyPositional && a == QLatin1String("-j"))
            expanded << QStringLiteral("--json");
        else
            expanded << a;
    }
    return expanded;
}

// A value-taking option written without '=' also skips the next word, so "--port COM3 info" yields
// "info". Unknown long options and single-dash words are skipped without a value. After "--" the
// next word is the command, whatever it looks like. An empty string means no command was found.
QString findCommand(const QStringList& args, const QList<OptionSpec>& allOptions) {
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--"))
            return args.value(i + 1);
        if (a.startsWith(QLatin1String("--"))) {
            const OptionSpec* spec = findSpec(allOptions, a.mid(2).section(QLatin1Char('='), 0, 0));
            if (spec && spec->takesValue && !a.contains(QLatin1Char('=')))
                ++i;
            continue;
        }
        if (a.startsWith(QLatin1Char('-')) && !isNegativeNumber(a))
            continue;
        return a;
    }
    return {};
}

ParsedArgs parseArgs(const QStringList& args, const QList<OptionSpec>& options) {
    ParsedArgs p;
    bool onlyPositional = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Positional: everything after "--", any word not starting with '-', negative numbers, and
        // a lone "-".
        if (onlyPositional || (!a.startsWith(QLatin1Char('-')) || isNegativeNumber(a)) ||
            a == QLatin1String("-")) {
            p.positional << a;
            continue;
        }
        if (a == QLatin1String("--")) {
            onlyPositional = true;
            continue;
        }
        if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            p.help = true;
            continue;
        }
        if (!a.startsWith(QLatin1String("--"))) {
            p.error = QStringLiteral("unknown option %1").arg(a);
            return p;
        }
        const QString name = a.mid(2).section(QLatin1Char('='), 0, 0);
        const OptionSpec* spec = findSpec(options, name);
        if (!spec) {
            p.error = QStringLiteral("unknown option --%1").arg(name);
            return p;
        }
        QString value;
        if (spec->takesValue) {
            if (a.contains(QLatin1Char('='))) {
                value = a.section(QLatin1Char('='), 1);
            } else if (i + 1 < args.size() && !args[i + 1].startsWith(QLatin1String("--"))) {
                value = args[++i];
            } else {
                // "--samples --port X": the value was forgotten, not "--port".
                const QString what =
                    spec->valueName.isEmpty() ? QStringLiteral("a value") : spec->valueName;
                // The error names the following option without its "=value" part.
                p.error = i + 1 < args.size()
                              ? QStringLiteral("--%1 needs %2, not the option %3")
                                    .arg(name, what, args[i + 1].section(QLatin1Char('='), 0, 0))
                              : QStringLiteral("--%1 needs %2").arg(name, what);
                return p;
            }
        } else if (a.contains(QLatin1Char('='))) {
            p.error = QStringLiteral("--%1 takes no value").arg(name);
            return p;
        }
        if (p.options.contains(name) && !spec->repeatable) {
            p.error = QStringLiteral("--%1 given more than once").arg(name);
            return p;
        }
        // A flag stores one empty string, so has() is true and value() is empty.
        p.options[name] << value;
    }
    return p;
}

// The digit limits come before any conversion: twelve hex digits are at most 0xFFFFFFFFFFFF, far
// inside qint64. For a negative hex number the "-0x" is cut off and the result negated: "-0x10"
// gives -16.
std::optional<qint64> parseNumber(const QString& text) {
    // At most 12 digits either way: far beyond every range the tool takes, never an
    // overflow.
    static const QRegularExpression decimal(QStringLiteral("^-?[0-9]{1,12}$"));
    static const QRegularExpression hex(QStringLiteral("^-?0[xX][0-9a-fA-F]{1,12}$"));
    bool ok = false;
    qint64 v = 0;
    if (decimal.match(text).hasMatch())
        v = text.toLongLong(&ok, 10);
    else if (hex.match(text).hasMatch())
        v = text.startsWith(QLatin1Char('-')) ? -text.mid(3).toLongLong(&ok, 16)
                                              : text.mid(2).toLongLong(&ok, 16);
    if (!ok)
        return std::nullopt;
    return v;
}

bool parseInteger(const QString& text, qint64 min, qint64 max, qint64& value) {
    const std::optional<qint64> v = parseNumber(text);
    if (!v || *v < min || *v > max)
        return false;
    value = *v;
    return true;
}

// "Y2", "y02" and "Y07" give 2, 2 and 7, while "Y8" and "Y007" do not match. Otherwise the text
// must be a number from 1 to 8 and is made 0-based; since parseNumber takes hex, "0x3" is also
// channel index 2.
std::optional<int> parseChannel(const QString& text) {
    static const QRegularExpression yName(QStringLiteral("^[yY]0?([0-7])$"));
    if (const auto m = yName.match(text); m.hasMatch())
        return m.captured(1).toInt();
    qint64 n = 0;
    if (parseInteger(text, 1, 8, n))
        return static_cast<int>(n - 1);
    return std::nullopt;
}

// Pads to two digits: index 2 gives "Y02".
QString channelName(int index) {
    return QStringLiteral("Y%1").arg(index, 2, 10, QLatin1Char('0'));
}

} // namespace k3vm5td::cli
