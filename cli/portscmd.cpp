/*
 * Implements the ports command, which prints the port table and returns kExitOk after any listing.
 * On Windows it lists the system's own ports, with a note on stderr about mapped entries that
 * reach none of them, and returns before the generic listing. Elsewhere it prints one row per
 * mapped port COM1 to COMn, as one compact JSON array or as aligned text.
 */
#include "cli/commands.h"

#include "cli/comports.h"
#include "serial/portmap.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace k3vm5td::cli {

int cmdPorts(Context& ctx) {
    if (ctx.args.positional.size() > 1)
        return usage(ctx.command, QStringLiteral("ports takes no arguments"));
    const auto ports = mappedPorts();
#ifdef _WIN32
    // Windows numbers its ports itself: list those it has, and the entries that reach them.
    const auto system = systemComPorts();
    const QString listing = systemPortsListing(ports, system, ctx.args.has(QStringLiteral("json")));
    if (!listing.isEmpty())
        out(listing);
    // The note goes to standard error and is left out under --json, so a JSON run produces only
    // the listing.
    if (const QString note =
            unreachedPortsNote(ports, system, QString::fromStdString(portMapFilePath()));
        !note.isEmpty() && !ctx.args.has(QStringLiteral("json")))
        err(note);
    return kExitOk;
#endif
    if (ctx.args.has(QStringLiteral("json"))) {
        QJsonArray list;
        // One object per index, named COM plus index + 1, so index 0 is COM1 whatever device it
        // maps to or whether it maps to any.
        for (int i = 0; i < kPortCount; ++i) {
            const PortMapping& m = ports[static_cast<size_t>(i)];
            QJsonObject o;
            o[QStringLiteral("port")] = QStringLiteral("COM%1").arg(i + 1);
            o[QStringLiteral("device")] = QString::fromStdString(m.device);
            o[QStringLiteral("source")] = QString::fromStdString(m.source);
            o[QStringLiteral("description")] = QString::fromStdString(m.description);
            o[QStringLiteral("serial")] = QString::fromStdString(m.serial);
            list.append(o);
        }
        out(QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
        return kExitOk;
    }
    for (int i = 0; i < kPortCount; ++i) {
        const PortMapping& m = ports[static_cast<size_t>(i)];
        // Negative field widths left-align: the device is padded to 28 characters and the source
        // to 11, and an unmapped port shows "-" in the device column.
        QString line =
            QStringLiteral("COM%1  %2  %3")
                .arg(i + 1)
                .arg(m.device.empty() ? QStringLiteral("-") : QString::fromStdString(m.device), -28)
                .arg(QString::fromStdString(m.source), -11);
        if (!m.description.empty())
            line += QStringLiteral("  ") + QString::fromStdString(m.description);
        if (!m.serial.empty())
            line += QStringLiteral("  serial ") + QString::fromStdString(m.serial);
        // trimmed() drops the source's padding, which is left trailing when neither a description
        // nor a serial follows.
        out(line.trimmed());
    }
    return kExitOk;
}

} // namespace k3vm5td::cli
