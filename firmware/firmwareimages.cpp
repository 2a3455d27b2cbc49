#include "firmwareimages.h"

#include <QFile>

namespace k3vm5td {

QString firmwareImageResource(int selectorIndex) {
    return selectorIndex == 0 ? QStringLiteral(":/FILE1/SRC1") : QStringLiteral(":/FILE2/SRC2");
}

std::optional<QByteArray> embeddedFirmwareImage(int selectorIndex) {
    QFile file(firmwareImageResource(selectorIndex));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

bool firmwareImagesArePlaceholders() {
    return K3VM5TD_FIRMWARE_PLACEHOLDERS != 0;
}

QString firmwareImagesNotice() {
    if (firmwareImagesArePlaceholders())
        return QStringLiteral(
            "Firmware images: PLACEHOLDERS, not firmware. Flashing one leaves a real module "
            "without a working program. Build with -DK3VM5TD_FIRMWARE_DIR=<dir> "
            "(can500k.bin, can250k.bin) to carry the real images.");
    return QStringLiteral("Firmware images: the product's images (can500k.bin, can250k.bin).");
}

} // namespace k3vm5td
