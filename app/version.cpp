/*
 * Puts the compiled-in version line above the firmware images' description.
 */
#include "app/version.h"

#include "firmware/firmwareimages.h"

namespace k3vm5td {

QString versionText() {
    return QStringLiteral("k3vm5td " K3VM5TD_VERSION "\n") + firmwareImagesDescription();
}

} // namespace k3vm5td
