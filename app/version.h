#pragma once

#include <QString>

namespace k3vm5td {

// What `k3vm5td --version` prints: the program's name and version, and notes about what
// it carries (the firmware window adds whether its images are placeholders).
QString versionText();

} // namespace k3vm5td
