// What the end-to-end tests of the messaging server share: the private network namespace for
// the fixed ports (the server's port search and the locator), entered before any thread
// exists; the module's initialisation; direct clients that fail fast instead of retrying for
// seconds; and waiting for a condition that another thread brings about.
#ifndef CORVANE_TESTDOUBLE_SERVER_TEST_SUPPORT_H
#define CORVANE_TESTDOUBLE_SERVER_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "peer_support.h"
#include "qz_tstring.h"
#include "qzm_init.h"
#include "qzm_tclient.h"

namespace corvane::testdouble {

inline bool& InPrivateNetwork() {
    static bool inside = false;
    return inside;
}

class ServerSystemTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }
    void SetUp() override {
        if (!InPrivateNetwork()) {
            GTEST_SKIP() << "no private network namespace for the fixed server ports";
        }
    }
};

// A client of the server on the port that tries once: a server that is gone shows at once.
inline std::unique_ptr<QZM_TClient> DirectClient(unsigned short port) {
    auto client = std::make_unique<QZM_TClient>();
    client->SetConnectionAttempts(1);
    client->SetConnectionInterval(10);
    client->SetConnectionAddress(QZ_TString("127.0.0.1"), port);
    client->Reconnect();
    return client;
}

template <class Condition>
bool Eventually(Condition&& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The body of main(): the namespace first, then the tests. Servers find the locator on
// loopback.
inline int RunServerSystemTests(int argc, char** argv) {
    InPrivateNetwork() = EnterPrivateNetwork();
    setenv("QZ_QZMD", "127.0.0.1", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace corvane::testdouble

#endif
