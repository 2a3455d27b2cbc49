#include "app/settingsstore_registry.h"

#include "serial/windowsapi.h"

#include <algorithm>
#include <vector>

namespace k3vm5td {

namespace {

// A bound on what a value may hold: the two settings are a few characters; anything
// longer than this is no value this program wrote and reads as a failure.
constexpr DWORD kMaxValueBytes = 64 * 1024;
constexpr int kReadAttempts = 3; // the value may change size between size query and read

HKEY asKey(void* k) {
    return static_cast<HKEY>(k);
}

bool toWide(const std::string& utf8, std::wstring& out) {
    out.clear();
    if (utf8.empty())
        return true;
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                        static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0)
        return false;
    out.resize(static_cast<std::size_t>(n));
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                 static_cast<int>(utf8.size()), out.data(), n) == n;
}

std::string toUtf8(const wchar_t* text, int length) {
    if (length <= 0)
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

class SystemRoot final : public RegistryRoot {
public:
    explicit SystemRoot(HKEY hive) : m_hive(hive) {}
    long openKey(const std::wstring& path, unsigned long access, void*& key) override {
        HKEY k = nullptr;
        const LSTATUS rc = ::RegOpenKeyExW(m_hive, path.c_str(), 0, access, &k);
        key = rc == ERROR_SUCCESS ? k : nullptr;
        return rc;
    }
    long createKey(const std::wstring& path, unsigned long access, void*& key) override {
        HKEY k = nullptr;
        DWORD disposition = 0;
        const LSTATUS rc =
            ::RegCreateKeyExW(m_hive, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                              nullptr, &k, &disposition);
        key = rc == ERROR_SUCCESS ? k : nullptr;
        return rc;
    }
    long setString(void* key, const std::wstring& name, const std::wstring& text) override {
        const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
        return ::RegSetValueExW(asKey(key), name.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(text.c_str()), bytes);
    }

private:
    HKEY m_hive;
};

constexpr REGSAM kReadWrite = KEY_QUERY_VALUE | KEY_SET_VALUE;

} // namespace

std::shared_ptr<RegistryRoot> systemRegistryRoot(RegistryHive hive) {
    return std::make_shared<SystemRoot>(hive == RegistryHive::Machine ? HKEY_LOCAL_MACHINE
                                                                      : HKEY_CURRENT_USER);
}

RegistrySettingsStore::RegistrySettingsStore(std::string subKey)
    : RegistrySettingsStore(systemRegistryRoot(RegistryHive::Machine),
                            systemRegistryRoot(RegistryHive::User), std::move(subKey)) {}

RegistrySettingsStore::RegistrySettingsStore(std::shared_ptr<RegistryRoot> machine,
                                             std::shared_ptr<RegistryRoot> user, std::string subKey)
    : m_machine(std::move(machine)), m_user(std::move(user)) {
    toWide(subKey, m_subKey);
}

RegistrySettingsStore::~RegistrySettingsStore() {
    closeKey();
}

// The machine key is the settings' home wherever this user may write it.
// A standard user may neither create keys under HKEY_LOCAL_MACHINE nor write one that an
// administrator made; the settings then live in the same key under HKEY_CURRENT_USER.
// A user key, once made, stays the home: it exists only because the machine key refused
// this user, and it holds what this user last stored.
void RegistrySettingsStore::chooseRoot() {
    if (m_root != Root::None)
        return;
    if (keyExistsUnder(Root::User)) {
        m_root = Root::User;
        return;
    }
    void* k = nullptr;
    const long rc = m_machine->openKey(m_subKey, kReadWrite, k);
    if (rc == ERROR_SUCCESS) {
        ::RegCloseKey(asKey(k));
        m_root = Root::Machine;
    } else if (keyExistsUnder(Root::Machine)) {
        m_root = Root::User; // there, but not this user's to write
    }
    // Neither key exists: createKey decides.
}

