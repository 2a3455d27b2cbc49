/*
 * Holds the protocol work that is not inline: it sets the driver's line, builds Erase's page list,
 * and reads what came back, past an echoed copy, as a list answer or as the first ACK or NACK.
 */
#include "firmware/bootprotocol.h"

#include "serial/VKR_ComDrv.h"

#include <algorithm>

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
    // Example: lastPage 2 gives 02 00 01 02 and the checksum 02^00^01^02 = 01, five bytes in all
    // (lastPage + 3).
    std::uint8_t checksum = frame[0];
    for (int page = 0; page <= lastPage; ++page) {
        frame.push_back(static_cast<std::uint8_t>(page));
        checksum ^= static_cast<std::uint8_t>(page);
    }
    frame.push_back(checksum);
    return frame;
}

std::span<const std::uint8_t> afterCopy(std::span<const std::uint8_t> got,
                                        std::span<const std::uint8_t> sent) {
    if (got.size() >= sent.size() && std::equal(sent.begin(), sent.end(), got.begin()))
        return got.subspan(sent.size());
    return got;
}

std::optional<std::span<const std::uint8_t>> listAnswer(std::span<const std::uint8_t> got) {
    if (got.size() < 2 || got[0] != kAck)
        return std::nullopt;
    // This is N + 4 bytes: Get's N of 11 makes 15, and Get ID's N of 1 makes 5, the reply lengths
    // the exchange waits for.
    const std::size_t total = 2 + std::size_t{got[1]} + 1 + 1;
    if (got.size() < total || got[total - 1] != kAck)
        return std::nullopt;
    return got.subspan(2, std::size_t{got[1]} + 1);
}

std::optional<Answer> ackOrNack(std::span<const std::uint8_t> got) {
    // Bytes that are neither ACK nor NACK are passed over.
    for (const std::uint8_t b : got)
        if (answerOf(b) != Answer::Garbled)
            return answerOf(b);
    return std::nullopt;
}

} // namespace k3vm5td::boot
