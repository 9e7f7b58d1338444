// The thread object's per-thread dictionary: one object per thread, made on first use, and the
// print indentation kept in it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "iteration_suite.h"
#include "qz_iprintable.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdict.h"
#include "qz_tstring.h"
#include "qz_tthread.h"

namespace {

// Initializes the classes once, before the first test runs. GoogleTest takes ownership of the
// registered object, and the global below exists so that the registration happens before main
// starts.
class ThreadEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_TRUE(QZ_TAny::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TString::QZ_ClassObject()->Initialize());
        ASSERT_TRUE(QZ_TThread::QZ_ClassObject()->Initialize());
        QZ_TDictIterationInfo::QZ_ClassObject();
    }
};
::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ThreadEnvironment);

TEST(Thread, CurrentThreadIsOneObjectPerThreadWithItsOwnDictionary) {
    // The main thread's object stores 0 under "owner" below. A dictionary shared between threads
    // would show that key to the others, and their values 1 to 6 would overwrite the 0.
    QZ_TThread* main = QZ_TThread::CurrentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(QZ_TThread::CurrentThread(), main);
    (*main)[u"owner"] = 0;

    constexpr int kThreads = 6;
    // Each thread writes only the element with its own index, and the main thread reads after
    // joining, so the vectors need no lock.
    std::vector<QZ_TThread*> seen(kThreads, nullptr);
    std::vector<int> ownValue(kThreads, -1);
    std::vector<char> sawOthers(kThreads, 1);  // not vector<bool>: written from several threads
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            QZ_TThread* self = QZ_TThread::CurrentThread();
            seen[i] = self;
            // A fresh thread's dictionary starts empty; what it stores stays its own.
            sawOthers[i] = self->Dictionary().HasKey("owner");
            (*self)[u"owner"] = i + 1;
            std::this_thread::yield();
            // Fetches the object again after giving the other threads a chance to store their own
            // values. Thread 2, for example, must still find 3.
            ownValue[i] = static_cast<int>((*QZ_TThread::CurrentThread())["owner"]);
            EXPECT_EQ(QZ_TThread::CurrentThread(), self);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        // These objects are compared with the main one but not with each other: one thread may end
        // before the next begins, and an address may then be used again.
        EXPECT_NE(seen[i], main);
        EXPECT_FALSE(sawOthers[i]) << i;
        EXPECT_EQ(ownValue[i], i + 1);
    }
    // Running at the same time, the threads had distinct objects.
    std::set<QZ_TThread*> distinct;
    std::vector<std::thread> concurrent;
    std::vector<QZ_TThread*> live(kThreads, nullptr);
    std::atomic<int> arrived{0};
    for (int i = 0; i < kThreads; ++i) {
        concurrent.emplace_back([&, i] {
            live[i] = QZ_TThread::CurrentThread();
            ++arrived;
            // No thread leaves before all six have fetched their object. All the objects therefore
            // exist together, and equal addresses would mean a shared object.
            while (arrived.load() < kThreads) {
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& t : concurrent) {
        t.join();
    }
    distinct.insert(live.begin(), live.end());
    distinct.insert(main);
    // Six threads and the main one give 7 different pointers; a shared object would make the set
    // smaller.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads + 1));
    EXPECT_EQ(static_cast<int>((*main)["owner"]), 0);
}

TEST(Thread, OperatorIndexInsertsAnIllegalValueUnderTheTextKey) {
    QZ_TThread& self = *QZ_TThread::CurrentThread();
    // Other tests use this thread's dictionary too, so the check is on the growth by one entry and
    // not on a fixed count.
    std::uint32_t const before = self.Dictionary().Entries();
    QZ_TAny& slot = self[u"fresh key"];
    EXPECT_EQ(slot.Type(), QZ_TAny::kIllegal);
    EXPECT_EQ(self.Dictionary().Entries(), before + 1);
    // The slot is a reference into the dictionary, so this assignment changes the stored entry, as
    // the lookups below show.
    slot = 42;
    // Spells the same key as zero-terminated 16-bit units, to show that the form of the key's
    // characters does not matter.
    unsigned short const key[] = {'f', 'r', 'e', 's', 'h', ' ', 'k', 'e', 'y', 0};
    EXPECT_EQ(static_cast<int>(self[key]), 42);
    EXPECT_EQ(static_cast<int>(self["fresh key"]), 42);
    EXPECT_TRUE(self.Dictionary().HasKey(QZ_TString("fresh key")));
    self.Dictionary().Remove("fresh key");
}

TEST(Thread, IteratingAThreadWalksItsDictionary) {
    // Never started: the dictionary can be filled and walked without a run.
    QZ_TThread thread;
    thread[u"a"] = 1;
    thread[u"b"] = 2;
    // A set, so the test does not depend on the order in which the dictionary gives its entries.
    std::set<std::string> keys;
    for (QZ_TConstIterator it(thread); !it.IsDone(); it.Next()) {
        keys.insert(QZ_DynamicCastTo<QZ_TString>(it.Key()).c_str());
    }
    EXPECT_EQ(keys, (std::set<std::string>{"a", "b"}));
    // The iteration state belongs to the caller, so it is put into a smart pointer at once.
    std::unique_ptr<QZ_IIterationInfo> state(thread.CreateIterationInfo());
    EXPECT_NE(QZ_CastTo<QZ_TDictIterationInfo>(state.get()), nullptr);
    EXPECT_TRUE(thread.HasSuperclass("QZ_TObject"));
    EXPECT_NE(thread.QZ_Cast("QZ_IIteratable"), nullptr);
}

// The indentation stays in the main thread's dictionary after a test ends, so it is set to 0 both
// before and after each one.
class Indentation : public ::testing::Test {
  protected:
    void SetUp() override { QZ_IPrintable::SetIndentation(0); }
    void TearDown() override { QZ_IPrintable::SetIndentation(0); }
};

TEST_F(Indentation, LivesInTheThreadsDictionary) {
    QZ_IPrintable::SetIndentation(6);
    QZ_TAny const& entry = (*QZ_TThread::CurrentThread())[u"QZ_IPrintable_Indentation"];
    // The stored type matters: a signed 6 under the same key reads as 0, while the unsigned 8
    // reads as 8.
    EXPECT_EQ(entry.Type(), QZ_TAny::kUInt32);
    EXPECT_EQ(static_cast<unsigned int>(entry), 6u);

    // Another type, or a removed entry, reads as 0.
    (*QZ_TThread::CurrentThread())[u"QZ_IPrintable_Indentation"] = 6;
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);
    (*QZ_TThread::CurrentThread())[u"QZ_IPrintable_Indentation"] = 8u;
    EXPECT_EQ(QZ_IPrintable::Indentation(), 8u);
    QZ_TThread::CurrentThread()->Dictionary().Remove("QZ_IPrintable_Indentation");
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);
    // With the entry removed, the step starts from 0 and stores the entry anew, giving 2.
    QZ_IPrintable::Indent();
    EXPECT_EQ(QZ_IPrintable::Indentation(), 2u);
}

