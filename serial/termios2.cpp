// Speeds without a Bxxx constant go through the Linux termios2 interface. Kept in a file
// of its own because <asm/termbits.h> clashes with <termios.h>.

#include <asm/termbits.h>
#include <cstdint>
#include <sys/ioctl.h>

namespace k3vm5td {

bool setCustomSpeed(int fd, std::uint32_t baud) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ::ioctl(fd, TCSETS2, &t) == 0;
}

} // namespace k3vm5td
