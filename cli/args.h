#pragma once

// The command line of k3vm5td-cli: a command word, its positional arguments and its
// options. Negative numbers count as positional arguments, so "write32 10 -5" and
// "write32 10 -0x10" work.

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace k3vm5td::cli {

struct OptionSpec {
    OptionSpec(QString name_, bool takesValue_ = false, bool repeatable_ = false,
               QString valueName_ = {})
        : name(std::move(name_)), takesValue(takesValue_), repeatable(repeatable_),
          valueName(std::move(valueName_)) {}

    QString name; // without the leading "--"
    bool takesValue = false;
    bool repeatable = false;
    QString valueName; // what the value is, for the message when it is missing ("a number")
};

struct ParsedArgs {
    QStringList positional;             // the command word first
    QMap<QString, QStringList> options; // flags map to one empty value
    bool help = false;
    QString error; // set when the line is not understood

    bool has(const QString& name) const { return options.contains(name); }
    QString value(const QString& name) const { return options.value(name).value(0); }
    QStringList values(const QString& name) const { return options.value(name); }
};

// The short options spelled out: -p is --port, -j is --json (-h stays as it is).
QStringList expandShortOptions(const QStringList& args);

// The first argument that is not an option or an option's value: the command word.
QString findCommand(const QStringList& args, const QList<OptionSpec>& allOptions);

ParsedArgs parseArgs(const QStringList& args, const QList<OptionSpec>& options);

// The whole text as a number: decimal or hexadecimal after 0x (as the simulator takes
// them), either with an optional leading '-'. Leading zeros stay decimal ("010" is ten), and
// anything else (a sign '+', blanks, a fraction, trailing letters) is no number.
std::optional<qint64> parseNumber(const QString& text);

// parseNumber() within [min, max]; false when the text is anything else.
bool parseInteger(const QString& text, qint64 min, qint64 max, qint64& value);

// A channel as the user names it: 1..8 or Y00..Y07 (channel 1 is Y00); 0-based, or
// nothing when the text names no channel.
std::optional<int> parseChannel(const QString& text);

// The channel's name in the windows and on the module's terminals: Y00..Y07 for 0..7.
QString channelName(int index);

} // namespace k3vm5td::cli
