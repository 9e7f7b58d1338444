// Loopback connections for the socket tests: a listener on an ephemeral port of 127.0.0.1, a
// connected client and server pair, a thread that is always joined, and a stop watch.
#ifndef QZ_SOCKET_TEST_SUPPORT_H
#define QZ_SOCKET_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qz_tsocket.h"

namespace qztest {

constexpr unsigned int kLoopback = 0x7F000001u;

// A listening socket on 127.0.0.1 and a port the system picked.
class LoopbackListener {
  public:
    explicit LoopbackListener(QZ_TSocket* socket = nullptr)
        : mOwned(socket == nullptr ? std::make_unique<QZ_TSocket>() : nullptr),
          mSocket(socket == nullptr ? mOwned.get() : socket) {
        mSocket->Bind(0, true, kLoopback).Listen(16);
    }
    QZ_TSocket& Socket() { return *mSocket; }
    unsigned short Port() const { return mSocket->Port(); }

  private:
    std::unique_ptr<QZ_TSocket> mOwned;
    QZ_TSocket* mSocket;
};

// Both ends of one loopback TCP connection.
struct Connection {
    LoopbackListener listener;
    QZ_TSocket client;
    QZ_TSocket server;

    Connection() : client(), server(Connected(listener, client)) {}

  private:
    static QZ_TSocket Connected(LoopbackListener& listener, QZ_TSocket& client) {
        EXPECT_TRUE(client.Connect(kLoopback, listener.Port()));
        return listener.Socket().Accept();
    }
};

// A thread joined when the object goes, so a failed assertion never leaves it running.
class JoinedThread {
  public:
    template <class F>
    explicit JoinedThread(F&& body) : mThread(std::forward<F>(body)) {}
    JoinedThread(JoinedThread&&) = default;
    ~JoinedThread() {
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    void Join() {
        if (mThread.joinable()) {
            mThread.join();
        }
    }

  private:
    std::thread mThread;
};

inline void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Installs a SIGCHLD handler without SA_RESTART for the test's duration, as the process table's
// reaper does: blocking calls then fail with EINTR when the signal arrives.
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) { ++sDelivered; };
        sigemptyset(&action.sa_mask);
        sigaction(SIGCHLD, &action, &mPrevious);
    }
    ~InterruptingSignal() { sigaction(SIGCHLD, &mPrevious, nullptr); }
    static int Delivered() { return sDelivered.load(); }

  private:
    struct sigaction mPrevious {};
    static inline std::atomic<int> sDelivered{0};
};

// Sends SIGCHLD to one thread every few milliseconds until stopped.
class SignalStorm {
  public:
    explicit SignalStorm(pthread_t target, int periodMs = 2)
        : mThread([this, target, periodMs] {
              while (!mStop.load()) {
                  pthread_kill(target, SIGCHLD);
                  SleepMs(periodMs);
              }
          }) {}
    ~SignalStorm() { Stop(); }
    void Stop() {
        mStop = true;
        mThread.Join();
    }

  private:
    std::atomic<bool> mStop{false};
    JoinedThread mThread;
};

class StopWatch {
  public:
    long long ElapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - mStart)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
};

// Bytes that show a shift or a repeat: position-dependent, period not a power of two.
inline std::vector<unsigned char> Pattern(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 7 + i / 251) % 253);
    }
    return bytes;
}

// Reads exactly size bytes from the socket.
inline std::vector<unsigned char> ReceiveAll(QZ_TSocket& socket, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    std::size_t done = 0;
    while (done < size) {
        auto const chunk = static_cast<std::uint32_t>(std::min<std::size_t>(size - done, 65536));
        done += socket.Read(bytes.data() + done, 1, chunk);
    }
    return bytes;
}

}  // namespace qztest

#endif