bool RegistrySettingsStore::keyExistsUnder(Root r) {
    void* k = nullptr;
    const long rc = rootOf(r).openKey(m_subKey, KEY_QUERY_VALUE, k);
    if (rc == ERROR_SUCCESS) {
        ::RegCloseKey(asKey(k));
        return true;
    }
    // A key that we may not read is still there: creating it anew would be wrong.
    return rc == ERROR_ACCESS_DENIED;
}

bool RegistrySettingsStore::createUnder(Root r) {
    void* k = nullptr;
    if (rootOf(r).createKey(m_subKey, kReadWrite, k) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(asKey(k));
    m_root = r;
    return true;
}

bool RegistrySettingsStore::openUnder(Root r) {
    closeKey();
    void* k = nullptr;
    long rc = rootOf(r).openKey(m_subKey, kReadWrite, k);
    // Without the right to write, the values can still be read; writing them then fails.
    if (rc == ERROR_ACCESS_DENIED)
        rc = rootOf(r).openKey(m_subKey, KEY_QUERY_VALUE, k);
    if (rc != ERROR_SUCCESS)
        return false;
    m_key = k;
    return true;
}

bool RegistrySettingsStore::keyExists() {
    chooseRoot();
    return m_root != Root::None && keyExistsUnder(m_root);
}

bool RegistrySettingsStore::openKey() {
    chooseRoot();
    return m_root != Root::None && openUnder(m_root);
}

bool RegistrySettingsStore::createKey() {
    chooseRoot();
    if (m_root != Root::User && createUnder(Root::Machine))
        return true;
    return createUnder(Root::User);
}

bool RegistrySettingsStore::readString(const std::string& name, std::string& value) {
    if (!m_key)
        return false;
    std::wstring wname;
    if (!toWide(name, wname))
        return false;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        DWORD type = 0;
        DWORD size = 0;
        LSTATUS rc =
            ::RegQueryValueExW(asKey(m_key), wname.c_str(), nullptr, &type, nullptr, &size);
        if (rc == ERROR_FILE_NOT_FOUND) {
            value.clear(); // a missing value reads as the empty text
            return true;
        }
        if (rc != ERROR_SUCCESS || type != REG_SZ || size > kMaxValueBytes)
            return false;
        // Room for the data plus a terminator the registry does not promise to store.
        std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
        DWORD got = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
        rc = ::RegQueryValueExW(asKey(m_key), wname.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(buf.data()), &got);
        if (rc == ERROR_MORE_DATA)
            continue;
        if (rc == ERROR_FILE_NOT_FOUND) {
            value.clear();
            return true;
        }
        if (rc != ERROR_SUCCESS || type != REG_SZ)
            return false;
        // The text ends at its first terminator, as any reader of a REG_SZ sees it.
        const std::size_t chars = std::min<std::size_t>(got / sizeof(wchar_t), buf.size() - 1);
        std::size_t length = 0;
        while (length < chars && buf[length] != L'\0')
            ++length;
        value = toUtf8(buf.data(), static_cast<int>(length));
        return true;
    }
    return false;
}

bool RegistrySettingsStore::writeString(const std::string& name, const std::string& value) {
    if (!m_key)
        return false;
    std::wstring wname, wvalue;
    if (!toWide(name, wname) || !toWide(value, wvalue))
        return false;
    if (rootOf(m_root).setString(m_key, wname, wvalue) == ERROR_SUCCESS)
        return true;
    if (m_root != Root::Machine || !createUnder(Root::User) || !openUnder(Root::User))
        return false;
    return m_user->setString(m_key, wname, wvalue) == ERROR_SUCCESS;
}

void RegistrySettingsStore::closeKey() {
    if (!m_key)
        return;
    ::RegCloseKey(asKey(m_key));
    m_key = nullptr;
}

std::unique_ptr<SettingsStore> createPlatformSettingsStore() {
    return std::make_unique<RegistrySettingsStore>();
}

} // namespace k3vm5td
