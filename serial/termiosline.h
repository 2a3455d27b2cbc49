#pragma once

// The POSIX backend of the serial line, on termios.
//
// Why not a library: libserialport (Debian 0.1.1) refuses pseudo-terminals (it checks
// sysfs and needs TIOCMGET) and takes no lock; QSerialPort gives no count of the bytes
// waiting and fails setParity on a pty. Ptys are our test line and the simulated
// module's, so this backend takes them as they are: no parity (tcsetattr may answer
// EINVAL), no modem lines (TIOCMGET/TIOCMSET answer ENOTTY), and ignores both results.

#include "serial/serialline.h"

namespace k3vm5td {

class TermiosLine final : public SerialLine {
public:
    TermiosLine() = default;
    ~TermiosLine() override;
    TermiosLine(const TermiosLine&) = delete;
    TermiosLine& operator=(const TermiosLine&) = delete;

    LineError open(const std::string& device) override;
    void close() override;
    bool isOpen() const override { return m_fd >= 0; }
    void configure(const LineSettings& settings) override;
    int read(std::uint8_t* buffer, int max) override;
    int waitReadable(int timeoutMs) override;
    int readHandle() const override { return m_fd; }
    int inputQueued() override;
    int outputQueued() override;
    int write(const std::uint8_t* data, int count, int timeoutMs) override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void purge(bool input, bool output) override;
    bool lost() const override { return m_lost; }

private:
    void setModemLine(int bit, bool on);
    bool hungUp();
    void askLowLatency();
    void restoreLatency();

    int m_fd = -1;
    bool m_lost = false;
    int m_flagsBeforeLowLatency = -1; // the adapter's flags when we changed them, else -1
};

} // namespace k3vm5td
