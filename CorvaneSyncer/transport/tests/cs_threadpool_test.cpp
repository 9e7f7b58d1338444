/*
 * Runs the thread pool with real threads and clocks: how it grows and shrinks, how Stop drains or
 * gives up, and how results and exceptions reach the futures. Tasks are held at a gate or a flag,
 * and the test thread polls with WaitFor until they have got there, so that the counts it then
 * reads are settled. The tests of log lines create the capture before the pool, so it outlives the
 * pool and sees the destructor's output too.
 */
#include "cs_test_log.h"
#include "cs_threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Pool = CorvaneSyncer::ThreadPool;

namespace {

// The predicate runs on the calling thread while workers run, so it must read atomics or locked
// state. It is tried before the clock is looked at, so a condition that already holds passes
// whatever the limit.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(CorvaneThreadPool, SevenBusyWorkersAtMostThenTheQueueThenIdleLeave) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    Pool pool(1, 7, 150ms);
    EXPECT_EQ(pool.GetStats().workers, 1u);
    std::vector<std::future<void>> held;
    for (int i = 1; i <= 8; ++i) {
        held.push_back(pool.enqueue([&] {
            // The 10 s limit frees the worker even when a failed assertion leaves the test before
            // the gate opens.
            ++started;
            (void)gate.wait_for(10s);
        }));
        // Waiting for task i to start means that all workers so far are held, so the next task
        // needs a new one. The eighth cannot start while seven are held, so it is not waited for.
        if (i <= 7) {
            ASSERT_TRUE(WaitFor([&] { return started == i; }));
        }
        EXPECT_EQ(pool.GetStats().workers, static_cast<std::size_t>(std::min(i, 7)));
    }
    EXPECT_EQ(pool.GetStats().queued, 1u);
    release.set_value();
    for (auto& f : held) {
        f.get();
    }
    EXPECT_TRUE(WaitFor([&] { return pool.GetStats().workers == 1; }, 5s));
    // More than twice the idle time of 150 ms, so the last worker would have left by now if the
    // minimum of 1 did not keep it.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(pool.GetStats().workers, 1u);
}

TEST(CorvaneThreadPool, StopWaitsForQueuedWorkLogsOnceAndRefusesMore) {
    cs_test::LogCapture log;
    std::atomic<int> ran{0};
    {
        Pool pool(1, 2);
        for (int i = 0; i < 20; ++i) {
            pool.enqueue([&] {
                std::this_thread::sleep_for(2ms);
                ++ran;
            });
        }
        pool.Stop(10s);
        EXPECT_EQ(ran, 20);
        // EXPECT_THROW checks the type alone, so the inner handler compares the text and throws
        // on.
        EXPECT_THROW(
            {
                try {
                    pool.enqueue([] {});
                } catch (std::runtime_error const& e) {
                    EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
                    throw;
                }
            },
            std::runtime_error);
        pool.Stop(10s);
    }  // the destructor's Stop does nothing either
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"[ThreadPool] Stopping", "[ThreadPool] Stopped"}));
}

TEST(CorvaneThreadPool, StopPastItsLimitDetachesAndStillLogsStopped) {
    cs_test::LogCapture log;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::future<int> result;
    {
        Pool pool(1, 1);
        std::atomic<bool> started{false};
        // The task may outlive the pool, so it holds its own copy of the gate; the flag is touched
        // just at its start, which the test waits for.
        result = pool.enqueue([&started, gate] {
            started = true;
            (void)gate.wait_for(10s);
            return 5;
        });
        ASSERT_TRUE(WaitFor([&] { return started.load(); }));
        auto const t0 = std::chrono::steady_clock::now();
        pool.Stop(1s);
        auto const took = std::chrono::steady_clock::now() - t0;
        // The lower bound leaves 100 ms of tolerance under the 1 s limit; the upper one lies well
        // below the task's own 10 s.
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 5s);
    }
    release.set_value();
    EXPECT_EQ(result.get(), 5);
    EXPECT_EQ(log.Lines().back(), "[ThreadPool] Stopped");
}

TEST(CorvaneThreadPool, AFailingTaskReachesItsFutureAndThePoolGoesOn) {
    Pool pool(1, 3);
    auto failing = pool.enqueue([] { throw std::runtime_error("task failed"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    // A second task with arguments shows that the exception did not cost the pool its ability to
    // work.
    EXPECT_EQ(pool.enqueue([](int a, int b) { return a * b; }, 6, 7).get(), 42);
}

// A running task sees the stop flag while Stop waits for it, so long work can give up and let
// the stop end without its limit running out.
TEST(CorvaneThreadPool, ARunningTaskSeesTheStopFlagBeforeStopReturns) {
    Pool pool(1, 2);
    std::atomic<bool> running{false};
    EXPECT_FALSE(pool.IsStopping());
    auto task = pool.enqueue([&] {
        running = true;
        // Shorter than Stop's 20 s, so a flag that is not raised shows up as a false result and a
        // late stop.
        auto const giveUp = std::chrono::steady_clock::now() + 10s;
        while (!pool.IsStopping() && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        return pool.IsStopping();
    });
    ASSERT_TRUE(WaitFor([&] { return running.load(); }));
    auto const start = std::chrono::steady_clock::now();
    pool.Stop(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(task.get());
    EXPECT_TRUE(pool.IsStopping());
}
