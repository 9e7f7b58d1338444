/*
 * Fills the accept queue of a loopback listener with one connection of its own and holds both
 * sockets open until destruction, so that further connection attempts get no answer.
 */
#include "cvt_unansweredport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace CorvaneTest {

UnansweredPort::UnansweredPort(std::string const& address, unsigned short port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1 ||
        (ntohl(in.sin_addr.s_addr) >> 24) != 127) {
        throw std::system_error(EINVAL, std::generic_category(), "not a loopback address");
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A backlog of 0 holds one connection; the filler takes it and nobody ever accepts it.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        ::listen(listener_, 0) != 0) {
        // Saved first, because close may overwrite errno.
        int const error = errno;
        ::close(listener_);
        throw std::system_error(error, std::generic_category(), "UnansweredPort");
    }
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting succeeds without an accept, since the kernel completes the handshake for the
    // queue.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        int const error = errno;
        ::close(filler_);
        ::close(listener_);
        throw std::system_error(error, std::generic_category(), "UnansweredPort filler");
    }
}

UnansweredPort::~UnansweredPort() {
    ::close(filler_);
    ::close(listener_);
}

bool UnansweredPort::ShortenConnectTimeOut() {
    std::ofstream retries("/proc/sys/net/ipv4/tcp_syn_retries");
    retries << "1\n";
    // Pushes the buffered text to the kernel, so a refused write shows in the stream state
    // returned below.
    retries.flush();
    return static_cast<bool>(retries);
}

}  // namespace CorvaneTest
