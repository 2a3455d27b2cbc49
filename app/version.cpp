#include "version.h"

namespace k3vm5td {

QString versionText() {
    return QStringLiteral("k3vm5td " K3VM5TD_VERSION);
}

} // namespace k3vm5td
