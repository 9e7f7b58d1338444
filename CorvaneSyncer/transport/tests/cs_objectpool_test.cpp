// The object pool on its own: counters, reuse order, the cleaner's idle and maximum rules with
// a clock the test moves, give-backs after the pool is gone, and a slow builder that holds up
// nobody else.
#include "cs_objectpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using CorvaneSyncer::ObjectPoolTiming;
using CorvaneSyncer::QZ_TObjectPool;
using namespace std::chrono_literals;

namespace {

// Counts the live objects, so a test sees which ones the pool destroyed.
struct Counted {
    explicit Counted(std::atomic<int>& live) : live_(live) { ++live_; }
    ~Counted() { --live_; }
    Counted(Counted const&) = delete;
    Counted& operator=(Counted const&) = delete;
    std::atomic<int>& live_;
};

struct CountedBuilder {
    std::atomic<int>* live;
    std::unique_ptr<Counted> operator()() const { return std::make_unique<Counted>(*live); }
};

using Pool = QZ_TObjectPool<Counted, CountedBuilder>;

// A wall clock that moves only when the test says so.
class FakeClock {
  public:
    ObjectPoolTiming Timing() {
        return ObjectPoolTiming{[this] { return Now(); }, 2ms};
    }
    ObjectPoolTiming::Clock::time_point Now() const {
        return ObjectPoolTiming::Clock::time_point(std::chrono::milliseconds(ms_.load()));
    }
    void Advance(std::chrono::milliseconds by) { ms_ += by.count(); }

