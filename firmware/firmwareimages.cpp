/*
 * Maps a --image key to a selector index, reads an image's bytes from its Qt resource, and builds
 * the version texts that say which images the build carries. firmwareImagesDescription calls
 * embeddedFirmwareImage for every catalogue entry, so each call reads all the resources again.
 * Placeholder status comes only from the K3VM5TD_FIRMWARE_PLACEHOLDERS macro, fixed at build time.
 */
#include "firmware/firmwareimages.h"

#include <QCryptographicHash>
#include <QFile>
#include <QStringList>

namespace k3vm5td {

namespace {

// Latin-1 turns each byte into one character, which keeps the catalogue's ASCII strings unchanged.
QString text(std::string_view s) {
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// The files of the catalogue: "can500k.bin, can250k.bin".
QString imageFileNames() {
    QStringList names;
    for (const FirmwareImageEntry& e : kFirmwareImages)
        names << text(e.file);
    return names.join(QStringLiteral(", "));
}

} // namespace

// The first entry whose key matches wins; the index is its position in kFirmwareImages.
std::optional<int> firmwareImageIndex(std::string_view key) {
    for (std::size_t i = 0; i < kFirmwareImages.size(); ++i)
        if (kFirmwareImages[i].key == key)
            return static_cast<int>(i);
    return std::nullopt;
}

QString firmwareImageResource(int selectorIndex) {
    // Any index other than 0, including negative or too large ones, picks the second entry, so the
    // two-entry array is never indexed outside its bounds.
    return text(kFirmwareImages[selectorIndex == 0 ? 0 : 1].resource);
}

std::optional<QByteArray> embeddedFirmwareImage(int selectorIndex) {
    QFile file(firmwareImageResource(selectorIndex));
    // A resource absent from the build fails to open and gives nothing, not an empty array.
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
            "Firmware images: PLACEHOLDERS, not firmware. Flashing one leaves a real "
            "module without a working program.");
    return QStringLiteral("Firmware images: the product's images (%1).").arg(imageFileNames());
}

QString firmwareImagesBuildHint() {
    if (!firmwareImagesArePlaceholders())
        return {};
    return QStringLiteral("To carry the real images, build with -DK3VM5TD_FIRMWARE_DIR=<dir> "
                          "(a folder holding %1).")
        .arg(imageFileNames());
}

QString firmwareImagesDescription() {
    QString out = firmwareImagesNotice();
    for (std::size_t i = 0; i < kFirmwareImages.size(); ++i) {
        const FirmwareImageEntry& e = kFirmwareImages[i];
        const std::optional<QByteArray> image = embeddedFirmwareImage(static_cast<int>(i));
        out += QStringLiteral("\n  \"%1\" %2: ").arg(text(e.selector), text(e.file));
        // A missing image is listed as such and the loop goes on to the next one.
        if (!image) {
            out += QStringLiteral("missing");
            continue;
        }
        // The whole image is hashed, but only the first 16 hex digits (8 bytes) of the digest are
        // shown.
        const QByteArray sha = QCryptographicHash::hash(*image, QCryptographicHash::Sha256);
        out += QStringLiteral("%1 bytes, SHA-256 %2...")
                   .arg(image->size())
                   .arg(QString::fromLatin1(sha.toHex().left(16)));
    }
    return out;
}

} // namespace k3vm5td
