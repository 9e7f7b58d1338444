// Bytes a client sends to the messaging server after its greeting: frames of any length and
// content, on the I/O-thread server (first byte even) or the thread-safe pool server (odd). The
// server must answer with well-formed replies or drop the connection, and finish every
// connection once the client stops sending: a connection still open two seconds after the
// client's end is a hang.
//
// libFuzzer's watchdog (-timeout, 1200 s by default) raises SIGALRM every timeout/2 + 1 s with a
// handler that does not restart calls, so any of the calls below may fail with EINTR: an
// interrupted call is neither an answer nor a silence of the server, and the waits count their
// time on the clock, not per call.
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "Private/Source/qzm_tserverimpl.h"
#include "qz_eexception.h"
#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qzm_init.h"
#include "qzm_tserver.h"
#include "qzm_wire.h"

namespace {

constexpr int kEndWaitMs = 2000;

class QuietServer : public QZM_TServer {
  public:
    using QZM_TServer::DBG_Type;
    void DBG_Type(char const*) const override {}
};

struct Running {
    QuietServer server;
    std::thread loop;

    explicit Running(bool threadSafe) {
        server.SetThreadSafe(threadSafe);
        server.SetTimeOut(0);
        server.RegisterHandler(
            QZ_TString("Echo"),
            [](QZ_TDict const& request, QZ_TAny& result) { result = request[QZM_TServer::sP1]; },
            false);
        // The built-in one would let an input raise the level and print every later request.
        server.RegisterHandler(
            QZ_TString("SetDebugLevel"),
            [](QZ_TDict const& request, QZ_TAny& result) {
                result = QZ_TAny(static_cast<std::int32_t>(request[QZM_TServer::sP1]) >= 0);
            },
            false);
        server.Bind(0, false);
        loop = std::thread([this] { server.EventLoop(); });
    }
};

Running* gServers[2];

// Whether the socket turns ready for events within kEndWaitMs, however often a signal cuts the
// wait short.
bool Ready(int fd, short events) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(kEndWaitMs);
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, events, 0};
        int const rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (rc > 0) {
            return true;
        }
        if (rc == 0 || errno != EINTR) {
            return false;
        }
    }
}

int Connect(unsigned short port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // An interrupted connect goes on by itself: its outcome is the socket's error once the
        // socket turns writable.
        int failure = errno;
        socklen_t length = sizeof failure;
        if (failure == EINTR && Ready(fd, POLLOUT) &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
            failure = errno;
        }
        if (failure != 0) {
            std::abort();  // the server stopped accepting
        }
    }
    return fd;
}

// Everything the server sends until it closes; aborts when it neither sends nor closes.
std::string Drain(int fd) {
    std::string bytes;
    for (;;) {
        if (!Ready(fd, POLLIN)) {
            std::abort();
        }
        char chunk[65536];
        ssize_t const n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

// The greeting, then replies: each a whole frame whose body the client can decode or refuse
// with the library's exceptions.
void CheckReplies(std::string const& bytes) {
    QZ_TMemoryStream wire(reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                          static_cast<std::uint32_t>(bytes.size()),
                          static_cast<std::uint32_t>(bytes.size()));
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    QZM_ReadGreeting(wire, buffer, packer, kQZM_MaxRequestSize);
    while (wire.Position() < wire.Size()) {
        QZM_ReadDirectFrame(wire, buffer, packer, kQZM_DefaultMaxReplySize);
        QZ_TAny result;
        try {
            QZM_DecodeReply(buffer, packer, result);
        } catch (QZ_EException const&) {
            std::abort();  // the server wrote a reply its own client cannot read
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!__QZ_INITIALIZATION_FUNCTION_QZMWare__()) {
        std::abort();
    }
    // A network of the fuzzer's own, so the port search meets nothing else; without one the
    // servers still listen on loopback only.
    if (unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        if (std::system("ip link set lo up") != 0) {
            std::abort();
        }
    }
    gServers[0] = new Running(false);
    gServers[1] = new Running(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Running& target = *gServers[data[0] & 1];
    int const fd = Connect(target.server.Port());
    std::size_t sent = 0;
    while (sent + 1 < size) {
        ssize_t const n = ::send(fd, data + 1 + sent, size - 1 - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // the server refused the stream and closed
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string const replies = Drain(fd);
    ::close(fd);
    CheckReplies(replies);
    return 0;
}
