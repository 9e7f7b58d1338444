#include "qz_peerowner.h"

#include "Private/qz_descriptor.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qz_platform {

namespace {

// One end of a connection: the address as the kernel stores it (network byte order, in 32-bit
// words; IPv4 uses the first word) and the port in host order.
struct End {
    bool v6 = false;
    std::array<std::uint32_t, 4> words{};
    std::uint16_t port = 0;
};

std::optional<End> ToEnd(sockaddr_storage const& address) {
    End end;
    if (address.ss_family == AF_INET) {
        auto const& in = reinterpret_cast<sockaddr_in const&>(address);
        end.words[0] = in.sin_addr.s_addr;
        end.port = ntohs(in.sin_port);
        return end;
    }
    if (address.ss_family == AF_INET6) {
        auto const& in6 = reinterpret_cast<sockaddr_in6 const&>(address);
        end.v6 = true;
        std::memcpy(end.words.data(), in6.sin6_addr.s6_addr, 16);
        end.port = ntohs(in6.sin6_port);
        return end;
    }
    return std::nullopt;
}

bool IsV4Mapped(End const& end) {
    return end.v6 && end.words[0] == 0 && end.words[1] == 0 && end.words[2] == htonl(0xffff);
}

End Unmapped(End const& end) {
    End v4;
    v4.words[0] = end.words[3];
    v4.port = end.port;
    return v4;
}

// The exact lookup of the socket bound to `source` and connected to `destination`.
std::optional<unsigned> FromNetlink(End const& source, End const& destination) {
    Descriptor const fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = source.v6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(source.port);
    message.request.id.idiag_dport = htons(destination.port);
    std::memcpy(message.request.id.idiag_src, source.words.data(), 16);
    std::memcpy(message.request.id.idiag_dst, destination.words.data(), 16);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char reply[8192];
    ssize_t const got = ::recv(fd.get(), reply, sizeof reply, 0);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        return std::nullopt;
    }
    auto const* header = reinterpret_cast<nlmsghdr const*>(reply);
    // An error answer (ENOENT: no such socket) or an answer of another kind tells nothing.
    if (!NLMSG_OK(header, static_cast<unsigned>(got)) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    auto const* found = static_cast<inet_diag_msg const*>(NLMSG_DATA(header));
    return found->idiag_uid;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and the port (IPv6): each 32-bit word of the address
// is printed as the native value of its network-order bytes, the port in host order.
std::optional<End> ParseTableEnd(std::string const& text, bool v6) {
    auto const colon = text.find(':');
    std::size_t const digits = v6 ? 32 : 8;
    if (colon != digits) {
        return std::nullopt;
    }
    End end;
    end.v6 = v6;
    try {
        for (std::size_t word = 0; word * 8 < digits; ++word) {
            end.words[word] =
                static_cast<std::uint32_t>(std::stoul(text.substr(word * 8, 8), nullptr, 16));
        }
        end.port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
    } catch (std::exception const&) {
        return std::nullopt;
    }
    return end;
}

bool SameEnd(End const& a, End const& b) {
    return a.v6 == b.v6 && a.port == b.port && a.words == b.words;
}

// Columns: sl, local address, remote address, state, tx:rx queues, timer, retransmits, uid, ...
std::optional<unsigned> FromTable(std::string const& path, End const& source,
                                  End const& destination) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
              uid)) {
            continue;
        }
        auto const l = ParseTableEnd(local, source.v6);
        auto const r = ParseTableEnd(remote, source.v6);
        if (l && r && SameEnd(*l, source) && SameEnd(*r, destination)) {
            return uid;
        }
    }
    return std::nullopt;
}

std::optional<unsigned> Lookup(End const& source, End const& destination, SocketTable table,
                               std::string const& procRoot) {
    if (table == SocketTable::kNetlinkThenProc) {
        if (auto const uid = FromNetlink(source, destination)) {
            return uid;
        }
    }
    return FromTable(procRoot + (source.v6 ? "/net/tcp6" : "/net/tcp"), source, destination);
}

}  // namespace

std::optional<unsigned> PeerOwnerUid(int fd, SocketTable table, std::string const& procRoot) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return std::nullopt;
    }
    auto const us = ToEnd(local);
    auto const them = ToEnd(peer);
    if (!us || !them || us->v6 != them->v6) {
        return std::nullopt;
    }
    // An IPv4 client of a dual-stack socket is an IPv4 socket in the table; one that connected
    // to the mapped address itself is an IPv6 socket.
    if (IsV4Mapped(*them) && IsV4Mapped(*us)) {
        if (auto const uid = Lookup(Unmapped(*them), Unmapped(*us), table, procRoot)) {
            return uid;
        }
    }
    return Lookup(*them, *us, table, procRoot);
}

}  // namespace qz_platform
