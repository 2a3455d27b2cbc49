#include "app/clocktext.h"

namespace k3vm5td {

QString longTimeFormat(const QLocale& locale) {
    // Qt's long time formats end in a time zone ("t"), which a clock does not show.
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString out;
    bool quoted = false;
    for (QChar c : format) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (!quoted && c == QLatin1Char('t'))
            continue;
        out += c;
    }
    out = out.simplified();
    return out.isEmpty() ? QStringLiteral("h:mm:ss AP") : out;
}

QString shortDateFormat(const QLocale& locale) {
    const QString format = locale.dateFormat(QLocale::ShortFormat);
    return format.isEmpty() ? QStringLiteral("M/d/yy") : format;
}

QString clockText(const QDateTime& now, const QLocale& locale) {
    return locale.toString(now.date(), shortDateFormat(locale)) + QStringLiteral("  ") +
           locale.toString(now.time(), longTimeFormat(locale));
}

} // namespace k3vm5td
