// The event: levels of its lock, waits that give up one level, lost signals, Delock and Relock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "qz_sync_test_support.h"
#include "qz_tevent.h"

namespace {

using qztest::Done;
using qztest::Eventually;
using qztest::Stopwatch;
using namespace std::chrono_literals;

TEST(Event, DelockGivesUpEveryLevelAndRelockTakesThemBack) {
    QZ_TEvent event;
    event.Lock();
    event.Lock();
    EXPECT_EQ(event.LockCount(), 2u);

    EXPECT_EQ(event.Delock(), 2u);
    EXPECT_EQ(event.LockCount(), 0u);
    auto other = std::async(std::launch::async, [&] { event.Lock().Unlock(); });
    EXPECT_TRUE(Done(other, 5s));

    event.Relock(0);
    EXPECT_EQ(event.LockCount(), 0u);
    event.Relock(2);
    EXPECT_EQ(event.LockCount(), 2u);
    // A holder of enough levels gains one more.
    event.Relock(1);
    EXPECT_EQ(event.LockCount(), 3u);
    EXPECT_EQ(event.Delock(), 3u);
    // Nothing held: nothing to give up.
    EXPECT_EQ(event.Delock(), 0u);
}

TEST(Event, ZeroWaitReturnsAtOnceStillHoldingTheLevel) {
    QZ_TEvent event;
    event.Lock();
    Stopwatch watch;
    EXPECT_FALSE(event.Wait(0));
    EXPECT_LT(watch.Ms(), 500);
    EXPECT_EQ(event.LockCount(), 1u);
    auto other = std::async(std::launch::async, [&] { event.Lock().Unlock(); });
    EXPECT_FALSE(Done(other, 50ms));
    event.Unlock();
    EXPECT_TRUE(Done(other, 5s));
}

TEST(Event, ASignalWithNobodyWaitingIsLost) {
    QZ_TEvent event;
    event.Signal();
    --event;
    event.Lock();
    Stopwatch watch;
    EXPECT_FALSE(event.Wait(100));
    long long const elapsed = watch.Ms();
    event.Unlock();
    EXPECT_GE(elapsed, 95);
    EXPECT_LT(elapsed, 2000);
}

// Starts waiters that each take one level and wait once (with ++ for the untimed wait); they
// are all waiting once the caller can take the lock while their levels are counted.
class EventWaiters : public ::testing::Test {
  protected:
    void StartWaiters(int count, bool untimed) {
        for (int i = 0; i < count; ++i) {
            mWaiters.emplace_back([this, untimed] {
                mEvent.Lock();
                if (untimed) {
                    ++mEvent;
                } else {
                    mWokeInTime += mEvent.Wait(5000) ? 1 : 0;
                }
                ++mWoken;
                mEvent.Unlock();
            });
        }
        ASSERT_TRUE(Eventually([&] { return mEvent.LockCount() == unsigned(count); }));
        mEvent.Lock();  // only possible once every waiter gave its level up in Wait
        mEvent.Unlock();
    }
    void TearDown() override {
        // Signals until every waiter is through (each Wait ends by itself after 5 s anyway).
        EXPECT_TRUE(Eventually([&] {
            mEvent.Signal();
            return mWoken == int(mWaiters.size());
        }));
        for (std::thread& t : mWaiters) {
            t.join();
        }
    }

    QZ_TEvent mEvent;
    std::atomic<int> mWoken{0};
    std::atomic<int> mWokeInTime{0};
    std::vector<std::thread> mWaiters;
};

TEST_F(EventWaiters, OneSignalWakesOneOfTwoWaiters) {
    StartWaiters(2, false);
    mEvent.Signal();
    ASSERT_TRUE(Eventually([&] { return mWoken == 1; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(mWoken, 1);
    EXPECT_EQ(mWokeInTime, 1);
    mEvent.Signal();
    ASSERT_TRUE(Eventually([&] { return mWoken == 2; }));
    EXPECT_EQ(mWokeInTime, 2);
}

TEST_F(EventWaiters, DecrementSignalsAnUntimedWaiter) {
    StartWaiters(1, true);
    mEvent--;
    EXPECT_TRUE(Eventually([&] { return mWoken == 1; }));
}

TEST_F(EventWaiters, DelockLeavesTheLevelsOfWaitersAlone) {
    StartWaiters(1, false);
    mEvent.Lock();
    mEvent.Lock();
    EXPECT_EQ(mEvent.LockCount(), 3u);  // the waiter's level stays counted
    EXPECT_EQ(mEvent.Delock(), 2u);
    EXPECT_EQ(mEvent.LockCount(), 1u);
    mEvent.Relock(2);
    EXPECT_EQ(mEvent.LockCount(), 3u);
    mEvent.Unlock().Unlock();
    mEvent.Signal();
    EXPECT_TRUE(Eventually([&] { return mWoken == 1; }));
}

}  // namespace
