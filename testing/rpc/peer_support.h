// What the test peers and the tests that need fixed ports share: waiting for a descriptor
// without missing a stop request, and entering a private network namespace.
#ifndef CORVANE_TESTDOUBLE_PEER_SUPPORT_H
#define CORVANE_TESTDOUBLE_PEER_SUPPORT_H

#include <poll.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>

namespace corvane::testdouble {

// True once the descriptor is readable (or at its end), false once stop is set.
inline bool WaitReadable(int fd, std::atomic<bool> const& stop) {
    constexpr int kPollMs = 20;
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) > 0) {
            return true;
        }
    }
    return false;
}

// Makes the process's network its own, with loopback up, so fixed ports (443, 8088) reach
// nothing outside it. Call before any thread exists. False when no namespace can be made.
inline bool EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    return std::system("ip link set lo up") == 0;
}

}  // namespace corvane::testdouble

#endif
