#pragma once

// The command line of k3vm5td-cli: a command word, its positional arguments and its
// options. Negative numbers count as positional arguments, so "write32 10 -5" works.

#include <QMap>
#include <QString>
#include <QStringList>

namespace k3vm5td::cli {

struct OptionSpec {
    QString name; // without the leading "--"
    bool takesValue = false;
    bool repeatable = false;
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

// The first argument that is not an option or an option's value: the command word.
QString findCommand(const QStringList& args, const QList<OptionSpec>& allOptions);

ParsedArgs parseArgs(const QStringList& args, const QList<OptionSpec>& options);

// A decimal integer within [min, max]; false when the text is anything else.
bool parseInteger(const QString& text, qint64 min, qint64 max, qint64& value);

} // namespace k3vm5td::cli
