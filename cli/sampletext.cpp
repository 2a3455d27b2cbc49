/*
 * Formats one station Sample three ways: a fixed-width text table with one column per channel, a
 * compact single-line JSON object, and a CSV row with its header line. sampleCsvHeader and
 * sampleCsv must list the fields in the same order, since only its position ties a CSV value to
 * its column. The header counts channels and encoders from module::kChannels and
 * module::kEncoders, while the row walks the sample's own arrays, so the two agree only while
 * those constants equal the arrays' sizes.
 */
#include "cli/sampletext.h"

#include "cli/args.h"
#include "cli/clikit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace k3vm5td::cli {

namespace {

// The row label is padded to 16 characters and each cell right-aligned in 12; neither is cut, so a
// wider value shifts the cells after it.
QString row(const QString& name, const QStringList& cells) {
    QString line = name.leftJustified(16);
    for (const QString& c : cells)
        line += c.rightJustified(12);
    return line;
}

// Applies f to each channel in array order, giving the cells of one table row.
template <typename F> QStringList perChannel(const Sample& s, F f) {
    QStringList out;
    for (const auto& ch : s.channels)
        out << f(ch);
    return out;
}

} // namespace

QString sampleTable(const Sample& s) {
    QStringList lines;
    lines << QStringLiteral("sample %1  firmware %2  identity %3  ticks %4")
                 .arg(s.number)
                 .arg(firmwareText(s.version))
                 .arg(s.identity)
                 .arg(s.waitTicks);
    QStringList heads;
    // Each column head pairs a channel's name with its 1-based number.
    for (int c = 0; c < module::kChannels; ++c)
        heads << QStringLiteral("%1 (%2)").arg(channelName(c)).arg(c + 1);
    lines << row(QStringLiteral("channel"), heads);
    lines << row(QStringLiteral("remaining"), perChannel(s, [](const ChannelSample& c) {
                     return QString::number(c.remainingPulses);
                 }));
    lines << row(QStringLiteral("set pulses"), perChannel(s, [](const ChannelSample& c) {
                     return QString::number(c.setPulses);
                 }));
    lines << row(QStringLiteral("target freq"), perChannel(s, [](const ChannelSample& c) {
                     return QString::number(c.targetFrequency);
                 }));
    lines << row(QStringLiteral("start freq"), perChannel(s, [](const ChannelSample& c) {
                     return QString::number(c.startFrequency);
                 }));
    lines << row(QStringLiteral("acceleration"), perChannel(s, [](const ChannelSample& c) {
                     return QString::number(c.acceleration);
                 }));
    lines << row(QStringLiteral("run command"), perChannel(s, [](const ChannelSample& c) {
                     return QString::number(c.runCommand);
                 }));
    lines << row(QStringLiteral("running"), perChannel(s, [](const ChannelSample& c) {
                     // Running is shown as words here, true/false in JSON and 1/0 in CSV.
                     return c.running ? QStringLiteral("ON") : QStringLiteral("OFF");
                 }));
    QStringList inputs;
    // "X0" followed by the index spells X00 to X07; the form holds only while the index stays a
    // single digit.
    for (int c = 0; c < module::kChannels; ++c)
        inputs << QStringLiteral("X0%1=%2").arg(c).arg(s.inputs[size_t(c)] ? 1 : 0);
    lines << row(QStringLiteral("inputs"), inputs);
    QStringList enc;
    for (auto e : s.encoders)
        enc << QString::number(e);
    // Registers 88 and 89 share the encoders row as two more cells after the encoders.
    enc << QString::number(s.register88) << QString::number(s.register89);
    lines << row(QStringLiteral("encoders"), enc);
    return lines.join(QLatin1Char('\n'));
}

QString sampleJson(const Sample& s) {
    QJsonObject o;
    o[QStringLiteral("sample")] = s.number;
    // The millisecond count is stored as a double, the type every JSON number has.
    o[QStringLiteral("ms")] = static_cast<double>(s.elapsedMs);
    o[QStringLiteral("wait_ticks")] = s.waitTicks;
    o[QStringLiteral("identity")] = s.identity;
    o[QStringLiteral("firmware")] = firmwareText(s.version);
    QJsonArray regs;
    for (auto v : s.registers)
        regs.append(v);
    o[QStringLiteral("registers")] = regs;
    QJsonArray channels;
    for (size_t c = 0; c < s.channels.size(); ++c) {
        const ChannelSample& ch = s.channels[c];
        QJsonObject j;
        // Channels are numbered from 1 in the output, though the sample indexes them from 0.
        j[QStringLiteral("channel")] = static_cast<int>(c + 1);
        j[QStringLiteral("name")] = channelName(static_cast<int>(c));
        j[QStringLiteral("set_pulses")] = ch.setPulses;
        j[QStringLiteral("target_frequency")] = ch.targetFrequency;
        j[QStringLiteral("start_frequency")] = ch.startFrequency;
        j[QStringLiteral("acceleration")] = ch.acceleration;
        j[QStringLiteral("run_command")] = ch.runCommand;
        j[QStringLiteral("running")] = ch.running;
        j[QStringLiteral("remaining_pulses")] = ch.remainingPulses;
        channels.append(j);
    }
    o[QStringLiteral("channels")] = channels;
    QJsonArray inputs;
    for (bool x : s.inputs)
        inputs.append(x);
    o[QStringLiteral("inputs")] = inputs;
    QJsonArray enc;
    for (auto e : s.encoders)
        enc.append(e);
    o[QStringLiteral("encoders")] = enc;
    o[QStringLiteral("register88")] = s.register88;
    o[QStringLiteral("register89")] = s.register89;
    // Compact, so the object fits on the single line the header promises.
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString sampleCsvHeader() {
    QStringList h{QStringLiteral("sample"), QStringLiteral("ms"), QStringLiteral("wait_ticks"),
                  QStringLiteral("identity"), QStringLiteral("firmware")};
    // ch1_Y00_set_pulses: the channel's number, as run takes it, beside its name.
    for (int c = 0; c < module::kChannels; ++c)
        for (const char* f : {"set_pulses", "target_frequency", "start_frequency", "acceleration",
                              "run_command", "running", "remaining_pulses"})
            h << QStringLiteral("ch%1_%2_%3").arg(c + 1).arg(channelName(c), QLatin1String(f));
    // Inputs are x00 to x07 in lower case; each is 1 or 0 in the row.
    for (int x = 0; x < module::kChannels; ++x)
        h << QStringLiteral("x0%1").arg(x);
    for (int e = 1; e <= module::kEncoders; ++e)
        h << QStringLiteral("encoder%1").arg(e);
    h << QStringLiteral("register88") << QStringLiteral("register89");
    return h.join(QLatin1Char(','));
}

QString sampleCsv(const Sample& s) {
    QStringList v{QString::number(s.number), QString::number(s.elapsedMs),
                  QString::number(s.waitTicks), QString::number(s.identity),
                  firmwareText(s.version)};
    // Seven values per channel, in exactly the header's order; running becomes 1 or 0.
    for (const auto& ch : s.channels)
        v << QString::number(ch.setPulses) << QString::number(ch.targetFrequency)
          << QString::number(ch.startFrequency) << QString::number(ch.acceleration)
          << QString::number(ch.runCommand) << QString::number(ch.running ? 1 : 0)
          << QString::number(ch.remainingPulses);
    for (bool x : s.inputs)
        v << QString::number(x ? 1 : 0);
    for (auto e : s.encoders)
        v << QString::number(e);
    v << QString::number(s.register88) << QString::number(s.register89);
    return v.join(QLatin1Char(','));
}

} // namespace k3vm5td::cli
