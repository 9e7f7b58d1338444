// Helpers of the thread, lock and process tests: the library initialised once per program, a
// stopwatch, and waiting with a time-out so that a broken lock fails a test instead of hanging it.
#ifndef QZ_SYNC_TEST_SUPPORT_H
#define QZ_SYNC_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

extern "C" bool __QZ_INITIALIZATION_FUNCTION_qztypes__();

namespace qztest {

class LibraryEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_qztypes__()); }
};

// Every program that includes this header initialises the library once before its tests.
inline ::testing::Environment* const kLibraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

class Stopwatch {
  public:
    Stopwatch() : mStart(std::chrono::steady_clock::now()) {}
    long long Ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - mStart)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point mStart;
};

// Polls the condition until it holds or the time-out passes; answers whether it held.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto const end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whether the future's work finished within the time.
template <class T>
bool Done(std::future<T> const& future, std::chrono::milliseconds within) {
    return future.wait_for(within) == std::future_status::ready;
}

}  // namespace qztest

#endif
