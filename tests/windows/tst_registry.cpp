// The registry backend of the settings store and the show/close rules on top of it,
// cross-compiled with mingw-w64 and run under Wine by scripts/test-windows.
//
// Under Wine it works on the program's own key, HKLM\Software\R2WB_6HC, in a prefix made
// for the run. On Windows it works on a key of its own beside it, so that a technician's
// stored settings are never touched; writing under HKEY_LOCAL_MACHINE needs an
// administrator there.

#include "app/settings.h"
#include "app/settingsstore_registry.h"
#include "harness.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace k3vm5td;
using namespace k3vm5td::wintest;

namespace {

// Each field stays empty unless its callback ran, so a test can tell "nothing applied" from
// "applied an empty or zero value".
struct Applied {
    std::optional<int> port;
    std::optional<std::string> spacing;
};

// Runs one show on the keeper, recording into the returned Applied whatever port and spacing it
// hands to the callbacks, and passes the keeper's outcome back through result for the case to
// check.
Applied show(SettingsKeeper& keeper, SettingsKeeper::ShowResult& result) {
    Applied a;
    result =
        keeper.readAtShow([&](int p) { a.port = p; }, [&](const std::string& s) { a.spacing = s; });
    return a;
}

// Each byte becomes one wchar_t, so only ASCII text keeps its meaning; the key paths used here are
// ASCII.
std::wstring wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Test-side access that bypasses the store, to set up and look at the key as it is.
struct RawKey {
    // The same relative path serves both hives: raw uses it under HKEY_LOCAL_MACHINE and rawUser
    // under HKEY_CURRENT_USER.
    std::wstring path;
    HKEY hive = HKEY_LOCAL_MACHINE;

