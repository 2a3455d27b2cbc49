/*
 * Parses a register and a 16- or 32-bit value, or a channel and on/off, into one or two register
 * words and writes them to one module. Each command goes through writeWords, which refuses
 * read-only registers unless --force is given, opens the first target, and has
 * station::writeToModule check the module's identity before writing the words in order.
 * sayWriteEnd then turns the outcome into standard-error text and an exit code, and with --json
 * printWriteJson also puts one object on standard output. A 32-bit value goes low word first into
 * REG and high word into REG+1.
 */
#include "cli/commands.h"

#include "cli/poll.h"
#include "modbus/MODBUS_RTU.h"
#include "modbus/exceptions.h"
#include "station/wordswrite.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <optional>
#include <vector>

namespace k3vm5td::cli {

using station::firstReadOnly;
using station::unsentWrite;
using station::WordEnd;
using station::WordsWrite;

namespace {

// Every register not listed, kVersion included, gets the firmware-version text.
QString readOnlyRole(int reg) {
    switch (reg) {
    case module::kRunStateBits:
        return QStringLiteral("the run state of the outputs Y00..Y07");
    case module::kInputBits:
        return QStringLiteral("the inputs X00..X07");
    case module::kIdentity:
        return QStringLiteral("the module's identity code");
    case module::kVersion:
        break;
    }
    return QStringLiteral("the module's firmware version");
}

// These are the "result" strings of the JSON output; NotSent and any value outside the enum both
// give "not_sent".
QString wordEndWord(WordEnd e) {
    switch (e) {
    case WordEnd::Confirmed:
        return QStringLiteral("confirmed");
    case WordEnd::Refused:
        return QStringLiteral("refused");
    case WordEnd::Unconfirmed:
        return QStringLiteral("unconfirmed");
    case WordEnd::NotSent:
        break;
    }
    return QStringLiteral("not_sent");
}

// After a 32-bit write whose low word went in and whose high word did not: what the
// module holds now. A refused high word was not stored; one that went unconfirmed may
// have been.
QString partialWriteText(int firstRegister, const std::vector<std::uint16_t>& words,
                         bool highRefused) {
    // Needs at least two words, with words[0] the low word. For first register 10 and words
    // {22136, 4660}, the text names register 10 with low word 22136 and register 11 with high word
    // 4660.
    return QStringLiteral("register %1 (low word %2) was written and confirmed, register %3 "
                          "(high word %4) %5 the new low word with the old high word, a value "
                          "that was not asked for; write the value again")
        .arg(firstRegister)
        .arg(words[0])
        .arg(firstRegister + 1)
        .arg(words[1])
        .arg(highRefused ? QStringLiteral("was refused: the module now holds")
                         : QStringLiteral("was not confirmed: the module may now hold"));
}

// One JSON object whatever happened once the port is open: each word's end.
void printWriteJson(const WordsWrite& w, const QString& label, int rc) {
    // Each word gets one entry, numbered upward from firstRegister, so an entry's position in the
    // list is its offset from the first register.
    QJsonArray list;
    for (std::size_t i = 0; i < w.words.size(); ++i) {
        QJsonObject word;
        word[QStringLiteral("register")] = w.firstRegister + static_cast<int>(i);
        word[QStringLiteral("value")] = w.words[i];
        word[QStringLiteral("result")] = wordEndWord(w.ends[i]);
        // Only the refused word carries the exception code; the words after it show the end they
        // got.
        if (w.ends[i] == WordEnd::Refused && w.refusal)
            word[QStringLiteral("exception")] = *w.refusal;
        list.append(word);
    }
    QJsonObject o;
    o[QStringLiteral("port")] = label;
    // "confirmed" is true exactly when the exit code is kExitOk.
    o[QStringLiteral("confirmed")] = rc == kExitOk;
    o[QStringLiteral("words")] = list;
    o[QStringLiteral("exit_code")] = rc;
    out(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

// What stopped a write short, said on standard error, and the exit code for it; kExitOk
// when every word was confirmed.
int sayWriteEnd(const WordsWrite& w, const QString& what, const QString& label, bool lineLost) {
    const std::size_t n = w.words.size();
    int rc = kExitOk;
    // A lost port takes precedence: refusal and missing confirmation are not reported then, though
    // a partial 32-bit write still is.
    if (lineLost) {
        rc = portVanished(label);
    } else if (w.confirmed < n && w.refusal) {
        // w.confirmed counts the words confirmed from the first one, so the word that stopped the
        // write sits at offset confirmed.
        const int reg = w.firstRegister + static_cast<int>(w.confirmed);
        QString why;
        // An address refusal is explained by naming a read-only register, and a value refusal by
        // quoting the value that was sent.
        if (isException(*w.refusal, ModbusException::IllegalDataAddress))
            why = module::isReadOnly(reg) ? QStringLiteral(" (register %1 is read-only)").arg(reg)
                                          : QStringLiteral(" (register %1)").arg(reg);
        else if (isException(*w.refusal, ModbusException::IllegalDataValue))
            why = QStringLiteral(" (register %1 does not take %2)").arg(reg).arg(w.lastValue);
        err(QStringLiteral("%1: the module refused: %2%3")
                .arg(what, exceptionText(*w.refusal), why));
        rc = kExitModule;
    } else if (w.confirmed < n) {
        // Neither refused nor lost: the module gave no confirmation within the attempts made.
        err(QStringLiteral("%1: the module on %2 did not confirm register %3 after %4")
                .arg(what, label)
                .arg(w.firstRegister + static_cast<int>(w.confirmed))
                .arg(plural(w.attempts, QStringLiteral("attempt"), QStringLiteral("attempts"))));
        rc = kExitModule;
    }
    // The low word of a 32-bit value went in and the high word did not: say so, whatever
    // ended the write.
    if (w.confirmed > 0 && w.confirmed < n)
        err(QStringLiteral("%1: %2").arg(
            what,
            partialWriteText(w.firstRegister, w.words, w.ends[w.confirmed] == WordEnd::Refused)));
    return rc;
}

int writeWords(Context& ctx, int firstRegister, const std::vector<std::uint16_t>& words,
               const QString& what) {
    const bool json = ctx.args.has(QStringLiteral("json"));
    // Registers the module only reports are refused before the port opens: the module
    // echoes a write to its identity without storing it, so "confirmed" would say nothing.
    if (const auto reg = firstReadOnly(firstRegister, words.size());
        reg && !ctx.args.has(QStringLiteral("force")))
        return usage(ctx.command, QStringLiteral("register %1 is %2, which the module only "
                                                 "reports; nothing was written. Give --force "
                                                 "to write it anyway")
                                      .arg(*reg)
                                      .arg(readOnlyRole(*reg)));
    station::ModuleLine line;
    QString label;
    // When the port does not open, the function returns before any JSON is printed, so --json
    // output appears only once the port is open.
    if (const int rc = openModuleTarget(ctx, ctx.targets[0], line, label); rc != kExitOk)
        return rc;
    // Prints the JSON object when asked and hands the exit code back unchanged, so every later
    // return goes through it.
    const auto report = [&](const WordsWrite& w, int rc) {
        if (json)
            printWriteJson(w, label, rc);
        return rc;
    };
    ModbusRtu rtu(*line.driver);
    rtu.SlaveAddress = ctx.address;
    const station::ModuleWrite m = station::writeToModule(rtu, firstRegister, words);
    // The module did not answer the identity check, so the exit code comes from that poll rather
    // than from the words.
    if (m.identity.accepted < 1)
        return report(m.written, failedPoll(m.identity, label));
    const WordsWrite& written = m.written;
    const int rc = sayWriteEnd(written, what, label, m.lineLost);
    // The plain "confirmed" line is left out under --json, so standard output holds just the JSON
    // object.
    if (rc == kExitOk && !json)
        out(QStringLiteral("%1: confirmed").arg(what));
    return report(written, rc);
}

int cmdWrite(Context& ctx, bool wide) {
    const QStringList& p = ctx.args.positional;
    if (p.size() != 3)
        return usage(ctx.command, QStringLiteral("%1 takes REG and VALUE").arg(ctx.command));
    qint64 reg = 0, value = 0;
    // A 32-bit write also uses REG+1, so its last allowed REG is one lower than for a 16-bit
    // write.
    const int lastReg = wide ? kWritableRegisters - 2 : kWritableRegisters - 1;
    if (const int rc =
            takeNumber(ctx, p[1], 0, lastReg,
                       QStringLiteral("REG must be a register from 0 to %1").arg(lastReg), reg);
        rc != kExitOk)
        return rc;
    if (wide) {
        // Both spellings of the 32 bits: signed, or unsigned as in 0xFFFFFFFF.
        if (const int rc = takeNumber(ctx, p[2], INT32_MIN, UINT32_MAX,
                                      QStringLiteral("VALUE must be from -2147483648 to "
                                                     "4294967295 (a signed or an unsigned "
                                                     "32-bit value)"),
                                      value);
            rc != kExitOk)
            return rc;
        // Masking keeps the two's-complement bits, so -1 and 4294967295 both become 0xFFFFFFFF.
        const auto bits = static_cast<std::uint32_t>(value & 0xFFFFFFFF);
        const auto asSigned = static_cast<std::int32_t>(bits);
        // Only a warning, and the write still goes ahead: 3000000000 is sent as 0xB2D05E00, which
        // the module reads as -1294967296.
        if (value < 0 || value > INT32_MAX)
            err(QStringLiteral("%1: the module gets %2, which it reads as %3")
                    .arg(p[2], hexNumber(bits, 8))
                    .arg(asSigned));
        // The low word goes to REG and the high word to REG+1: 0x12345678 puts 0x5678 in REG and
        // 0x1234 in REG+1.
        return writeWords(
            ctx, static_cast<int>(reg),
            {static_cast<std::uint16_t>(bits & 0xFFFF), static_cast<std::uint16_t>(bits >> 16)},
            QStringLiteral("write %1 to registers %2/%3").arg(value).arg(reg).arg(reg + 1));
    }
    if (const int rc =
            takeNumber(ctx, p[2], 0, 65535, QStringLiteral("VALUE must be from 0 to 65535"), value);
        rc != kExitOk)
        return rc;
    return writeWords(ctx, static_cast<int>(reg), {static_cast<std::uint16_t>(value)},
                      QStringLiteral("write %1 to register %2").arg(value).arg(reg));
}

} // namespace

int cmdWrite16(Context& ctx) {
    return cmdWrite(ctx, false);
}

int cmdWrite32(Context& ctx) {
    return cmdWrite(ctx, true);
}

int cmdRun(Context& ctx) {
    const QStringList& p = ctx.args.positional;
    if (p.size() != 3)
        return usage(ctx.command, QStringLiteral("run takes CH and on|off"));
    // The parsed channel counts from 0, which is why the message below shows *ch + 1.
    const std::optional<int> ch = parseChannel(p[1]);
    if (!ch)
        return usage(ctx.command,
                     QStringLiteral("CH must be a channel from 1 to 8 or Y00 to Y07, not '%1' "
                                    "(1 is Y00, 2 is Y01, ... 8 is Y07)")
                         .arg(p[1]));
    // Lowercasing lets "ON" or "Off" through as well.
    const QString state = p[2].toLower();
    if (state != QLatin1String("on") && state != QLatin1String("off"))
        return usage(ctx.command, QStringLiteral("the run command is 'on' or 'off'"));
    const int reg = module::channelRegister(*ch, module::kRunCommand);
    // "on" writes 1 and "off" writes 0 to the channel's run-command register.
    return writeWords(ctx, reg, {static_cast<std::uint16_t>(state == QLatin1String("on"))},
                      QStringLiteral("run channel %1 (%2) %3 (register %4)")
                          .arg(*ch + 1)
                          .arg(channelName(*ch), state)
                          .arg(reg));
}

} // namespace k3vm5td::cli
