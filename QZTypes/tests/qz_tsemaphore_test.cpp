// The counting semaphore: initial counts, the maximum, timed and unlimited attempts, blocking.
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <memory>
#include <thread>

#include "qz_exceptions.h"
#include "qz_sync_test_support.h"
#include "qz_tclass.h"
#include "qz_tsemaphore.h"

namespace {

using qztest::Done;
using qztest::Stopwatch;
using namespace std::chrono_literals;

// Counts the units by taking them without waiting until an attempt is refused, so the semaphore is
// left at zero afterwards.
int TakeAll(QZ_TSemaphore& semaphore) {
    int taken = 0;
    while (semaphore.AttemptLock(0)) {
        ++taken;
    }
    return taken;
}

struct CountCase {
    char const* name;
    int count;
};

void PrintTo(CountCase const& c, std::ostream* out) {
    *out << c.name;
}

class SemaphoreCount : public ::testing::TestWithParam<CountCase> {};

// The single Release after the drain must yield exactly 1, which shows that the first pass really
// ended at zero. With an initial count of 0 the first pass takes nothing.
TEST_P(SemaphoreCount, ZeroAttemptsTakeExactlyTheInitialCount) {
    QZ_TSemaphore semaphore(GetParam().count);
    Stopwatch watch;
    EXPECT_EQ(TakeAll(semaphore), GetParam().count);
    EXPECT_LT(watch.Ms(), 5000);
    semaphore.Release();
    EXPECT_EQ(TakeAll(semaphore), 1);
}

INSTANTIATE_TEST_SUITE_P(Semaphore, SemaphoreCount,
                         ::testing::Values(CountCase{"Zero", 0}, CountCase{"Three", 3},
                                           CountCase{"Maximum", 65535}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(Semaphore, DefaultAndFactoryStartAtOne) {
    QZ_TSemaphore plain;
    EXPECT_EQ(TakeAll(plain), 1);
    // The factory returns a raw pointer that the unique_ptr takes over; the cast gives a reference
    // into that object, so made has to outlive its use.
    std::unique_ptr<QZ_TObject> made(QZ_TSemaphore::QZ_Create());
    EXPECT_EQ(TakeAll(QZ_DynamicCastTo<QZ_TSemaphore>(*made)), 1);
}

TEST(Semaphore, CountsOutsideTheRangeAreRefused) {
    // -1 and 65536 lie directly outside the accepted range of 0 to 65535; the other two are the
    // extremes of int.
    for (int count : {-1, 65536, INT_MIN, INT_MAX}) {
        EXPECT_THROW(QZ_TSemaphore{count}, QZ_ECouldNotCreateSemaphore) << count;
    }
}

// The decrement operators release, so they meet the same limit as Release. The count goes 65535,
// 65534 after Lock, 65535 after Release, and none of the three refused releases may change it.
TEST(Semaphore, ReleaseAtTheMaximumThrowsAndKeepsTheCount) {
    QZ_TSemaphore semaphore(65535);
    EXPECT_THROW(semaphore.Release(), QZ_ECouldNotUnlockSemaphore);
    EXPECT_THROW(semaphore--, QZ_ECouldNotUnlockSemaphore);
    semaphore.Lock();
    semaphore.Release();  // back at the maximum, still usable
    EXPECT_THROW(--semaphore, QZ_ECouldNotUnlockSemaphore);
    EXPECT_EQ(TakeAll(semaphore), 65535);
}

TEST(Semaphore, TimedAttemptGivesUpAfterItsTime) {
    QZ_TSemaphore semaphore(0);
    Stopwatch watch;
    EXPECT_FALSE(semaphore.AttemptLock(100));
    // The lower bound lies 5 ms under the requested 100 ms to leave room for timer rounding.
    EXPECT_GE(watch.Ms(), 95);
    EXPECT_LT(watch.Ms(), 2000);
}

TEST(Semaphore, TimedAttemptTakesAUnitReleasedInTime) {
    QZ_TSemaphore semaphore(0);
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        semaphore.Release();
    });
    Stopwatch watch;
    EXPECT_TRUE(semaphore.AttemptLock(2000));
    // Staying under the 2000 ms limit shows that the release ended the wait, not the time-out.
    EXPECT_LT(watch.Ms(), 1900);
    releaser.join();
    EXPECT_FALSE(semaphore.AttemptLock(0));  // the released unit went to the waiter
}

class SemaphoreUnlimited : public ::testing::TestWithParam<unsigned int> {};

// The values lie on both sides of the sign bit: 0x80000000 is the first that would turn negative
// as a 32-bit int. None of them may end the attempt early. The future is declared after the
// semaphore, so its destructor waits for the task while the semaphore still exists.
TEST_P(SemaphoreUnlimited, AttemptWaitsLikeLock) {
    QZ_TSemaphore semaphore(0);
    auto attempt =
        std::async(std::launch::async, [&] { return semaphore.AttemptLock(GetParam()); });
    EXPECT_FALSE(Done(attempt, 150ms));
    semaphore.Release();
    ASSERT_TRUE(Done(attempt, 10s));
    EXPECT_TRUE(attempt.get());
}

INSTANTIATE_TEST_SUITE_P(Semaphore, SemaphoreUnlimited,
                         ::testing::Values(0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu));

// Increment locks and decrement releases, and the postfix forms also return the semaphore itself,
// not a copy. The count runs 1, 0, 1, 0; then blocked waits until the next decrement hands it a
// unit, which leaves zero again for second to wait on.
TEST(Semaphore, LockAndItsOperatorsBlockUntilARelease) {
    QZ_TSemaphore semaphore;
    EXPECT_EQ(&++semaphore, &semaphore);  // takes the one unit
    EXPECT_EQ(&--semaphore, &semaphore);
    EXPECT_EQ(&semaphore++, &semaphore);
    auto blocked = std::async(std::launch::async, [&] { return &semaphore++; });
    EXPECT_FALSE(Done(blocked, 100ms));
    EXPECT_EQ(&semaphore--, &semaphore);
    ASSERT_TRUE(Done(blocked, 10s));
    EXPECT_EQ(blocked.get(), &semaphore);
    auto second = std::async(std::launch::async, [&] { semaphore.Lock(); });
    EXPECT_FALSE(Done(second, 100ms));
    semaphore.Release();
    EXPECT_TRUE(Done(second, 10s));
}

}  // namespace
