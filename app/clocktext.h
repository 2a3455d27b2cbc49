#pragma once

// The status strip's clock: the regional short date, two spaces, the regional long time.

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace k3vm5td {

// The locale's long time format without a time zone (hours, minutes, seconds, and the
// AM/PM marker where the region uses one).
QString longTimeFormat(const QLocale& locale);
// The locale's short date format, "M/d/yy" where the locale gives none.
QString shortDateFormat(const QLocale& locale);
QString clockText(const QDateTime& now, const QLocale& locale);

} // namespace k3vm5td
