#pragma once

// The settings key in the Windows registry, under HKEY_LOCAL_MACHINE, with REG_SZ values.
// Plain C++ and the Win32 API, so that it cross-compiles with mingw-w64 without Qt.

#include "app/settingsstore.h"

#include <string>

namespace k3vm5td {

inline constexpr const char* kRegistryKeyPath = "Software\\R2WB_6HC";

class RegistrySettingsStore final : public SettingsStore {
public:
    // subKey lies under HKEY_LOCAL_MACHINE; ASCII.
    explicit RegistrySettingsStore(std::string subKey = kRegistryKeyPath);
    ~RegistrySettingsStore() override;
    RegistrySettingsStore(const RegistrySettingsStore&) = delete;
    RegistrySettingsStore& operator=(const RegistrySettingsStore&) = delete;

    bool keyExists() override;
    bool openKey() override;
    bool createKey() override;
    // Text travels as UTF-8 here and as UTF-16 in the registry, so values written by
    // any program, in any code page, read back as the text they are.
    bool readString(const std::string& name, std::string& value) override;
    bool writeString(const std::string& name, const std::string& value) override;
    void closeKey() override;

private:
    std::wstring m_subKey;
    void* m_key = nullptr; // HKEY of the open key
};

} // namespace k3vm5td
