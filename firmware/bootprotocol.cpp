#include "firmware/bootprotocol.h"

#include "serial/VKR_ComDrv.h"

namespace k3vm5td::boot {

void applyLineSettings(TVKRCommDriver& drv) {
    drv.setComPortSpeed(kLineSpeed);
    drv.setComPortDataBits(db8BITS);
    drv.setComPortParity(kLineParity);
    drv.setComPortStopBits(sb1BITS);
}

std::vector<std::uint8_t> eraseListFrame(int lastPage) {
    std::vector<std::uint8_t> frame;
    frame.reserve(static_cast<std::size_t>(lastPage) + 3);
    frame.push_back(static_cast<std::uint8_t>(lastPage));
    std::uint8_t checksum = frame[0];
    for (int page = 0; page <= lastPage; ++page) {
        frame.push_back(static_cast<std::uint8_t>(page));
        checksum ^= static_cast<std::uint8_t>(page);
    }
    frame.push_back(checksum);
    return frame;
}

} // namespace k3vm5td::boot