  private:
    std::atomic<std::int64_t> ms_{1'000'000};
};

template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class ObjectPoolTest : public testing::Test {
  protected:
    std::shared_ptr<Pool> Make(std::int64_t expirationMs, std::int64_t maximum) {
        return Pool::Create(CountedBuilder{&live_}, expirationMs, maximum, clock_.Timing());
    }

    std::atomic<int> live_{0};
    FakeClock clock_;
};

TEST_F(ObjectPoolTest, CountsLendingsAndReusesTheLastReturnedFirst) {
    auto const pool = Make(0, -1);
    auto a = pool->Acquire();
    auto b = pool->Acquire();
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(pool->GetResourceCreatedCount(), 2u);
    EXPECT_EQ(pool->GetAcquiredResourceCount(), 2u);
    EXPECT_EQ(pool->GetPeakAcquiredResourceCount(), 2u);

    Counted* const first = a.get();
    Counted* const second = b.get();
    a.reset();
    b.reset();
    EXPECT_EQ(pool->GetFreeResourceCount(), 2u);
    EXPECT_EQ(pool->GetAcquiredResourceCount(), 0u);

    // Last in, first out: b came back last.
    auto c = pool->Acquire();
    auto d = pool->Acquire();
    EXPECT_EQ(c.get(), second);
    EXPECT_EQ(d.get(), first);
    EXPECT_EQ(pool->GetResourceCreatedCount(), 2u);
    EXPECT_EQ(pool->GetResourceUsedCount(), 4u);
    EXPECT_EQ(pool->GetPeakAcquiredResourceCount(), 2u);
    EXPECT_EQ(pool->GetResourceCreatedAboveMaxCount(), 0u);
    EXPECT_EQ(pool->GetExpirationTime(), 0);
    EXPECT_EQ(pool->GetMaximum(), -1);
}

TEST_F(ObjectPoolTest, ABuilderThatFailsChangesNoCount) {
    struct Failing {
        std::unique_ptr<Counted> operator()() const { throw std::runtime_error("unreachable"); }
    };
    auto const pool = QZ_TObjectPool<Counted, Failing>::Create(Failing{}, 1000, -1);
    EXPECT_THROW(pool->Acquire(), std::runtime_error);
    EXPECT_EQ(pool->GetResourceCreatedCount(), 0u);
    EXPECT_EQ(pool->GetResourceUsedCount(), 0u);
    EXPECT_EQ(pool->GetAcquiredResourceCount(), 0u);
}

TEST_F(ObjectPoolTest, AnObjectIdleForLongerThanTheExpirationTimeIsDestroyed) {
    auto const pool = Make(29000, -1);
    pool->Acquire().reset();
    ASSERT_EQ(live_, 1);

    clock_.Advance(29000ms);
    // Idle for exactly the expiration time: kept (the cleaner looks every 2 ms meanwhile).
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(live_, 1);
    EXPECT_EQ(pool->GetResourceExpiredCount(), 0u);

    clock_.Advance(1ms);
    EXPECT_TRUE(Eventually([&] { return live_ == 0; }));
    EXPECT_EQ(pool->GetResourceExpiredCount(), 1u);
    EXPECT_EQ(pool->GetFreeResourceCount(), 0u);
}

// Without an injected clock a give-back is stamped before the pool's lock is taken: the object
// must still not expire early, though the cleaner looks every 2 ms.
TEST_F(ObjectPoolTest, WithTheWallClockAnIdleObjectExpiresNotBeforeItsTime) {
    constexpr auto kExpiration = 500ms;
    auto const pool =
        Pool::Create(CountedBuilder{&live_}, kExpiration.count(), -1, ObjectPoolTiming{{}, 2ms});
    auto const givenBack = std::chrono::steady_clock::now();
    pool->Acquire().reset();
    EXPECT_EQ(live_, 1);

    ASSERT_TRUE(Eventually([&] { return live_ == 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - givenBack, kExpiration);
    EXPECT_EQ(pool->GetResourceExpiredCount(), 1u);
}

TEST_F(ObjectPoolTest, BorrowingAgainStartsTheIdleTimeAfresh) {
    auto const pool = Make(29000, -1);
    pool->Acquire().reset();
    clock_.Advance(20000ms);
    auto again = pool->Acquire();  // the same object, before it expired
    clock_.Advance(20000ms);
    again.reset();  // idle from now on
    clock_.Advance(20000ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(live_, 1);
    EXPECT_EQ(pool->GetResourceCreatedCount(), 1u);

    clock_.Advance(9001ms);
    EXPECT_TRUE(Eventually([&] { return live_ == 0; }));
}

TEST_F(ObjectPoolTest, TheOldestIdleObjectsExpireFirst) {
    auto const pool = Make(1000, -1);
    auto a = pool->Acquire();
    auto b = pool->Acquire();
    Counted* const younger = b.get();
    a.reset();
    clock_.Advance(500ms);
    b.reset();
    clock_.Advance(501ms);
    EXPECT_TRUE(Eventually([&] { return pool->GetResourceExpiredCount() == 1u; }));
    EXPECT_EQ(live_, 1);
    EXPECT_EQ(pool->Acquire().get(), younger);
}

TEST_F(ObjectPoolTest, WithoutExpirationOrMaximumIdleObjectsStayForEver) {
    for (std::int64_t const expiration : {0, -5}) {
        auto const pool = Make(expiration, -1);
        pool->Acquire().reset();
        clock_.Advance(std::chrono::hours(24 * 365));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(live_, 1) << expiration;
        EXPECT_EQ(pool->GetResourceExpiredCount(), 0u) << expiration;
    }
}

TEST_F(ObjectPoolTest, AMaximumOfOneLendsTwoAndKeepsOneIdle) {
    auto const pool = Make(0, 1);
    auto a = pool->Acquire();
    auto b = pool->Acquire();
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(pool->GetResourceCreatedAboveMaxCount(), 1u);
    // The first give-back starts the cleaner and wakes it at once: that wake must not be lost.
    a.reset();
    EXPECT_TRUE(Eventually([&] { return pool->GetResourceExpiredCount() == 1u; }));
    b.reset();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool->GetResourceExpiredCount(), 1u);
    EXPECT_EQ(pool->GetFreeResourceCount(), 1u);
    EXPECT_EQ(live_, 1);
}

TEST_F(ObjectPoolTest, AGiveBackAfterThePoolIsGoneDeletesTheObject) {
    auto pool = Make(29000, -1);
    auto kept = pool->Acquire();
    pool->Acquire().reset();
    ASSERT_EQ(live_, 2);
    pool.reset();  // the idle one goes with the pool and its cleaner
    EXPECT_EQ(live_, 1);
    kept.reset();
    EXPECT_EQ(live_, 0);
}

// A builder that connects for a long time runs without the pool's lock: give-backs, the
// counters and the lending of idle objects go on meanwhile.
TEST_F(ObjectPoolTest, ASlowBuilderHoldsUpNoGiveBackAndNoOtherLending) {
    struct Gated {
        std::atomic<int>* live;
        std::shared_future<void> gate;
        std::atomic<bool>* gated;
        std::unique_ptr<Counted> operator()() const {
            if (gated->exchange(false)) {
                gate.wait();
            }
            return std::make_unique<Counted>(*live);
        }
    };
    std::promise<void> open;
    std::atomic<bool> gated{false};
    auto const pool = QZ_TObjectPool<Counted, Gated>::Create(
        Gated{&live_, open.get_future().share(), &gated}, 29000, -1);
    auto idle = pool->Acquire();
    Counted* const idleObject = idle.get();

    gated = true;
    auto slow = std::async(std::launch::async, [&] { return pool->Acquire(); });
    ASSERT_TRUE(Eventually([&] { return !gated; }));  // the builder is waiting at the gate

    auto const start = std::chrono::steady_clock::now();
    idle.reset();
    EXPECT_EQ(pool->GetFreeResourceCount(), 1u);
    auto reused = pool->Acquire();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(reused.get(), idleObject);
    EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);

    open.set_value();
    auto built = slow.get();
    EXPECT_NE(built.get(), idleObject);
    EXPECT_EQ(pool->GetResourceCreatedCount(), 2u);
    EXPECT_EQ(pool->GetAcquiredResourceCount(), 2u);
    EXPECT_EQ(pool->GetPeakAcquiredResourceCount(), 2u);
}

TEST_F(ObjectPoolTest, ManyThreadsBorrowAndGiveBack) {
    auto const pool = Make(50, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto lent = pool->Acquire();
                if (i % 100 == 0) {
                    clock_.Advance(10ms);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(pool->GetAcquiredResourceCount(), 0u);
    EXPECT_EQ(pool->GetResourceUsedCount(), 16000u);
    EXPECT_LE(pool->GetPeakAcquiredResourceCount(), 8u);
    EXPECT_EQ(pool->GetResourceCreatedCount(),
              pool->GetFreeResourceCount() + pool->GetResourceExpiredCount());
    EXPECT_EQ(static_cast<std::uint64_t>(live_.load()), pool->GetFreeResourceCount());
}

}  // namespace
