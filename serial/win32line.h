#pragma once

// The Windows backend of the serial line, on the Win32 communications API.
// Plain C++ and <windows.h> only, so that it cross-compiles with mingw-w64 and its own
// test runs under Wine without Qt.

#include "serial/serialline.h"

#include <cstdint>

namespace k3vm5td {

class Win32Line final : public SerialLine {
public:
    Win32Line() = default;
    ~Win32Line() override;
    Win32Line(const Win32Line&) = delete;
    Win32Line& operator=(const Win32Line&) = delete;

    // device is the full name, "\\.\COM1" etc.; see portmap.cpp.
    LineError open(const std::string& device) override;
    void close() override;
    bool isOpen() const override { return m_handle != nullptr; }
    void configure(const LineSettings& settings) override;
    int read(std::uint8_t* buffer, int max) override;
    int waitReadable(int timeoutMs) override;
    int inputQueued() override;
    int outputQueued() override;
    int write(const std::uint8_t* data, int count, int timeoutMs) override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void purge(bool input, bool output) override;
    bool lost() const override { return m_lost; }

    // The open port's HANDLE (nullptr when closed), for tests that look at what the
    // system kept. Typed void* so that this header needs no <windows.h>.
    void* nativeHandle() const { return m_handle; }

private:
    bool setTimeouts(std::uint32_t writeTimeoutMs);
    // The bytes in the system's input (or output) queue, from ClearCommError; -1 when the
    // port is closed or the call fails.
    int queued(bool input);
    void noteFailure(unsigned long error);

    void* m_handle = nullptr;
    bool m_lost = false;
    std::uint32_t m_writeTimeoutMs = 0; // what the port's write time-out is set to now
};

} // namespace k3vm5td