    // The result is ignored, so the cases check exists() afterwards when removal matters.
    void remove() const { ::RegDeleteKeyW(hive, path.c_str()); }
    bool exists() const {
        HKEY k = nullptr;
        if (::RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
            return false;
        ::RegCloseKey(k);
        return true;
    }
    // RegCreateKeyExW opens the key or makes it first, so setting a value on a removed key brings
    // the key back.
    bool set(const wchar_t* name, DWORD type, const void* data, DWORD size) const {
        HKEY k = nullptr;
        if (::RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) !=
            ERROR_SUCCESS)
            return false;
        const bool ok = ::RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size) ==
                        ERROR_SUCCESS;
        ::RegCloseKey(k);
        return ok;
    }
    bool setText(const wchar_t* name, const std::wstring& text) const {
        // The size is in bytes and counts the terminating null, at two bytes per wchar_t on
        // Windows: "300" gives (3 + 1) * 2 = 8.
        return set(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
    }
    // The value's type and text, or nullopt when it is missing.
    std::optional<std::pair<DWORD, std::wstring>> get(const wchar_t* name) const {
        HKEY k = nullptr;
        if (::RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
            return std::nullopt;
        // Zeroed, with one wchar_t held back from the size given to the query, so the text is
        // null-terminated even when the stored value has no terminator; a value larger than the
        // rest of the buffer fails the query and reads as nullopt.
        wchar_t buf[512] = {};
        DWORD size = sizeof buf - sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS rc =
            ::RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        ::RegCloseKey(k);
        if (rc != ERROR_SUCCESS)
            return std::nullopt;
        return std::make_pair(type, std::wstring(buf));
    }
    // Returns -1 when the key cannot be opened, so a missing key is told apart from a key with
    // zero values.
    int valueCount() const {
        HKEY k = nullptr;
        if (::RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
            return -1;
        DWORD values = 0;
        ::RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                           nullptr, nullptr, nullptr, nullptr);
        ::RegCloseKey(k);
        return static_cast<int>(values);
    }
};

// The system's root, refusing with "access denied" what a standard user's
// HKEY_LOCAL_MACHINE refuses: creating the key, opening it for writing, writing a value.
struct RefusingRoot final : RegistryRoot {
    // Every call not refused, and every call this type does not override, goes to the system's
    // root for the same hive.
    std::shared_ptr<RegistryRoot> real;
    bool refuseCreate = false;
    bool refuseOpenForWriting = false;
    bool refuseWrite = false;

    explicit RefusingRoot(RegistryHive hive) : real(systemRegistryRoot(hive)) {}
    long openKey(const std::wstring& path, unsigned long access, void*& key) override {
        // Only write access is refused here, so reading an existing key still succeeds, as it does
        // for a standard user.
        if (refuseOpenForWriting && (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0)
            return ERROR_ACCESS_DENIED;
        return real->openKey(path, access, key);
    }
    long createKey(const std::wstring& path, unsigned long access, void*& key) override {
        // Windows checks the access asked of an existing key too.
        if (refuseCreate || refuseOpenForWriting)
            return ERROR_ACCESS_DENIED;
        return real->createKey(path, access, key);
    }
    long setString(void* key, const std::wstring& name, const std::wstring& text) override {
        return refuseWrite ? ERROR_ACCESS_DENIED : real->setString(key, name, text);
    }
};

// Root::None, and any value outside the switch, falls through to "none".
const char* rootName(RegistrySettingsStore::Root r) {
    switch (r) {
    case RegistrySettingsStore::Root::Machine:
        return "HKLM";
    case RegistrySettingsStore::Root::User:
        return "HKCU";
    case RegistrySettingsStore::Root::None:
        break;
    }
    return "none";
}

} // namespace

int main() {
    // Under Wine the program's own key is used because the prefix belongs to the run; on Windows
    // the "_selftest" suffix keeps the real key untouched.
    const bool wine = underWine();
    const std::string keyPath =
        wine ? kRegistryKeyPath : std::string(kRegistryKeyPath) + "_selftest";
    std::printf("tst_registry: running under %s on HKLM\\%s\n", wine ? "Wine" : "Windows",
                keyPath.c_str());
    const RawKey raw{wide(keyPath)};
    const RawKey rawUser{wide(keyPath), HKEY_CURRENT_USER};
    // The cases up to the refusal table share this store, keeper and result, so they must run in
    // order: each starts from the key its predecessor left.
    RegistrySettingsStore store(keyPath);
    SettingsKeeper keeper(store);
    SettingsKeeper::ShowResult result{};

    std::vector<Case> cases = {
        {"first show: a missing key is created empty, nothing is applied",
         [&]() -> Result {
             // Removing first makes the case independent of an earlier run or an earlier case.
             raw.remove();
             if (raw.exists())
                 return fail("the key could not be removed beforehand");
             if (store.keyExists())
                 return fail("keyExists on a missing key");
             const Applied a = show(keeper, result);
             if (result != SettingsKeeper::ShowResult::Created)
                 return fail(result == SettingsKeeper::ShowResult::CreateFailed
                                 ? "the key could not be created (administrator rights?)"
                                 : "the key was not reported created");
             if (a.port || a.spacing)
                 return fail("something was applied from a new key");
             if (!raw.exists() || raw.valueCount() != 0)
                 return fail("the key is not there, or not empty");
             return pass();
         }},
        {"a missing value reads as the empty text",
         [&]() -> Result {
             // Preset to non-empty so the case can see that readString really cleared it.
             std::string v = "x";
             // The store's key has to be opened before readString and closed afterwards; this case
             // relies on the key the first case created.
             if (!store.openKey())
                 return fail("openKey");
             const bool ok = store.readString("Port", v);
             store.closeKey();
             return ok && v.empty() ? pass()
                                    : fail("read gave " + std::to_string(ok) + " '" + v + "'");
         }},
        {"an empty key stops the reading at Port",
         [&]() -> Result {
             // The key is still empty from the first case, and the case expects the keeper to stop
             // at the missing Port without applying either value.
             const Applied a = show(keeper, result);
             return result == SettingsKeeper::ShowResult::Read && !a.port && !a.spacing
                        ? pass()
                        : fail("something was applied");
         }},
        {"closing writes \"0\" and \"50\" as REG_SZ values",
         [&]() -> Result {
             // Port 0 must be stored as the text "0", not left out, and both values as strings.
             keeper.writeAtClose(0, "50");
             const auto port = raw.get(L"Port");
             const auto spacing = raw.get(L"Spacing");
             if (!port || !spacing)
                 return fail("a value is missing");
             if (port->first != REG_SZ || spacing->first != REG_SZ)
                 return fail("a value is not REG_SZ");
             return port->second == L"0" && spacing->second == L"50" ? pass() : fail("wrong texts");
         }},
        {"values written are read back and applied: Port 3, Spacing 200",
         [&]() -> Result {
             // Overwrites the "0" and "50" of the case before, so reading back 3 and "200" shows
             // the new write took effect.
             keeper.writeAtClose(3, "200");
             const Applied a = show(keeper, result);
             return a.port == 3 && a.spacing == std::string("200") ? pass() : fail("not applied");
         }},
        {"any text round-trips: empty, Chinese, long",
         [&]() -> Result {
             // The 5000-character text is far longer than the 512-wchar_t buffer of RawKey::get;
             // this case reads only through the store, and " 7 " checks that spaces are kept.
             const std::vector<std::string> texts = {"", "\xE4\xBA\x8C\xE7\x99\xBE ms", // 二百 ms
                                                     std::string(5000, '9'), " 7 "};
             for (const std::string& t : texts) {
                 // Port -1 is used so every round trip also checks that a negative port survives.
                 keeper.writeAtClose(-1, t);
                 const Applied a = show(keeper, result);
                 if (a.port != -1 || a.spacing != t)
                     return fail("text of " + std::to_string(t.size()) + " bytes changed");
             }
             return pass();
         }},
        {"a value written through the ANSI API reads as its text",
         [&]() -> Result {
             // The narrow keyPath is passed straight to the ANSI call, which works because it is
             // ASCII.
             HKEY k = nullptr;
             if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_SET_VALUE, &k) !=
                 ERROR_SUCCESS)
                 return fail("open");
             ::RegSetValueExA(k, "Port", 0, REG_SZ, reinterpret_cast<const BYTE*>("5"), 2);
             ::RegCloseKey(k);
             const Applied a = show(keeper, result);
             return a.port == 5 ? pass() : fail("Port not read");
         }},
        {"a Port of another type is a read failure: nothing applied",
         [&]() -> Result {
             // Each value sits in the form its type expects: REG_MULTI_SZ ends in two nulls, and
             // sizeof multi also counts the literal's own null, 4 wchar_t or 8 bytes;
             // REG_EXPAND_SZ is 4 bytes with its null.
             const DWORD dword = 3;
             const wchar_t multi[] = L"3\0\0";
             const wchar_t expand[] = L"3";
             struct Typed {
                 const char* what;
                 DWORD type;
                 const void* data;
                 DWORD size;
             };
             const Typed typed[] = {{"REG_DWORD", REG_DWORD, &dword, sizeof dword},
                                    {"REG_BINARY", REG_BINARY, "3", 1},
                                    {"REG_MULTI_SZ", REG_MULTI_SZ, multi, sizeof multi},
                                    {"REG_EXPAND_SZ", REG_EXPAND_SZ, expand, sizeof expand}};
             for (const Typed& t : typed) {
                 // A good Spacing is written again on each pass, so an applied Spacing after a bad
                 // Port would show; the case expects neither value to be applied.
                 raw.setText(L"Spacing", L"300");
                 if (!raw.set(L"Port", t.type, t.data, t.size))
                     return fail(std::string("could not write a ") + t.what);
                 const Applied a = show(keeper, result);
                 if (a.port || a.spacing)
                     return fail(std::string("a ") + t.what + " Port was applied");
             }
             return pass();
         }},
        {"a Spacing of another type stops after Port",
         [&]() -> Result {
             // Port is text and Spacing a REG_DWORD, so the expected outcome is Port applied and
             // Spacing not.
             const DWORD dword = 200;
             raw.setText(L"Port", L"2");
             raw.set(L"Spacing", REG_DWORD, &dword, sizeof dword);
             const Applied a = show(keeper, result);
             return a.port == 2 && !a.spacing ? pass() : fail("wrong outcome");
         }},
        {"a key removed while running: nothing is stored at close",
         [&]() -> Result {
             // Port is given a value so the show finds an existing key before it is removed
             // underneath the keeper.
             raw.setText(L"Port", L"1");
             show(keeper, result);
             raw.remove();
             // The case expects writeAtClose not to recreate a key that vanished after the show.
             keeper.writeAtClose(4, "80");
             return !raw.exists() ? pass() : fail("the key was created at close");
         }},
        {"HKLM writable (as under Wine): HKLM holds the settings, HKCU stays untouched",
         [&]() -> Result {
             raw.remove();
             rawUser.remove();
             // A fresh store and keeper, made after both keys are gone, so the root is chosen from
             // scratch.
             RegistrySettingsStore fresh(keyPath);
             SettingsKeeper k(fresh);
             show(k, result);
             k.writeAtClose(6, "75");
             if (fresh.root() != RegistrySettingsStore::Root::Machine)
                 return fail(std::string("the store is under ") + rootName(fresh.root()));
             if (rawUser.exists())
                 return fail("a key was made under HKCU");
             const auto port = raw.get(L"Port");
             return port && port->second == L"6" ? pass() : fail("Port not in HKLM");
         }},
    };

