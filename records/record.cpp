#include "records/record.h"

namespace k3vm5td::records {

QString kindKey(Kind kind) {
    return kind == Kind::Flash ? QStringLiteral("flash") : QStringLiteral("test");
}

std::optional<Kind> kindFromKey(const QString& key) {
    if (key == QLatin1String("test"))
        return Kind::Test;
    if (key == QLatin1String("flash"))
        return Kind::Flash;
    return std::nullopt;
}

QString isoTime(const QDateTime& t) {
    if (!t.isValid())
        return {};
    // A fixed offset, so that the text carries it whatever time spec the value had.
    return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QDateTime fromIsoTime(const QString& text) {
    return QDateTime::fromString(text, Qt::ISODateWithMs);
}

} // namespace k3vm5td::records
