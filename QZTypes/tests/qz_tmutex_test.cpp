// The recursive mutex: levels, the timed attempt and exclusion between threads.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "qz_sync_test_support.h"
#include "qz_tmutex.h"

namespace {

using qztest::Done;
using qztest::Stopwatch;
using namespace std::chrono_literals;

// The owning thread always gets another level of a recursive mutex, so exclusion shows only from a
// second thread. A successful attempt is released on that same thread before the result is
// returned, which leaves the mutex as it was found.
bool AttemptFromOtherThread(QZ_TMutex& mutex, unsigned int ms) {
    return std::async(std::launch::async,
                      [&] {
                          bool const got = mutex.AttemptLock(ms);
                          if (got) {
                              mutex.Unlock();
                          }
                          return got;
                      })
        .get();
}

TEST(Mutex, AttemptWithZeroTriesOnceAndTheOwnerGainsALevel) {
    QZ_TMutex mutex;
    ASSERT_TRUE(mutex.AttemptLock(0));
    Stopwatch watch;
    EXPECT_FALSE(AttemptFromOtherThread(mutex, 0));
    // Zero has to mean no waiting; the limit is wide because starting the thread counts too.
    EXPECT_LT(watch.Ms(), 500);

    // The owner's attempt succeeds at once and takes a level that needs its own Unlock.
    EXPECT_TRUE(mutex.AttemptLock(0));
    mutex.Lock();
    // Three levels are held here, two from AttemptLock and one from Lock. Two releases leave one,
    // so the other thread is still refused until the last Unlock.
    mutex.Unlock().Unlock();
    EXPECT_FALSE(AttemptFromOtherThread(mutex, 0));
    mutex.Unlock();
    EXPECT_TRUE(AttemptFromOtherThread(mutex, 0));
}

struct TimedCase {
    char const* name;
    unsigned int attemptMs;
    int holdMs;
    bool expected;
    long long minMs;
    long long maxMs;
};

void PrintTo(TimedCase const& c, std::ostream* out) {
    *out << c.name;
}

class MutexTimedAttempt : public ::testing::TestWithParam<TimedCase> {};

TEST_P(MutexTimedAttempt, WaitsForTheHolderUpToTheDeadline) {
    TimedCase const& c = GetParam();
    QZ_TMutex mutex;
    std::promise<void> locked;
    std::thread holder([&] {
        mutex.Lock();
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
        mutex.Unlock();
    });
    // Without this wait the main thread could take the mutex before the holder does, and no case
    // would meet a held lock.
    locked.get_future().wait();
    Stopwatch watch;
    bool const got = mutex.AttemptLock(c.attemptMs);
    // Read before the join, which would add the rest of the holder's sleep.
    long long const elapsed = watch.Ms();
    if (got) {
        mutex.Unlock();
    }
    holder.join();
    EXPECT_EQ(got, c.expected);
    EXPECT_GE(elapsed, c.minMs);
    EXPECT_LE(elapsed, c.maxMs);
}

// The 280 ms ceiling lies under the 300 ms hold, so that failure must come from the deadline and
// not from the release.
INSTANTIATE_TEST_SUITE_P(Mutex, MutexTimedAttempt,
                         ::testing::Values(TimedCase{"DeadlinePasses", 50, 300, false, 45, 280},
                                           TimedCase{"HolderReleasesFirst", 2000, 20, true, 10,
                                                     1500},
                                           TimedCase{"ZeroDoesNotWait", 0, 100, false, 0, 80}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(Mutex, ExcludesOtherThreadsAcrossLevels) {
    QZ_TMutex mutex;
    long counter = 0;  // guarded by mutex only: a broken lock shows as a lost update or a race
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                mutex.Lock();
                mutex.Lock();
                ++counter;
                // One level remains after this, so the second increment is still guarded.
                mutex.Unlock();
                ++counter;
                mutex.Unlock();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 4 * 2000 * 2);
}

TEST(Mutex, TheLongestAttemptDoesNotOverflowIntoAnImmediateFailure) {
    QZ_TMutex mutex;
    mutex.Lock();
    auto attempt = std::async(std::launch::async, [&] {
        // This is about 49.7 days in milliseconds; a deadline that wrapped around would fail at
        // once instead of still waiting after 100 ms.
        bool const got = mutex.AttemptLock(0xFFFFFFFFu);
        if (got) {
            mutex.Unlock();
        }
        return got;
    });
    EXPECT_FALSE(Done(attempt, 100ms));
    mutex.Unlock();
    ASSERT_TRUE(Done(attempt, 10s));
    EXPECT_TRUE(attempt.get());
}

}  // namespace
