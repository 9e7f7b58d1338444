// The user that owns the other end of a TCP connection on this machine, from the kernel's socket
// table: first the socket-diagnostics netlink (an exact lookup of the peer's four-tuple), then,
// where that interface is missing, the text tables /proc/net/tcp and /proc/net/tcp6.
//
// Only meaningful for connections between two sockets of this host (loopback): the peer's socket
// is looked up as the one whose local address is our peer address and whose remote address is
// ours. Uids are those of the caller's user namespace.
#ifndef QZ_PEEROWNER_H
#define QZ_PEEROWNER_H

#include <optional>
#include <string>

namespace qz_platform {

enum class SocketTable {
    kNetlinkThenProc,  // the netlink lookup; the /proc tables only when it gives no answer
    kProcOnly,         // the /proc tables alone (tests point procRoot at a fixture)
};

// The uid owning the peer socket of the connected TCP socket fd; nothing when the peer is not a
// socket of this host's table (gone already, or on another machine) or fd is no connected TCP
// socket.
std::optional<unsigned> PeerOwnerUid(int fd, SocketTable table = SocketTable::kNetlinkThenProc,
                                     std::string const& procRoot = "/proc");

}  // namespace qz_platform

#endif
