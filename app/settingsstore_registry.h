#pragma once

// The settings key in the Windows registry, with REG_SZ values: under HKEY_LOCAL_MACHINE
// where this user may create and write it, else the same key under HKEY_CURRENT_USER.
// Plain C++ and the Win32 API, so that it cross-compiles with mingw-w64 without Qt.

#include "app/settingsstore.h"

#include <memory>
#include <string>

namespace k3vm5td {

inline constexpr const char* kRegistryKeyPath = "Software\\R2WB_6HC";

// One root of the registry (a hive) as the store uses it: the calls that a standard user
// may be refused, each with its Win32 result code (ERROR_SUCCESS, ERROR_ACCESS_DENIED,
// ...). Keys are HKEY handles, passed as void* to keep windows.h out of this header; the
// store reads and closes them with the plain registry calls. A test hands the store a
// root that refuses as a standard user's HKEY_LOCAL_MACHINE does.
class RegistryRoot {
public:
    virtual ~RegistryRoot() = default;
    // RegOpenKeyExW of path below the root with the given access rights.
    virtual long openKey(const std::wstring& path, unsigned long access, void*& key) = 0;
    // RegCreateKeyExW: opens the key, creating it when it is missing.
    virtual long createKey(const std::wstring& path, unsigned long access, void*& key) = 0;
    // RegSetValueExW of a REG_SZ value (text with its terminator, in bytes) on an open key.
    virtual long setString(void* key, const std::wstring& name, const std::wstring& text) = 0;
};

enum class RegistryHive { Machine, User };

// The system's HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER.
std::shared_ptr<RegistryRoot> systemRegistryRoot(RegistryHive hive);

class RegistrySettingsStore final : public SettingsStore {
public:
    // subKey lies under each root; ASCII. Without roots, the system's own.
    explicit RegistrySettingsStore(std::string subKey = kRegistryKeyPath);
    RegistrySettingsStore(std::shared_ptr<RegistryRoot> machine, std::shared_ptr<RegistryRoot> user,
                          std::string subKey = kRegistryKeyPath);
    ~RegistrySettingsStore() override;
    RegistrySettingsStore(const RegistrySettingsStore&) = delete;
    RegistrySettingsStore& operator=(const RegistrySettingsStore&) = delete;

    bool keyExists() override;
    bool openKey() override;
    // The key under the machine root; when that is refused, the one under the user root.
    bool createKey() override;
    // Text travels as UTF-8 here and as UTF-16 in the registry, so values written by
    // any program, in any code page, read back as the text they are.
    bool readString(const std::string& name, std::string& value) override;
    // A value the machine key refuses is written, with every later one, to the user key.
    bool writeString(const std::string& name, const std::string& value) override;
    void closeKey() override;

    // Which root holds the settings: None until it is known (neither key exists yet).
    enum class Root { None, Machine, User };
    Root root() const { return m_root; }

private:
    RegistryRoot& rootOf(Root r) const { return r == Root::User ? *m_user : *m_machine; }
    void chooseRoot();
    bool keyExistsUnder(Root r);
    bool createUnder(Root r);
    bool openUnder(Root r);

    std::shared_ptr<RegistryRoot> m_machine;
    std::shared_ptr<RegistryRoot> m_user;
    std::wstring m_subKey;
    Root m_root = Root::None;
    void* m_key = nullptr; // HKEY of the open key
};

} // namespace k3vm5td
