// System-call helpers shared by the plain and the TLS socket.
#ifndef QZ_SOCKETIO_H
#define QZ_SOCKETIO_H

#include <algorithm>
#include <cerrno>
#include <cstdint>

struct Socket_TInfo;

namespace qz_detail {

// A record for a descriptor the socket did not create itself (accepted, adopted, a pair end):
// its time-outs are whatever the system reports.
Socket_TInfo* NewForeignRecord(int descriptor);

// Repeats a system call for as long as a signal interrupts it.
template <class Call>
auto RetryOnEintr(Call call) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// Sends until the kernel has accepted all count bytes, continuing after short sends and
// signals. Returns 0, or the errno of the failure (EAGAIN when a send time-out expired) with
// sent telling how many bytes went before it.
int SendAll(int descriptor, void const* buffer, std::uint32_t count, std::uint32_t& sent);

// Skips count bytes through a fixed scratch area, so a huge count allocates nothing; read(area,
// n) must deliver n bytes or fewer when its mode makes single receives. False once a read comes
// back short.
template <class ReadFn>
bool SkipThrough(std::uint32_t count, ReadFn read) {
    constexpr std::uint32_t kScratchSize = 16384;
    unsigned char scratch[kScratchSize];
    while (count != 0) {
        std::uint32_t const chunk = std::min(count, kScratchSize);
        if (read(static_cast<void*>(scratch), chunk) != chunk) {
            return false;
        }
        count -= chunk;
    }
    return true;
}

}  // namespace qz_detail

#endif
