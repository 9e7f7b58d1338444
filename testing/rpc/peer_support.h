// What the test peers and the tests that need fixed ports share: waiting for a descriptor
// without missing a stop request, a request as its client sent it, and entering a private
// network namespace.
#ifndef CORVANE_TESTDOUBLE_PEER_SUPPORT_H
#define CORVANE_TESTDOUBLE_PEER_SUPPORT_H

#include <poll.h>

#include <atomic>

#include "qz_private_network.h"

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

using qz_test::EnterPrivateNetwork;

}  // namespace corvane::testdouble

#endif
