// What the server tests share: a server that keeps its debug lines, a server running its event
// loop on a thread of its own, waiting for a condition, and the private network the fixed ports
// need (the port search 8105..8999 and the locator's 8088).
#ifndef QZM_TSERVER_SUPPORT_H
#define QZM_TSERVER_SUPPORT_H

#include <sched.h>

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
#include "qzm_tserver.h"

namespace qzm_test {

// Makes the process's network its own, with loopback up. Call before any thread exists.
inline bool EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    return std::system("ip link set lo up") == 0;
}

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

// Keeps every debug text instead of printing it. Lines written while the server is being
// constructed go to the base class (the derived part does not exist yet).
class RecordingServer : public QZM_TServer {
  public:
    using QZM_TServer::DBG_Type;
    using QZM_TServer::QZM_TServer;

    void DBG_Type(char const* text) const override {
        std::lock_guard const lock(mMutex);
        mLines.emplace_back(text == nullptr ? "" : text);
    }

    std::vector<std::string> Lines() const {
        std::lock_guard const lock(mMutex);
        return mLines;
    }
    // The number of lines that contain the text.
    std::size_t Count(std::string const& part) const {
        std::lock_guard const lock(mMutex);
        std::size_t n = 0;
        for (std::string const& line : mLines) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool Has(std::string const& part) const { return Count(part) > 0; }
    bool WaitForLine(std::string const& part) const {
        return WaitFor([&] { return Has(part); });
    }

  private:
    mutable std::mutex mMutex;
    mutable std::vector<std::string> mLines;
};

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
