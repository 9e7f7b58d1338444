#include "qzm_threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A gate that tasks wait on, so a test decides when its long tasks end.
class Gate {
  public:
    void Open() { promise_.set_value(); }
    void Wait() const { (void)future_.wait_for(10s); }

  private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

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

// Enqueues a task that marks itself started and then waits for the gate.
std::future<void> Hold(ThreadPool& pool, Gate& gate, std::atomic<int>& started) {
    return pool.enqueue([&] {
        ++started;
        gate.Wait();
    });
}

}  // namespace

TEST(QZMThreadPool, GrowsOnlyWhileEveryWorkerIsBusyUpToTheMaximum) {
    Gate gate;
    std::atomic<int> started{0};
    ThreadPool pool(1, 3);
    EXPECT_EQ(pool.GetStats().workers, 1u);
    std::vector<std::future<void>> held;
    for (int i = 1; i <= 3; ++i) {
        held.push_back(Hold(pool, gate, started));
        ASSERT_TRUE(WaitFor([&] { return started == i; }));
        EXPECT_EQ(pool.GetStats().workers, static_cast<std::size_t>(i));
    }
    // The fourth waits in the queue: the maximum is reached.
    held.push_back(Hold(pool, gate, started));
    std::this_thread::sleep_for(50ms);
    auto const stats = pool.GetStats();
    EXPECT_EQ(stats.workers, 3u);
    EXPECT_EQ(stats.queued, 1u);
    EXPECT_EQ(stats.busy, 3);
    gate.Open();
    for (auto& f : held) {
        EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    }
    EXPECT_EQ(started, 4);
}

TEST(QZMThreadPool, AnIdleWorkerAtEnqueueTimeAddsNoWorker) {
    Gate gate;  // outlives the pool, whose destructor waits for the held tasks
    std::atomic<int> started{0};
    ThreadPool pool(2, 7);
    auto a = Hold(pool, gate, started);
    ASSERT_TRUE(WaitFor([&] { return started == 1; }));
    // One of two workers is busy: the growth test runs inside enqueue, so the count is final.
    auto b = Hold(pool, gate, started);
    EXPECT_EQ(pool.GetStats().workers, 2u);
    ASSERT_TRUE(WaitFor([&] { return started == 2; }));
    auto c = Hold(pool, gate, started);
    EXPECT_EQ(pool.GetStats().workers, 3u);
    gate.Open();
    c.get();
}

TEST(QZMThreadPool, MaximumBelowMinimumStartsTheMinimumAndNeverGrows) {
    Gate gate;  // outlives the pool, whose destructor waits for the held tasks
    std::atomic<int> started{0};
    ThreadPool pool(2, 1);
    auto a = Hold(pool, gate, started);
    auto b = Hold(pool, gate, started);
    ASSERT_TRUE(WaitFor([&] { return started == 2; }));
    auto c = Hold(pool, gate, started);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(pool.GetStats().workers, 2u);
    gate.Open();
    c.get();
}

TEST(QZMThreadPool, ExtraWorkersLeaveAfterTheIdleTimeoutTheMinimumStays) {
    Gate gate;  // outlives the pool, whose destructor waits for the held tasks
    std::atomic<int> started{0};
    ThreadPool pool(1, 3);
    pool.SetIdleTimeout(100ms);
    auto a = Hold(pool, gate, started);
    ASSERT_TRUE(WaitFor([&] { return started == 1; }));
    auto b = Hold(pool, gate, started);
    ASSERT_TRUE(WaitFor([&] { return started == 2; }));
    EXPECT_EQ(pool.GetStats().workers, 2u);
    gate.Open();
    a.get();
    b.get();
    EXPECT_TRUE(WaitFor([&] { return pool.GetStats().workers == 1; }, 3s));
    std::this_thread::sleep_for(300ms);  // several more time-outs: the last worker stays
    EXPECT_EQ(pool.GetStats().workers, 1u);
    EXPECT_EQ(pool.enqueue([] { return 7; }).get(), 7);
}

