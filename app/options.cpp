#include "app/options.h"

namespace k3vm5td {

ProgramOptions parseProgramOptions(const QStringList& arguments) {
    ProgramOptions o;
    const QString option = QStringLiteral("--trace");
    const QString withValue = option + QLatin1Char('=');
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        QString path;
        if (a == option) {
            if (i + 1 >= arguments.size()) {
                o.error = QStringLiteral("--trace needs a FILE");
                return o;
            }
            path = arguments[++i];
        } else if (a.startsWith(withValue)) {
            path = a.mid(withValue.size());
        } else {
            continue;
        }
        if (path.isEmpty()) {
            o.error = QStringLiteral("--trace needs a FILE");
            return o;
        }
        if (!o.tracePath.isEmpty()) {
            o.error = QStringLiteral("--trace given more than once");
            return o;
        }
        o.tracePath = path;
    }
    return o;
}

} // namespace k3vm5td
