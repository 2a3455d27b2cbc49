#pragma once

// The two firmware images carried inside the program, embedded with Qt's resource system
// under the type/name pairs the updater asks for: ":/FILE1/SRC1" (selector "CAN:500K")
// and ":/FILE2/SRC2" (selector "CAN:250K").

#include <QByteArray>
#include <QString>

#include <optional>

namespace k3vm5td {

// The resource of the image for a selector index: index 0 is image 1, any other index
// image 2.
QString firmwareImageResource(int selectorIndex);

// The bytes of that image, or nothing when the resource cannot be read.
std::optional<QByteArray> embeddedFirmwareImage(int selectorIndex);

// True when this build carries the placeholder images made by
// firmware/images/make-placeholders.py instead of the product's real firmware.
bool firmwareImagesArePlaceholders();

// One line for `--version` and the like: which images this build carries.
QString firmwareImagesNotice();

// For a developer (`k3vm5td-cli --version --verbose`): how a build carries the real images
// instead of the placeholders; empty in a build that carries them.
QString firmwareImagesBuildHint();

// What `--version` says about the images: the notice, then one line per image with its
// selector entry, file name, size and the start of its SHA-256, so that a technician can
// tell which firmware a build would flash.
QString firmwareImagesDescription();

} // namespace k3vm5td