TEST(QZMThreadPool, StopRunsTheQueuedWorkThenRefusesMore) {
    Gate gate;  // outlives the pool, whose destructor waits for the held tasks
    std::atomic<int> started{0};
    ThreadPool pool(1, 1);
    auto held = Hold(pool, gate, started);
    ASSERT_TRUE(WaitFor([&] { return started == 1; }));
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) {
        pool.enqueue([&] { ++ran; });
    }
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        gate.Open();
    });
    bool called = false;
    EXPECT_TRUE(pool.Stop(10s, [&] { called = true; }));
    opener.join();
    EXPECT_TRUE(called);
    EXPECT_EQ(ran, 10);
    EXPECT_EQ(pool.GetStats().workers, 0u);
    try {
        pool.enqueue([] {});
        FAIL() << "enqueue after Stop succeeded";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
    }
    // Only the first call acts.
    called = false;
    EXPECT_FALSE(pool.Stop(10s, [&] { called = true; }));
    EXPECT_FALSE(called);
}

TEST(QZMThreadPool, StopWithAZeroLimitDetachesAndTheTaskStillCompletes) {
    std::future<void> running;
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<bool> done{false};
    {
        ThreadPool pool(1, 1);
        running = pool.enqueue([&] {
            ++started;
            gate.Wait();
            done = true;
        });
        ASSERT_TRUE(WaitFor([&] { return started == 1; }));
        auto const t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(pool.Stop(0s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
    // The pool object is gone; its detached worker finishes on the shared state.
    gate.Open();
    EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done);
}

TEST(QZMThreadPool, ResultsErrorsAndArgumentsReachTheFuture) {
    ThreadPool pool(1, 2);
    auto boom = pool.enqueue([] { throw std::logic_error("boom"); });
    EXPECT_THROW(boom.get(), std::logic_error);
    int counter = 0;
    pool.enqueue([](int& c, int add) { c += add; }, std::ref(counter), 5).get();
    EXPECT_EQ(counter, 5);
    auto owned = std::make_unique<int>(41);
    auto sum = pool.enqueue([](std::unique_ptr<int>& p) { return *p + 1; }, std::move(owned));
    EXPECT_EQ(sum.get(), 42);
    // A task may queue further work on its own pool.
    auto nested = pool.enqueue([&pool] { return pool.enqueue([] { return 3; }); });
    EXPECT_EQ(nested.get().get(), 3);
}

// Workers that have just finished look for the next task before they sleep, and a task added
// while they do wakes nobody. Every pattern of arrival must still run every task: one at a
// time (each lands on a looking worker), in bursts larger than the number looking, and after
// pauses longer than the looking time (the worker is asleep again and must be woken).
TEST(QZMThreadPool, PostedTasksAllRunWhateverTheWorkersAreDoingWhenTheyArrive) {
    struct Case {
        char const* name;
        int burst;
        std::chrono::microseconds pause;
    };
    Case const cases[] = {
        {"one at a time, no pause", 1, 0us},
        {"bursts of five", 5, 0us},
        {"one at a time, short pauses", 1, 30us},
        {"bursts of three after long pauses", 3, 2ms},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPool pool(3, 3);
        std::atomic<int> done{0};
        int posted = 0;
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < c.burst; ++i) {
                pool.post([&] { ++done; });
                ++posted;
            }
            ASSERT_TRUE(WaitFor([&] { return done.load() == posted; }))
                << "round " << round << ": " << done.load() << " of " << posted << " ran";
            std::this_thread::sleep_for(c.pause);
        }
    }
}

TEST(QZMThreadPool, APostedTaskThatThrowsLeavesItsWorkerServing) {
    ThreadPool pool(1, 1);
    std::atomic<bool> ran{false};
    pool.post([] { throw std::runtime_error("nobody listens"); });
    pool.post([&] { ran = true; });
    EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
    EXPECT_EQ(pool.GetStats().workers, 1u);
}
