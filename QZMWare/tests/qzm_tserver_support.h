// What the event, deferred-reply and facade tests add to the server tests' common support: a
// main() and fixtures for the private network, an event loop of the test's own on a thread
// (ended by Shutdown, with the error that left it), waiting for a condition, and counting lines.
#ifndef QZM_TSERVER_SUPPORT_H
#define QZM_TSERVER_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qz_tstring.h"
#include "qzm_init.h"
#include "qzm_server_test_support.h"
#include "qzm_tserver.h"

namespace qzm_test {

inline bool& InPrivateNetwork() {
    static bool entered = false;
    return entered;
}

// The main() of a server test program: the namespace is entered before any thread exists.
inline int RunTestsInPrivateNetwork(int argc, char** argv) {
    InPrivateNetwork() = EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Tests of the module's classes.
class ModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }
};

// Tests that bind a server: by the port search, or to the locator's port.
class NetworkTest : public ModuleTest {
  protected:
    void SetUp() override {
        if (!InPrivateNetwork()) {
            GTEST_SKIP() << "no private network namespace for the fixed ports";
        }
    }
};

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The number of the server's debug lines that hold the text.
inline std::size_t Count(RecordingServer const& server, std::string const& part) {
    std::size_t n = 0;
    for (std::string const& line : server.Lines()) {
        n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Runs the server's event loop on a thread; the destructor shuts the server down and joins.
class EventLoopThread {
  public:
    explicit EventLoopThread(QZM_TServer& server)
        : mServer(server), mThread([this] {
              try {
                  mServer.EventLoop();
              } catch (...) {
                  mError = std::current_exception();
              }
              mDone = true;
          }) {}
    // A shutdown that comes before EventLoop has started is undone by its start: ask again
    // until the loop has ended.
    ~EventLoopThread() {
        while (!mDone) {
            mServer.Shutdown();
            WaitDone(std::chrono::milliseconds(50));
        }
        mThread.join();
    }
    EventLoopThread(EventLoopThread const&) = delete;
    EventLoopThread& operator=(EventLoopThread const&) = delete;

    bool Done() const { return mDone; }
    bool WaitDone(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return WaitFor([this] { return Done(); }, limit);
    }
    std::thread::id Id() const { return mThread.get_id(); }
    // The error that left EventLoop, once it has ended.
    std::exception_ptr Error() const { return mError; }

  private:
    QZM_TServer& mServer;
    std::exception_ptr mError;
    std::atomic<bool> mDone{false};
    std::thread mThread;
};

}  // namespace qzm_test

#endif
