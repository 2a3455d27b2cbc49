#pragma once

// The two firmware images carried inside the program, embedded with Qt's resource system
// under the type/name pairs the updater asks for, and the catalogue that names them.

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>
#include <string_view>

namespace k3vm5td {

// One embedded image: its entry in the firmware window's selector, the name the
// command-line tool's --image takes, the file it is built from (firmware/images, or the
// directory given at configure time) and its resource.
struct FirmwareImageEntry {
    std::string_view selector; // "CAN:500K"
    std::string_view key;      // "500k"
    std::string_view file;     // "can500k.bin"
    std::string_view resource; // ":/FILE1/SRC1"
};

// The catalogue, in selector order: index 0 is image 1, index 1 image 2. The build embeds
// the files under these resources (firmware/CMakeLists.txt).
inline constexpr std::array<FirmwareImageEntry, 2> kFirmwareImages = {{
    {"CAN:500K", "500k", "can500k.bin", ":/FILE1/SRC1"},
    {"CAN:250K", "250k", "can250k.bin", ":/FILE2/SRC2"},
}};

// The selector index of the image that --image names ("500k" or "250k"); nothing for any
// other name.
std::optional<int> firmwareImageIndex(std::string_view key);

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
