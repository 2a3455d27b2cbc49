#include "records/serialnumber.h"

#include <QList>

namespace k3vm5td::records {

std::optional<QString> cleanSerial(QString raw, SerialProblem& why) {
    // A scanner ends what it read with CR, LF or both; some send the pair twice.
    while (raw.endsWith(QLatin1Char('\n')) || raw.endsWith(QLatin1Char('\r')))
        raw.chop(1);
    const QList<uint> codePoints = raw.toUcs4();
    if (raw.trimmed().isEmpty()) {
        why = SerialProblem::Empty;
        return std::nullopt;
    }
    for (const uint c : codePoints) {
        // A lone surrogate comes out of toUcs4() as U+FFFD; text with one is broken.
        if (!QChar::isPrint(static_cast<char32_t>(c)) || c == 0xFFFD) {
            why = SerialProblem::NotPrintable;
            return std::nullopt;
        }
    }
    if (codePoints.size() > kSerialMaxLength) {
        why = SerialProblem::TooLong;
        return std::nullopt;
    }
    why = SerialProblem::None;
    return raw;
}

} // namespace k3vm5td::records
