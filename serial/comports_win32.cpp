// The serial ports that Windows has, for 'k3vm5td-cli ports' and the port selector's hints.

#include "serial/portmap.h"

#include "serial/windowsapi.h"

#include <setupapi.h>

#include <algorithm>
#include <map>

namespace k3vm5td {

namespace {

// The device setup class "Ports (COM & LPT)", {4D36E978-E325-11CE-BFC1-08002BE10318}.
constexpr GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Registry and device texts are a few dozen characters; anything longer is cut here.
constexpr DWORD kMaxTextChars = 256;

std::string toUtf8(const wchar_t* text, std::size_t length) {
    if (length == 0)
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                        nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                          nullptr);
    return out;
}

// The text of REG_SZ data of the given size, up to its first terminator.
std::string regText(const wchar_t* data, DWORD bytes) {
    const std::size_t chars = std::min<std::size_t>(bytes / sizeof(wchar_t), kMaxTextChars);
    std::size_t length = 0;
    while (length < chars && data[length] != L'\0')
        ++length;
    return toUtf8(data, length);
}

std::string stringValue(HKEY key, const wchar_t* name) {
    wchar_t data[kMaxTextChars + 1] = {};
    DWORD bytes = kMaxTextChars * sizeof(wchar_t);
    DWORD type = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return regText(data, bytes);
}

// COM number → friendly name, from the devices of the class Ports that are present.
std::map<int, std::string> friendlyNames() {
    std::map<int, std::string> names;
    const HDEVINFO devices = ::SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE)
        return names;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(devices, i, &device); ++i) {
        const HKEY key =
            ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        const int number = comNumber(stringValue(key, L"PortName"));
        ::RegCloseKey(key);
        wchar_t text[kMaxTextChars + 1] = {};
        DWORD type = 0;
        if (number > 0 &&
            ::SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, &type,
                                                reinterpret_cast<BYTE*>(text),
                                                kMaxTextChars * sizeof(wchar_t), nullptr) &&
            type == REG_SZ)
            names[number] = toUtf8(text, ::wcsnlen(text, kMaxTextChars));
    }
    ::SetupDiDestroyDeviceInfoList(devices);
    return names;
}

} // namespace

std::vector<SystemComPort> systemComPorts() {
    std::vector<SystemComPort> ports;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                        &key) != ERROR_SUCCESS)
        return ports; // no serial port at all
    // One value per port: a driver's device name → "COMn". A machine has a handful.
    constexpr DWORD kMaxPorts = 256;
    for (DWORD i = 0; i < kMaxPorts; ++i) {
        wchar_t valueName[kMaxTextChars + 1] = {};
        DWORD nameChars = kMaxTextChars;
        wchar_t data[kMaxTextChars + 1] = {};
        DWORD bytes = kMaxTextChars * sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS rc = ::RegEnumValueW(key, i, valueName, &nameChars, nullptr, &type,
                                           reinterpret_cast<BYTE*>(data), &bytes);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS || type != REG_SZ)
            continue;
        const int number = comNumber(regText(data, bytes));
        const bool seen = std::any_of(ports.begin(), ports.end(),
                                      [&](const SystemComPort& p) { return p.number == number; });
        if (number > 0 && !seen)
            ports.push_back({number, "COM" + std::to_string(number), {}});
    }
    ::RegCloseKey(key);
    const auto names = friendlyNames();
    for (auto& p : ports)
        if (const auto it = names.find(p.number); it != names.end())
            p.friendlyName = it->second;
    std::sort(ports.begin(), ports.end(),
              [](const SystemComPort& a, const SystemComPort& b) { return a.number < b.number; });
    return ports;
}

} // namespace k3vm5td
