#pragma once

// Windows' names of its serial ports, for the Win32 line and the port mapping alike.

#include <cctype>
#include <string>
#include <string_view>

namespace k3vm5td {

// The COM number that a Windows device name gives: "COM12", "com12" and "\\.\COM12" give
// 12; anything else (a number outside 1..256 included) 0.
inline int comNumber(std::string_view device) {
    if (device.substr(0, 4) == "\\\\.\\")
        device.remove_prefix(4);
    if (device.size() < 4 || device.size() > 6 || device[3] == '0')
        return 0;
    for (std::size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(device[i])) != "COM"[i])
            return 0;
    int n = 0;
    for (const char c : device.substr(3)) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n <= 256 ? n : 0;
}

// The name under which Windows opens a device: a COM port, in any letter case and of any
// number, as "\\.\COMn", since plain "COMn" reaches only COM1 to COM9; anything else as
// it is.
inline std::string windowsDevicePath(const std::string& device) {
    const int n = comNumber(device);
    return n > 0 ? "\\\\.\\COM" + std::to_string(n) : device;
}

} // namespace k3vm5td