TEST_F(Indentation, StepsAndPrefixes) {
    // A step is 2 wide and stops at 0 when going back: 0 stays 0, and 1 also becomes 0 instead of
    // wrapping around to a huge unsigned value.
    QZ_IPrintable::ReverseIndent();
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);
    QZ_IPrintable::SetIndentation(1);
    QZ_IPrintable::ReverseIndent();
    EXPECT_EQ(QZ_IPrintable::Indentation(), 0u);
    QZ_IPrintable::Indent();
    QZ_IPrintable::Indent();
    EXPECT_EQ(QZ_IPrintable::Indentation(), 4u);
    EXPECT_STREQ(QZ_IPrintable::Prefix(), "    ");
    QZ_IPrintable::SetIndentation(40);
    EXPECT_EQ(std::string(QZ_IPrintable::Prefix()), std::string(40, ' '));
    QZ_IPrintable::SetIndentation(41);
    EXPECT_EQ(std::string(QZ_IPrintable::Prefix()), std::string(41, ' '));
}

TEST_F(Indentation, IsSeparateForEveryThread) {
    QZ_IPrintable::SetIndentation(10);
    // 99 is a value the new thread cannot produce, so an assignment that never happened would be
    // noticed.
    std::uint32_t fresh = 99;
    std::uint32_t afterIndent = 99;
    std::thread other([&] {
        fresh = QZ_IPrintable::Indentation();
        QZ_IPrintable::Indent();
        QZ_IPrintable::Indent();
        afterIndent = QZ_IPrintable::Indentation();
    });
    other.join();
    // The new thread starts at 0 although the main one is at 10. Its two steps give 4 and leave
    // the 10 alone.
    EXPECT_EQ(fresh, 0u);
    EXPECT_EQ(afterIndent, 4u);
    EXPECT_EQ(QZ_IPrintable::Indentation(), 10u);
}

// The shared contract: a thread object walks like its dictionary.
INSTANTIATE_TEST_SUITE_P(Thread, QZIterationSuite,
                         ::testing::Values(QZIterationFactory{
                             "QZ_TDictIterationInfo", false,
                             [](std::vector<int> const& values) -> std::shared_ptr<QZ_IIteratable> {
                                 auto thread = std::make_shared<QZ_TThread>();
                                 for (int v : values) {
                                     // The key is made from the value, so 7 is stored under "k7".
                                     // Equal values would share one key and leave a single entry.
                                     thread->Dictionary()[QZ_TString::Format("k%d", v)] = v;
                                 }
                                 return thread;
                             }}),
                         QZIterationFactoryName);

}  // namespace