    // A standard user's HKLM, through the seam: each way it refuses, the settings live in
    // the same key under HKCU, with the same rules, and no warning is given.
    struct Refusal {
        // Each row sets the RefusingRoot flags for the HKLM side; the HKCU side is the real system
        // root.
        const char* name;
        bool machineKeyThere; // made beforehand, as an administrator's run or installer would
        bool refuseCreate, refuseOpenForWriting, refuseWrite;
        RegistrySettingsStore::Root firstRoot; // where the first show leaves the store
    };
    // The second row leaves the store under HKLM after the first show because the key can be
    // created there, yet the values must still end in HKCU once writing them is refused.
    const Refusal refusals[] = {
        {"HKLM refuses to create the key", false, true, false, false,
         RegistrySettingsStore::Root::User},
        {"HKLM creates the key but refuses to write a value", false, false, false, true,
         RegistrySettingsStore::Root::Machine},
        {"the HKLM key exists but this user may not write it", true, false, true, false,
         RegistrySettingsStore::Root::User},
    };
    // r is captured by value because the loop variable is gone by the time runCases calls the
    // lambda; the rest is captured by reference.
    for (const Refusal& r : refusals) {
        cases.push_back(
            {r.name, [&, r]() -> Result {
                 raw.remove();
                 rawUser.remove();
                 // Port "5" marks the HKLM key, so the later check can prove it was neither
                 // rewritten nor removed.
                 if (r.machineKeyThere && !raw.setText(L"Port", L"5"))
                     return fail("could not make the HKLM key beforehand");
                 const auto machine = std::make_shared<RefusingRoot>(RegistryHive::Machine);
                 machine->refuseCreate = r.refuseCreate;
                 machine->refuseOpenForWriting = r.refuseOpenForWriting;
                 machine->refuseWrite = r.refuseWrite;
                 const auto user = systemRegistryRoot(RegistryHive::User);
                 {
                     // The block ends first and its keeper before the HKCU key is inspected, so
                     // the second store below starts as a new run of the program would.
                     RegistrySettingsStore first(machine, user, keyPath);
                     SettingsKeeper k(first);
                     const Applied a = show(k, result);
                     // A fallback to HKCU counts as a created key; CreateFailed would mean the
                     // user was warned, which this case does not expect.
                     if (result != SettingsKeeper::ShowResult::Created)
                         return fail(result == SettingsKeeper::ShowResult::CreateFailed
                                         ? "warned: the key was not created"
                                         : "the key was not reported created");
                     if (a.port || a.spacing)
                         return fail("something was applied on the first run");
                     if (first.root() != r.firstRoot)
                         return fail(std::string("first run under ") + rootName(first.root()));
                     k.writeAtClose(3, "200");
                 }
                 const auto port = rawUser.get(L"Port");
                 const auto spacing = rawUser.get(L"Spacing");
                 if (!port || !spacing || port->first != REG_SZ || port->second != L"3" ||
                     spacing->second != L"200")
                     return fail("Port 3 and Spacing 200 are not in the HKCU key");
                 const auto machinePort = raw.get(L"Port");
                 // With a key made beforehand its Port must still read "5"; without one, no HKLM
                 // Port may exist at all.
                 if (r.machineKeyThere ? !machinePort || machinePort->second != L"5"
                                       : machinePort.has_value())
                     return fail("the HKLM key was changed");
                 // The second run uses the same refusing HKLM side and must read the settings back
                 // from HKCU and settle under User.
                 RegistrySettingsStore second(machine, user, keyPath);
                 SettingsKeeper k(second);
                 const Applied a = show(k, result);
                 if (result != SettingsKeeper::ShowResult::Read || a.port != 3 ||
                     a.spacing != std::string("200"))
                     return fail("the next run does not read them back");
                 return second.root() == RegistrySettingsStore::Root::User
                            ? pass()
                            : fail("the next run is not under HKCU");
             }});
    }
    // Both hives refuse creating the key, so the only expected outcome is CreateFailed, and
    // writeAtClose must leave no key in either hive.
    cases.push_back({"neither HKLM nor HKCU may be created: the window warns", [&]() -> Result {
                         raw.remove();
                         rawUser.remove();
                         const auto machine = std::make_shared<RefusingRoot>(RegistryHive::Machine);
                         const auto user = std::make_shared<RefusingRoot>(RegistryHive::User);
                         machine->refuseCreate = user->refuseCreate = true;
                         RegistrySettingsStore s(machine, user, keyPath);
                         SettingsKeeper k(s);
                         show(k, result);
                         k.writeAtClose(1, "10");
                         return result == SettingsKeeper::ShowResult::CreateFailed &&
                                        !raw.exists() && !rawUser.exists()
                                    ? pass()
                                    : fail("no warning, or a key was made");
                     }});
    // The HKCU key is always removed afterwards; the HKLM key stays under Wine, where it is the
    // program's own key in the run's prefix.
    const int rc = runCases("tst_registry", cases);
    rawUser.remove();
    if (!wine)
        raw.remove();
    return rc;
}
