// Placeholder store that keeps nothing, until the file and registry backends land.

#include "settingsstore.h"

namespace k3vm5td {

namespace {
class NullStore final : public SettingsStore {
public:
    bool keyExists() override { return false; }
    bool openKey() override { return false; }
    bool createKey() override { return true; }
    bool readString(const std::string&, std::string&) override { return false; }
    bool writeString(const std::string&, const std::string&) override { return false; }
    void closeKey() override {}
};
} // namespace

std::unique_ptr<SettingsStore> createPlatformSettingsStore() {
    return std::make_unique<NullStore>();
}

} // namespace k3vm5td
