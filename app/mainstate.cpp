#include "app/mainstate.h"

namespace k3vm5td {

QString firmwareCaption(std::uint16_t v) {
    return QStringLiteral("通信参数 (固件:") + firmwareVersionText(v) + QLatin1Char(')');
}

} // namespace k3vm5td
