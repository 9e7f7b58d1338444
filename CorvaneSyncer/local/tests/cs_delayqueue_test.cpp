/*
 * Checks a delay queue by what comes out of it and in which order: items go in with a due time and
 * are then dequeued, searched, replaced or removed. The first three tests run on a clock moved by
 * hand, so due times are exact and nothing sleeps. The last three use the system clock, because
 * they cover blocking waits that end by closing, by time passing or by an earlier item from
 * another thread. The hand-moved clock is one static counter shared by its tests, so each of them
 * sets it to zero before filling its queue.
 */
#include "cs_delayqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace CorvaneSyncer;
using namespace std::chrono_literals;

namespace {

// A clock the test moves by hand.
struct FakeClock {
    using rep = std::int64_t;
    using period = std::micro;
    using duration = std::chrono::microseconds;
    using time_point = std::chrono::time_point<FakeClock, duration>;
    static constexpr bool is_steady = false;
    static inline std::atomic<rep> ticks{0};
    static time_point now() { return time_point(duration(ticks.load())); }
    static void set(duration d) { ticks = d.count(); }
};

struct Item {
    std::string key;
    int value = 0;
};
struct ByKey {
    std::string const& operator()(Item const& item) const { return item.key; }
};
using Queue = DelayQueue<Item, FakeClock, ByKey>;

Queue::time_point at(std::chrono::microseconds d) {
    return Queue::time_point(d);
}

// Ends at the first empty result, so it never blocks and leaves items that are not yet due in the
// queue.
std::vector<int> DrainDue(Queue& queue) {
    std::vector<int> got;
    while (auto item = queue.try_dequeue()) {
        got.push_back(item->value);
    }
    return got;
}

TEST(DelayQueue, HandsOutEarliestDueFirstAndHoldsWhatIsNotDue) {
    FakeClock::set(0us);
    Queue queue;
    queue.enqueue({"c", 3}, at(300us));
    queue.enqueue({"a", 1}, at(100us));
    queue.enqueue({"d", 4}, at(400us));
    queue.enqueue({"b", 2}, at(200us));
    EXPECT_TRUE(DrainDue(queue).empty());
    FakeClock::set(250us);
    EXPECT_EQ(DrainDue(queue), (std::vector<int>{1, 2}));
    FakeClock::set(300us);  // due exactly now counts as due
    EXPECT_EQ(DrainDue(queue), (std::vector<int>{3}));
    FakeClock::set(1000us);
    // Nothing else moves the fake clock, so it must already be past 400us before this blocking
    // call.
    EXPECT_EQ(queue.dequeue().value, 4);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(DelayQueue, LookupsGoFromTheLastDueAndRemovalsByKeyTouchOnlyThatKey) {
    FakeClock::set(0us);
    Queue queue;
    queue.enqueue({"p", 1}, at(100us));
    queue.enqueue({"p", 2}, at(300us));
    queue.enqueue({"q", 3}, at(200us));
    queue.enqueue({"p/x", 4}, at(50us));

    auto const even = [](Item const& i) { return i.value % 2 == 0; };
    EXPECT_EQ(queue.find_if([](Item const&) { return true; })->value, 2);  // due last
    EXPECT_FALSE(queue.find_if([](Item const& i) { return i.value > 9; }));

    // The first match in queue order is the one due last.
    EXPECT_TRUE(queue.replace_if({"r", 5}, at(10us), even));
    EXPECT_FALSE(queue.find_if([](Item const& i) { return i.value == 2; }));
    // The 2 has given way to the 5, which leaves 5 at 10us, 4 at 50us, 1 at 100us and 3 at 200us;
    // the 4 is the only even value.
    EXPECT_TRUE(queue.replace_if({"s", 6}, at(20us), even));  // now the 4
    // Without a match the new item must not go in either: the last drain shows no 7.
    EXPECT_FALSE(queue.replace_if({"t", 7}, at(20us), [](Item const& i) { return i.value == 4; }));

    EXPECT_EQ(queue.remove_if("q", [](Item const&) { return true; }), 1u);
    EXPECT_EQ(queue.remove_if("p", [](Item const& i) { return i.value == 3; }), 0u);
    // The keys left are "p", "r" and "s". The lookup gives the first key not below its argument,
    // and "p" sorts before "p/", so the answer is "r".
    EXPECT_EQ(*queue.first_key_from("p/"), "r");  // "p/x" went with the second replace
    EXPECT_EQ(*queue.first_key_from("a"), "p");
    EXPECT_FALSE(queue.first_key_from("z"));

    FakeClock::set(1000us);
    EXPECT_EQ(DrainDue(queue), (std::vector<int>{5, 6, 1}));
    EXPECT_FALSE(queue.contains("p"));
}

TEST(DelayQueue, RemovalWithoutKeyKeepsTheOrderOfTheRest) {
    FakeClock::set(0us);
    Queue queue;
    for (int i = 0; i < 10; ++i) {
        // Due times fall as i rises, from 100us for 0 to 91us for 9, so the queue order is the
        // reverse of the insertion order. The keys cycle through three values, which spreads the
        // removed items over all of them.
        queue.enqueue({std::to_string(i % 3), i}, at(std::chrono::microseconds(100 - i)));
    }
    EXPECT_EQ(queue.remove_if([](Item const& i) { return i.value % 2 == 1; }), 5u);
    FakeClock::set(1000us);
    EXPECT_EQ(DrainDue(queue), (std::vector<int>{8, 6, 4, 2, 0}));
}

TEST(DelayQueue, ClosingRefusesNewItemsAndEndsWaitsOnAnEmptyQueue) {
    DelayQueue<Item, std::chrono::system_clock, ByKey> queue;
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        auto const item = queue.dequeue();
        EXPECT_TRUE(item.key.empty());
        EXPECT_EQ(item.value, 0);
        ++woken;
    });
    // Gives the waiter time to block. A slow thread start cannot fail the next check, since the
    // count is zero then too.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woken, 0);
    queue.close();
    waiter.join();
    EXPECT_EQ(woken, 1);
    EXPECT_THROW(queue.enqueue({"a", 1}, {}), closed_queue);
    EXPECT_TRUE(queue.dequeue().key.empty());  // at once
}

TEST(DelayQueue, AClosedQueueStillWaitsForItsNextDueItem) {
    using Clock = std::chrono::system_clock;
    DelayQueue<Item, Clock, ByKey> queue;
    auto const start = Clock::now();
    queue.enqueue({"a", 1}, std::chrono::time_point_cast<std::chrono::microseconds>(start + 150ms));
    queue.close();
    EXPECT_EQ(queue.dequeue().value, 1);
    EXPECT_GE(Clock::now() - start, 150ms);
}

TEST(DelayQueue, AnEarlierItemWakesAWaiterHeldForALaterOne) {
    using Clock = std::chrono::system_clock;
    DelayQueue<Item, Clock, ByKey> queue;
    auto const now = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
    queue.enqueue({"late", 1}, now + 10s);
    std::thread producer([&] {
        // Lets the main thread start waiting for the late item first, so that the new one has to
        // cut that wait short.
        std::this_thread::sleep_for(50ms);
        queue.enqueue({"soon", 2}, now);
    });
    EXPECT_EQ(queue.dequeue().value, 2);
    producer.join();
    // Draining also hands out what is not due: the late item is still about ten seconds ahead.
    auto const rest = queue.drain();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].value, 1);
}

}  // namespace
