#pragma once

// What the bytes received since a read request hold, found without touching any state:
// the reply with its registers, a refusal, a reply whose CRC fails, or not yet anything,
// and how many of the bytes were the line's copies of the request or stray. The master, the
// poll on arrival and the line check (which tells "only an echo" and "garbled" from
// silence by those counts) all read replies through it.

#include "modbus/MODBUS_RTU.h"

#include <cstdint>
#include <span>
#include <vector>

namespace k3vm5td {

struct ReplyScan {
    enum class Kind {
        Incomplete, // nothing complete yet: a reply may still be arriving
        Registers,  // a reply with the right CRC that carries the module's identity (or is
                    // too short to carry it)
        Foreign,    // a reply with the right CRC from a device of another identity
        Exception,  // an exception reply to the request (code below)
        Corrupt,    // a reply complete by its length whose CRC fails: known bad, no use
                    // waiting for it
    };
    Kind kind = Kind::Incomplete;
    int start = -1;                 // where the reply (or the refusal) begins
    std::uint8_t exceptionCode = 0; // with Exception
    bool copyBefore = false;        // a copy of the request (or a near copy) lies in front
    int strayBefore = 0;            // bytes in front of the reply that are not such a copy
    int bytesAfter = 0;             // bytes behind the reply (a transceiver letting go)
    int echoBytes = 0;  // bytes anywhere that are copies of the request (see requestCopies)
    int strayBytes = 0; // bytes that are neither such a copy nor the reply or refusal found

    bool answered() const { return kind != Kind::Incomplete; }
    // A reply or refusal found, the bytes of a register reply's registers start here.
    bool carriesRegisters() const { return kind == Kind::Registers || kind == Kind::Foreign; }
};

// Which bytes of data are the line's copies of request, left to right, copies not
// overlapping; a copy is what the master takes for one (a few bytes may be garbled).
std::vector<bool> requestCopies(std::span<const std::uint8_t> data, const Frame8& request);

// Register i of the register reply that scan found in data.
std::uint16_t replyRegister(std::span<const std::uint8_t> data, const ReplyScan& scan, int i);

// Scans data for the reply to request, a read of expectedDataBytes / 2 registers. Of
// several valid replies the latest one with the module's identity wins, else the latest
// one. A reply is corrupt only when the first frame that begins like the reply is complete
// and no valid one is there; an exception is taken only where no reply began before it
// (inside a reply's registers those bytes may be anything).
ReplyScan scanReadReply(std::span<const std::uint8_t> data, const Frame8& request,
                        int expectedDataBytes);

// Whether data holds a complete echo of the write request that is wrong: eight bytes from
// the request's slave with its function that are not the request. On an echoing line only
// after a copy of the request, since the line's own copy may come back garbled. (The
// copies of a request, exact or near, are found by holdsRequestCopy in MODBUS_RTU.h.)
bool wrongWriteEcho(std::span<const std::uint8_t> data, const Frame8& request, bool lineEchoes);

} // namespace k3vm5td
