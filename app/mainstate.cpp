/*
 * Builds the parameter group's caption from the version register through module::firmwareVersion.
 */
#include "app/mainstate.h"

namespace k3vm5td {

QString firmwareCaption(std::uint16_t versionRegister) {
    const module::FirmwareVersion v = module::firmwareVersion(versionRegister);
    return QStringLiteral("通信参数 (固件:%1.%2)").arg(v.major).arg(v.minor);
}

} // namespace k3vm5td
