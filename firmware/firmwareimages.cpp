#include "firmware/firmwareimages.h"

#include <QCryptographicHash>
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
            "without a working program.");
    return QStringLiteral("Firmware images: the product's images (can500k.bin, can250k.bin).");
}

QString firmwareImagesBuildHint() {
    if (!firmwareImagesArePlaceholders())
        return {};
    return QStringLiteral("To carry the real images, build with -DK3VM5TD_FIRMWARE_DIR=<dir> "
                          "(a folder holding can500k.bin and can250k.bin).");
}

QString firmwareImagesDescription() {
    struct Entry {
        const char* selector;
        const char* file;
    };
    constexpr Entry kEntries[] = {{"CAN:500K", "can500k.bin"}, {"CAN:250K", "can250k.bin"}};
    QString text = firmwareImagesNotice();
    for (int i = 0; i < 2; ++i) {
        const Entry& e = kEntries[i];
        const std::optional<QByteArray> image = embeddedFirmwareImage(i);
        text +=
            QStringLiteral("\n  \"%1\" %2: ").arg(QLatin1String(e.selector), QLatin1String(e.file));
        if (!image) {
            text += QStringLiteral("missing");
            continue;
        }
        const QByteArray sha = QCryptographicHash::hash(*image, QCryptographicHash::Sha256);
        text += QStringLiteral("%1 bytes, SHA-256 %2...")
                    .arg(image->size())
                    .arg(QString::fromLatin1(sha.toHex().left(16)));
    }
    return text;
}

} // namespace k3vm5td
