/*
 * Checks the lock that keeps syncs of one URL apart. TextSynchronizer holds a set of keys, and
 * SyncLock lower-cases one or two texts, waits until it can take them all and frees them when it
 * leaves scope. Direct calls to acquire_access, release_access and is_held use the keys as given,
 * so the tests pass those in lower case.
 */
#include "cs_synchronizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using CorvaneSyncer::SyncLock;
using CorvaneSyncer::TextSynchronizer;
using namespace std::chrono_literals;

namespace {

TEST(Synchronizer, AReleaseWithThreeWaitersAdmitsExactlyOneAtATime) {
    TextSynchronizer synchronizer;
    synchronizer.acquire_access({"file://fs/a"});
    std::atomic<int> inside{0};
    std::atomic<int> entered{0};
    std::atomic<int> most{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            SyncLock const lock(synchronizer, "FILE://FS/A");
            int const now = ++inside;
            most = std::max(most.load(), now);
            ++entered;
            std::this_thread::sleep_for(150ms);
            --inside;
        });
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(entered, 0);
    synchronizer.release_access("file://fs/a");
    // Each holder stays inside for 150 ms, so after 75 ms the first is still there, and a second
    // entry could only mean that two were admitted together.
    std::this_thread::sleep_for(75ms);
    EXPECT_EQ(entered, 1);  // one was let in; the other two wait again
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(entered, 3);
    EXPECT_EQ(most, 1);
    EXPECT_FALSE(synchronizer.is_held("file://fs/a"));
}

TEST(Synchronizer, ReleasingAKeyThatIsNotHeldChangesNothing) {
    TextSynchronizer synchronizer;
    SyncLock const lock(synchronizer, "cms:A");
    synchronizer.release_access("cms:b");
    EXPECT_TRUE(synchronizer.is_held("cms:a"));
    EXPECT_FALSE(synchronizer.is_held("cms:A"));  // keys are the lower-cased text
}

TEST(Synchronizer, ACaseOnlyRenameTakesItsKeyOnce) {
    TextSynchronizer synchronizer;
    {
        // Taken as two keys this would wait for itself for ever.
        SyncLock const lock(synchronizer, "file://fs/jobs/Report.pdf", "file://fs/jobs/REPORT.pdf");
        EXPECT_EQ(lock.Keys(), std::vector<std::string>{"file://fs/jobs/report.pdf"});
    }
    EXPECT_FALSE(synchronizer.is_held("file://fs/jobs/report.pdf"));
    SyncLock const both(synchronizer, "file://fs/a", "file://fs/b");
    EXPECT_EQ(both.Keys().size(), 2u);
}

TEST(Synchronizer, KeySetsAreTakenWholeSoCrossedRenamesCannotDeadlock) {
    TextSynchronizer synchronizer;
    std::atomic<int> done{0};
    auto rename = [&](std::string from, std::string to) {
        for (int i = 0; i < 200; ++i) {
            SyncLock const lock(synchronizer, from, to);
        }
        ++done;
    };
    // Taken one key at a time, one thread could hold cms:x and wait for cms:y while the other did
    // the reverse. A deadlock would show as a join that never returns.
    std::thread one(rename, "cms:x", "cms:y");
    std::thread two(rename, "cms:Y", "cms:X");
    one.join();
    two.join();
    EXPECT_EQ(done, 2);
}

}  // namespace
