// Runs a messaging server's EventLoop on a thread of its own, for tests and benchmarks that
// drive the server from outside. Stop (or destruction) shuts the server down and waits for the
// loop to return; the server object must outlive this one.
#ifndef CORVANE_TESTDOUBLE_SERVER_THREAD_H
#define CORVANE_TESTDOUBLE_SERVER_THREAD_H

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class QZM_TServer;

namespace corvane::testdouble {

class ServerThread {
  public:
    // looping: true once the loop has started, so that one shutdown is final. Without it (an
    // unnamed server) the shutdown is repeated until the loop ends, since a shutdown that comes
    // before the loop has started is undone by that start.
    explicit ServerThread(QZM_TServer& server, std::function<bool()> looping = {});
    ~ServerThread();
    ServerThread(ServerThread const&) = delete;
    ServerThread& operator=(ServerThread const&) = delete;

    // True once EventLoop has returned (or raised) within the limit.
    bool WaitStopped(std::chrono::milliseconds limit);
    // What left EventLoop, if anything.
    std::exception_ptr Failure() const;
    void Stop();

  private:
    QZM_TServer& mServer;
    std::function<bool()> mLooping;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    bool mStopped = false;
    std::exception_ptr mFailure;
    std::thread mThread;
};

}  // namespace corvane::testdouble

#endif
