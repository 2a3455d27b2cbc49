/*
 * Produces the two pieces of text that 'ports' prints on Windows: the listing of every serial port
 * the system has, each with the COM1..COM8 entries that lead to it, and a hint for standard error
 * when some system port is led to by no entry. Both functions take the entries and the system
 * ports as arguments and only read them, so the caller decides when the port map and the system
 * list are read. entriesLeadingTo gives, for one port number, the indices of the entries that lead
 * to it, and entryName turns such an index into the name the user sees.
 */
#include "cli/comports.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>

namespace k3vm5td::cli {

namespace {

// An entry's index counts from 0 and its name from 1: index 2 is "COM3".
QString entryName(int index) {
    return QStringLiteral("COM%1").arg(index + 1);
}

} // namespace

QString systemPortsListing(const std::array<PortMapping, kPortCount>& entries,
                           const std::vector<SystemComPort>& system, bool json) {
    // JSON is one compact array with one object per system port, in the order the system list
    // holds them; "entries" and "sources" run in parallel, so the n-th source belongs to the n-th
    // entry.
    if (json) {
        QJsonArray list;
        for (const SystemComPort& p : system) {
            QJsonArray leading;
            QJsonArray sources;
            for (const int e : entriesLeadingTo(entries, p.number)) {
                leading.append(entryName(e));
                sources.append(QString::fromStdString(entries[static_cast<size_t>(e)].source));
            }
            QJsonObject o;
            o[QStringLiteral("port")] = QString::fromStdString(p.name);
            o[QStringLiteral("device")] = QString::fromStdString(windowsDevicePath(p.name));
            o[QStringLiteral("description")] = QString::fromStdString(p.friendlyName);
            o[QStringLiteral("entries")] = leading;
            o[QStringLiteral("sources")] = sources;
            list.append(o);
        }
        return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
    }
    QStringList lines;
    // A negative field width in QString::arg pads on the right, so names and entry texts line up
    // in columns of 6 and 24 characters; trimmed() drops the padding left at the end of the line
    // when the port has no friendly name.
    for (const SystemComPort& p : system) {
        QStringList leading;
        for (const int e : entriesLeadingTo(entries, p.number))
            leading << QStringLiteral("%1 (%2)").arg(
                entryName(e), QString::fromStdString(entries[static_cast<size_t>(e)].source));
        // A port that several entries lead to lists them all, for example "entry COM1
        // (ports.conf), COM3 (default)" when those are the entries' sources.
        const QString via = leading.isEmpty() ? QStringLiteral("no entry")
                                              : QStringLiteral("entry ") + leading.join(", ");
        lines << QStringLiteral("%1  %2  %3")
                     .arg(QString::fromStdString(p.name), -6)
                     .arg(via, -24)
                     .arg(QString::fromStdString(p.friendlyName))
                     .trimmed();
    }
    // The lines are joined without a final newline; an empty system list gives an empty listing.
    return lines.join(QLatin1Char('\n'));
}

QString unreachedPortsNote(const std::array<PortMapping, kPortCount>& entries,
                           const std::vector<SystemComPort>& system, const QString& mapFilePath) {
    // With no system port at all there is nothing to reach, so this text stands in for the hint.
    if (system.empty())
        return QStringLiteral("Windows lists no serial port.");
    // The example takes the first entry that leads to no port Windows has.
    int freeEntry = 0;
    // The loop runs from the last entry down to the first, and each entry whose number no system
    // port has overwrites freeEntry. The last one written is therefore the lowest such index. When
    // every entry leads to a system port, freeEntry stays 0 and the example names COM1.
    for (int i = kPortCount - 1; i >= 0; --i) {
        const int n = comNumber(entries[static_cast<size_t>(i)].device);
        if (std::none_of(system.begin(), system.end(),
                         [n](const SystemComPort& p) { return p.number == n; }))
            freeEntry = i;
    }
    // Only the first system port with no entry appears in the example; without a mapFilePath the
    // example names the file "ports.conf".
    for (const SystemComPort& p : system)
        if (entriesLeadingTo(entries, p.number).empty())
            return QStringLiteral("A port with no entry is reached through the port map file "
                                  "%1,\none line per entry, e.g. %2=%3")
                .arg(mapFilePath.isEmpty() ? QStringLiteral("ports.conf") : mapFilePath,
                     entryName(freeEntry), QString::fromStdString(p.name));
    return {};
}

} // namespace k3vm5td::cli
