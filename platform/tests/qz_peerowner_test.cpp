// The owner of a loopback connection's other end, from the live socket table and from fixture
// tables in /proc's text form.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "qz_peerowner.h"

namespace {

namespace fs = std::filesystem;
using qz_platform::PeerOwnerUid;
using qz_platform::SocketTable;

// A listener, a client connected to it and the accepted end, on one loopback family.
class Loopback {
  public:
    // Port 0 lets the kernel pick a free port, which getsockname writes back into the address for
    // the client to use. A failed bind, listen or connect returns early and leaves accepted_ at
    // -1, so Ok() reports false.
    explicit Loopback(int family) : family_(family) {
        listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = Address(0);
        if (listener_ < 0 || ::bind(listener_, Sockaddr(address), Length()) != 0 ||
            ::listen(listener_, 1) != 0) {
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, Sockaddr(address), &length);
        client_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // One thread can connect before it accepts, because the kernel completes the handshake
        // into the listener's backlog.
        if (::connect(client_, Sockaddr(address), Length()) != 0) {
            return;
        }
        accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Loopback() {
        // After an early return some descriptors are still -1, so each is tested before it is
        // closed.
        for (int fd : {accepted_, client_, listener_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    bool Ok() const { return accepted_ >= 0; }
    int Accepted() const { return accepted_; }
    int Client() const { return client_; }
    int Listener() const { return listener_; }

  private:
    sockaddr_storage Address(unsigned short port) const {
        sockaddr_storage address{};
        if (family_ == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in.sin_port = htons(port);
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            in6.sin6_port = htons(port);
        }
        return address;
    }
    static sockaddr* Sockaddr(sockaddr_storage& s) { return reinterpret_cast<sockaddr*>(&s); }
    socklen_t Length() const {
        return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }

    int family_;
    int listener_ = -1;
    int client_ = -1;
    int accepted_ = -1;
};

// The client's table line as /proc prints it, owned by `uid`.
std::string TableLine(int clientFd, unsigned uid, bool v6) {
    // A table line gives the socket's own address first and its peer's second, so passing the
    // accepted end instead of the client yields the same two addresses swapped.
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t length = sizeof local;
    ::getsockname(clientFd, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    ::getpeername(clientFd, reinterpret_cast<sockaddr*>(&remote), &length);
    auto const print = [v6](sockaddr_storage const& s) {
        char text[64];
        if (!v6) {
            auto const& in = reinterpret_cast<sockaddr_in const&>(s);
            std::snprintf(text, sizeof text, "%08X:%04X", in.sin_addr.s_addr, ntohs(in.sin_port));
        } else {
            auto const& in6 = reinterpret_cast<sockaddr_in6 const&>(s);
            // An IPv6 address is printed as four such words, so on a little-endian machine ::1
            // ends in 01000000 and not in 00000001.
            std::uint32_t words[4];
            std::memcpy(words, in6.sin6_addr.s6_addr, 16);
            std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2],
                          words[3], ntohs(in6.sin6_port));
        }
        return std::string(text);
    };
    // The user id is the eighth blank-separated field, although its title is the tenth in the
    // header, because colons join tx_queue to rx_queue and tr to tm->when.
    return "   1: " + print(local) + " " + print(remote) +
           " 01 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
           "        0 4711 1 0000000000000000 20 4 30 10 -1\n";
}

// Runs its tests once per address family, with a fresh temporary folder standing in for /proc.
class PeerOwner : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qz_peerowner_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "net");
    }
    void TearDown() override { fs::remove_all(root_); }
    void WriteTable(std::string const& lines) const {
        // The family picks the file, net/tcp or net/tcp6. Opening it truncates, so a second call
        // replaces the first table, and the temporary stream is closed at the end of the
        // statement, before the table is read.
        bool const v6 = GetParam() == AF_INET6;
        std::ofstream(root_ / "net" / (v6 ? "tcp6" : "tcp"))
            << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
               "timeout inode\n"
            << lines;
    }
    fs::path root_;
};

TEST_P(PeerOwner, TheLiveTableNamesThisProcesssUserForALoopbackClient) {
    Loopback const connection(GetParam());
    if (!connection.Ok()) {
        GTEST_SKIP() << "no loopback of this family";
    }
    // This process opened both ends, so the peer's owner is its own effective user, whichever
    // table answers.
    EXPECT_EQ(PeerOwnerUid(connection.Accepted()), ::geteuid());
    EXPECT_EQ(PeerOwnerUid(connection.Accepted(), SocketTable::kProcOnly), ::geteuid());
    // A listening socket has no peer.
    EXPECT_EQ(PeerOwnerUid(connection.Listener()), std::nullopt);
}

TEST_P(PeerOwner, TheTextTableIsReadByTheFourTuple) {
    Loopback const connection(GetParam());
    if (!connection.Ok()) {
        GTEST_SKIP() << "no loopback of this family";
    }
    bool const v6 = GetParam() == AF_INET6;
    // The accepted end's own line (its reverse tuple) must not be taken for the peer's.
    WriteTable(TableLine(connection.Accepted(), 111, v6) +
               TableLine(connection.Client(), 4321, v6));
    // The two lines carry different ids, so 4321 shows that the client's line was matched, while
    // 111 would mean the accepted end's.
    EXPECT_EQ(PeerOwnerUid(connection.Accepted(), SocketTable::kProcOnly, root_.string()), 4321u);
    // Now the client's line is missing and a malformed one follows; the result must be no owner,
    // not 111 and not an error.
    WriteTable(TableLine(connection.Accepted(), 111, v6) + "   2: broken line\n");
    EXPECT_EQ(PeerOwnerUid(connection.Accepted(), SocketTable::kProcOnly, root_.string()),
              std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Families, PeerOwner, ::testing::Values(AF_INET, AF_INET6),
                         [](auto const& info) { return info.param == AF_INET ? "v4" : "v6"; });

}  // namespace
