#include "modbus/replyscan.h"

#include "modbus/modulemap.h"

#include <algorithm>

namespace k3vm5td {

namespace {

// How many of request's bytes data[0, 8) holds in place.
int bytesInPlace(const std::uint8_t* data, const Frame8& request) {
    int same = 0;
    for (std::size_t i = 0; i < request.size(); ++i)
        same += data[i] == request[i] ? 1 : 0;
    return same;
}

// Where a copy of request (exact or near) lies wholly within data[0, end), or -1.
int copyAt(const std::uint8_t* data, int end, const Frame8& request) {
    const int size = static_cast<int>(request.size());
    for (int at = 0; at + size <= end; ++at)
        if (isRequestCopy(data + at, request))
            return at;
    return -1;
}

// How many bytes of data[0, end) are copies of request, counted as requestCopies marks them.
int copyBytes(const std::uint8_t* data, int end, const Frame8& request) {
    const int size = static_cast<int>(request.size());
    int count = 0;
    for (int at = 0; at + size <= end;) {
        if (isRequestCopy(data + at, request)) {
            count += size;
            at += size;
        } else {
            ++at;
        }
    }
    return count;
}

} // namespace

std::vector<bool> requestCopies(std::span<const std::uint8_t> data, const Frame8& request) {
    std::vector<bool> copy(data.size(), false);
    const std::size_t size = request.size();
    for (std::size_t at = 0; at + size <= data.size();) {
        if (isRequestCopy(data.data() + at, request)) {
            std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(at), size, true);
            at += size;
        } else {
            ++at;
        }
    }
    return copy;
}

std::uint16_t replyRegister(std::span<const std::uint8_t> data, const ReplyScan& scan, int i) {
    const auto at = static_cast<std::size_t>(scan.start + 3 + 2 * i);
    if (!scan.carriesRegisters() || scan.start < 0 || at + 1 >= data.size())
        return 0;
    return static_cast<std::uint16_t>(data[at] * 256 + data[at + 1]);
}

bool isRequestCopy(const std::uint8_t* data, const Frame8& request) {
    return bytesInPlace(data, request) >= kNearCopyBytes;
}

bool holdsRequestCopy(const std::uint8_t* data, int end, const Frame8& request) {
    return copyAt(data, end, request) >= 0;
}

int findReadReply(const std::uint8_t* data, int end, std::uint8_t slave, std::uint8_t function,
                  int dataBytes) {
    const int length = dataBytes + kReadReplyOverhead;
    const int registers = dataBytes / 2;
    const auto identityOf = [&](int start) {
        const int at = start + 3 + 2 * module::kIdentity;
        return static_cast<std::uint16_t>(data[at] * 256 + data[at + 1]);
    };
    // From the latest possible start backwards: the header is compared first, so the CRC
    // is computed only where a reply may begin.
    int found = -1;
    for (int start = end - length; start >= 0; --start) {
        if (data[start] != slave || data[start + 1] != function || data[start + 2] != dataBytes ||
            !frameCrcHolds(data + start, length))
            continue;
        if (found < 0)
            found = start;
        if (registers > module::kIdentity && module::isModule(identityOf(start)))
            return start;
    }
    return found;
}

ReplyScan scanReadReply(std::span<const std::uint8_t> data, const Frame8& request,
                        int expectedDataBytes) {
    ReplyScan r;
    const int n = static_cast<int>(data.size());
    const std::uint8_t* b = data.data();
    const int registers = std::min<int>(expectedDataBytes / 2, module::kRegisters);
    const int length = expectedDataBytes + kReadReplyOverhead;
    r.echoBytes = copyBytes(b, n, request);
    r.strayBytes = n - r.echoBytes;
    const auto facts = [&](int start, int frameLength) {
        r.start = start;
        if (r.kind != ReplyScan::Kind::Corrupt)
            r.strayBytes -= frameLength; // a reply that fails its CRC is no frame either
        const int copy = copyAt(b, start, request);
        r.copyBefore = copy >= 0;
        r.strayBefore = r.copyBefore ? start - static_cast<int>(request.size()) : start;
        r.bytesAfter = n - start - frameLength;
    };
    // The slave the request went to: its reply carries the same address.
    const std::uint8_t slave = request[0];
    const auto headerAt = [&](int at) {
        return b[at] == slave && b[at + 1] == request[1] &&
               b[at + 2] == static_cast<std::uint8_t>(expectedDataBytes);
    };
    const auto registerAt = [&](int start, int i) {
        return static_cast<std::uint16_t>(b[start + 3 + 2 * i] * 256 + b[start + 4 + 2 * i]);
    };
    // A byte count that does not fit its byte, or a frame too short for the registers we
    // would read, is no reply to look for.
    const bool readable = expectedDataBytes <= 0xFF && length >= kReadReplyOverhead + 2 * registers;
    if (readable && n >= length) {
        const int found = findReadReply(b, n, slave, request[1], expectedDataBytes);
        if (found >= 0) {
            const bool foreign = registers > module::kIdentity &&
                                 !module::isModule(registerAt(found, module::kIdentity));
            r.kind = foreign ? ReplyScan::Kind::Foreign : ReplyScan::Kind::Registers;
            facts(found, length);
            return r;
        }
    }
    // The first place where a reply begins, complete or not.
    int firstHeader = -1;
    for (int at = 0; at + 3 <= n; ++at)
        if (headerAt(at)) {
            firstHeader = at;
            break;
        }
    const int refusal = findExceptionReply(b, n, request[1], slave);
    if (refusal >= 0 && (firstHeader < 0 || firstHeader + 3 > refusal)) {
        r.kind = ReplyScan::Kind::Exception;
        r.exceptionCode = b[refusal + 2];
        facts(refusal, kExceptionReplyLength);
        return r;
    }
    if (readable && firstHeader >= 0 && firstHeader + length <= n) {
        r.kind = ReplyScan::Kind::Corrupt;
        facts(firstHeader, length);
    }
    return r;
}

bool wrongWriteEcho(std::span<const std::uint8_t> data, const Frame8& request, bool lineEchoes) {
    const int n = static_cast<int>(data.size());
    const int size = static_cast<int>(request.size());
    const std::uint8_t* b = data.data();
    for (int at = 0; at + size <= n; ++at) {
        if (b[at] != request[0] || b[at + 1] != request[1])
            continue;
        if (lineEchoes && !holdsRequestCopy(b, at, request))
            continue; // the line's own copy, garbled or not
        if (!std::equal(request.begin(), request.end(), b + at))
            return true;
    }
    return false;
}

} // namespace k3vm5td
