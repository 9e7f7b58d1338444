// Tests, test peers and fuzzers that use fixed ports (443, 8088, 8105..8999) make the process's
// network their own first, with loopback up, so those ports meet nothing else on the machine.
#ifndef QZ_PRIVATE_NETWORK_H
#define QZ_PRIVATE_NETWORK_H

#include <sched.h>

#include <cstdlib>

namespace qz_test {

// Call before any thread exists. False when no namespace can be made here.
inline bool EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    return std::system("ip link set lo up") == 0;
}

}  // namespace qz_test

#endif
