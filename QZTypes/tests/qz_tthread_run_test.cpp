// Running code on thread objects: results and states, restart rules, adoption of threads the
// library did not start, the parent/children tree, priorities, Stop of a blocked thread,
// joining children and auto-free objects.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "qz_exceptions.h"
#include "qz_sync_test_support.h"
#include "qz_task.h"
#include "qz_tany.h"
#include "qz_tlist.h"
#include "qz_tsemaphore.h"
#include "qz_tthread.h"

// A cancelled thread unwinds from deep in a blocking call, leaving the shadow of the abandoned
// frames poisoned; ASan (gcc 12) then flags its own sigaltstack call in the first landing pad.
// That interceptor only receives the kernel's answer, so its reports are false alarms.
extern "C" char const* __asan_default_suppressions() {
    // The address sanitizer's runtime looks this function up by its exact name, hence the C
    // linkage. In a build without the sanitizer nothing here calls it.
    return "interceptor_name:sigaltstack\n";
}

namespace {

using qztest::Done;
using qztest::Eventually;
using qztest::Stopwatch;
using namespace std::chrono_literals;

// The typed null selects the constructor that takes a parent. A thread object made without a
// parent argument becomes a child of the creating thread instead, as a later test checks.
QZ_TThread* const kNoParent = nullptr;

int ReturnSeven(void*) {
    return 7;
}

int Throws(void*) {
    throw std::runtime_error("thread code failed");
}

// Returns the count after the increment, so the thread's result tells which run produced it: 1 for
// the first, 2 for the second.
int CountRuns(void* counter) {
    return ++*static_cast<std::atomic<int>*>(counter);
}

class Doubler : public QZ_IRunnable {
  public:
    int Run(void* argument) override { return 2 * *static_cast<int*>(argument); }
};

// Joins with a time-out: a broken latch fails the test instead of hanging it.
void JoinWithin(QZ_TThread& thread, std::chrono::milliseconds within = 10s) {
    // Join runs on a helper thread so that the wait can be given a limit. ASSERT_TRUE needs a
    // function returning void, and on failure it leaves this helper but not the calling test.
    auto joined = std::async(std::launch::async, [&] { thread.Join(); });
    ASSERT_TRUE(Done(joined, within));
}

// One way of giving a thread its code and the outcome expected from it. The factory builds the
// thread inside the test, so no thread object exists while the cases are being registered.
struct OutcomeCase {
    char const* name;
    std::function<std::unique_ptr<QZ_TThread>()> make;
    bool finished;
    int result;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(OutcomeCase const& c, std::ostream* out) {
    *out << c.name;
}

class ThreadOutcome : public ::testing::TestWithParam<OutcomeCase> {};

// After a run exactly one of IsFinished and HasFailed must hold. A failed run has the result 0,
// which a successful run can have too, so the result alone does not tell them apart.
TEST_P(ThreadOutcome, StateAndResultAfterJoin) {
    std::unique_ptr<QZ_TThread> thread = GetParam().make();
    EXPECT_FALSE(thread->IsRunning());
    thread->Start();
    JoinWithin(*thread);
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_EQ(thread->IsFinished(), GetParam().finished);
    EXPECT_EQ(thread->HasFailed(), !GetParam().finished);
    EXPECT_EQ(thread->Result(), GetParam().result);
}

// Kept at namespace scope because the factory lambdas capture nothing and the thread uses both
// objects after the factory has returned. The run gives 2 * 21 = 42.
int gDoublerArgument = 21;
Doubler gDoubler;

INSTANTIATE_TEST_SUITE_P(
    Thread, ThreadOutcome,
    ::testing::Values(
        OutcomeCase{"Function", [] { return std::make_unique<QZ_TThread>(&ReturnSeven, nullptr); },
                    true, 7},
        OutcomeCase{"Runnable",
                    [] { return std::make_unique<QZ_TThread>(gDoubler, &gDoublerArgument); }, true,
                    42},
        OutcomeCase{"OwnRun", [] { return std::make_unique<QZ_TThread>(); }, true, 0},
        OutcomeCase{"Throws", [] { return std::make_unique<QZ_TThread>(&Throws, nullptr); }, false,
                    0},
        OutcomeCase{"NoCode",
                    [] {
                        auto thread = std::make_unique<QZ_TThread>();
                        // The cast tells the compiler that the null is a function pointer and not
                        // a runnable object. Starting is still allowed; the run itself then counts
                        // as failed.
                        thread->SetThreadCode(static_cast<int (*)(void*)>(nullptr), nullptr);
                        return thread;
                    },
                    false, 0}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Thread, StartsAgainOnlyAfterStop) {
    std::atomic<int> runs{0};
    QZ_TThread thread(&CountRuns, &runs);
    thread.Join();  // never started: returns at once
    thread.Start();
    // Throws whether the first run is still going or has already ended, so the check does not
    // depend on timing.
    EXPECT_THROW(thread.Start(), QZ_EThreadAlreadyStarted);
    JoinWithin(thread);
    EXPECT_TRUE(thread.IsFinished());
    // A finished run is kept until Stop, which leaves the outcome alone.
    EXPECT_THROW(thread.Start(), QZ_EThreadAlreadyStarted);
    EXPECT_THROW(thread.SetThreadCode(&ReturnSeven, nullptr), QZ_EThreadAlreadyStarted);
    EXPECT_THROW(thread = &ReturnSeven, QZ_EThreadAlreadyStarted);
    // Ends the finished run's hold on the object without clearing its outcome. Without this call
    // the next Start would throw as the one above did.
    thread.Stop();
    EXPECT_TRUE(thread.IsFinished());
    thread.Start();
    JoinWithin(thread);
    EXPECT_EQ(runs, 2);
    // CountRuns returned 2, so the result belongs to the second run and not to the one kept
    // through Stop.
    EXPECT_EQ(thread.Result(), 2);
    thread.Stop();
    // Assigning a function replaces the thread code. It is accepted here because Stop was called,
    // while the same assignment threw above.
    thread = &ReturnSeven;
    thread.Start();
    JoinWithin(thread);
    EXPECT_EQ(thread.Result(), 7);
}

TEST(Thread, CurrentThreadAdoptsAThreadTheLibraryDidNotStart) {
    QZ_TThread* main = QZ_TThread::CurrentThread();
    QZ_TThread* first = nullptr;
    QZ_TThread* second = nullptr;
    bool running = false;
    // The starting values differ from the expected ones: -1 against 0, the main object against
    // null, false against true. A value the lambda failed to set would therefore fail its check.
    int result = -1;
    QZ_TThread* parent = main;
    // The thread is joined in the same statement, so the plain locals it writes can be read
    // afterwards without a lock. The two pointers it leaves behind are compared but not
    // dereferenced.
    std::thread([&] {
        first = QZ_TThread::CurrentThread();
        second = QZ_TThread::CurrentThread();
        running = first->IsRunning();
        result = first->Result();
        parent = first->Parent();
        first->Stop();  // not the library's thread: nothing is done to it
        first->Join();
        running = running && first->IsRunning();
    }).join();
    EXPECT_NE(first, main);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(running);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(QZ_TThread::CurrentThread(), main);
}

int ReportsItself(void* seen) {
    *static_cast<QZ_TThread**>(seen) = QZ_TThread::CurrentThread();
    return 0;
}

TEST(Thread, CurrentThreadInsideAStartedThreadIsItsObject) {
    QZ_TThread* seen = nullptr;
    QZ_TThread thread(&ReportsItself, &seen);
    // With no parent given, the object belongs to the thread that constructs it, not to the one it
    // later starts.
    EXPECT_EQ(thread.Parent(), QZ_TThread::CurrentThread());
    thread.Start();
    JoinWithin(thread);
    // Inside the run CurrentThread gives the very object that was started, not a newly adopted
    // one.
    EXPECT_EQ(seen, &thread);
}

// Compares the order of the children as well as their identity. Each stored interface pointer is
// cast to QZ_TThread first, because the addresses of an object's base and of the object itself can
// differ.
bool ChildrenAre(QZ_TThread const& parent, std::vector<QZ_TThread*> const& expected) {
    QZ_TList const children = parent.Children();
    std::vector<QZ_TThread*> actual;
    for (QZ_TConstIterator it(children); !it.IsDone(); it.Next()) {
        actual.push_back(QZ_CastTo<QZ_TThread>(static_cast<QZ_IInterface*>(it.Value())));
    }
    return actual == expected;
}

TEST(Thread, DestroyingAThreadObjectHandsItsChildrenToItsParent) {
    QZ_TThread grandparent(kNoParent);
    QZ_TThread sibling(&grandparent);
    // Held by pointer so that it can be destroyed in the middle of the test, while its parent and
    // both children live on.
    auto middle = std::make_unique<QZ_TThread>(&grandparent);
    QZ_TThread first(middle.get());
    QZ_TThread second(middle.get());
    EXPECT_TRUE(ChildrenAre(grandparent, {&sibling, middle.get()}));
    EXPECT_TRUE(ChildrenAre(*middle, {&first, &second}));
    middle.reset();
    // The children are added behind the parent's existing ones and keep their own order.
    EXPECT_TRUE(ChildrenAre(grandparent, {&sibling, &first, &second}));
    EXPECT_EQ(first.Parent(), &grandparent);
    EXPECT_EQ(second.Parent(), &grandparent);

    // Without a parent the children are left without one.
    auto root = std::make_unique<QZ_TThread>(kNoParent);
    QZ_TThread orphan(root.get());
    root.reset();
    EXPECT_EQ(orphan.Parent(), nullptr);
}

// The priority that is set and the one that Priority then returns. They can differ because the
// value passes through a weight: 25 comes back as 24 and 127 as 126.
struct PriorityCase {
    int priority;
    int readBack;
};

void PrintTo(PriorityCase const& c, std::ostream* out) {
    *out << c.priority;
}

class ThreadPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(ThreadPriority, ReadsBackThroughTheWeight) {
    QZ_TThread thread(kNoParent);
    // The priority is a signed char, so the cases run from -128 to 127. Values below -100 read
    // back as 0, while values above 100 are accepted.
    thread.SetPriority(static_cast<signed char>(GetParam().priority));
    EXPECT_EQ(int{thread.Priority()}, GetParam().readBack);
}

INSTANTIATE_TEST_SUITE_P(Thread, ThreadPriority,
                         ::testing::Values(PriorityCase{-128, 0}, PriorityCase{-101, 0},
                                           PriorityCase{-100, -100}, PriorityCase{-50, -50},
                                           PriorityCase{0, 0}, PriorityCase{25, 24},
                                           PriorityCase{50, 50}, PriorityCase{100, 100},
                                           PriorityCase{127, 126}),
                         [](auto const& info) {
                             // Test names may not contain a minus sign, so -101 becomes "Minus101"
                             // and 25 stays "25".
                             int const p = info.param.priority;
                             return (p < 0 ? "Minus" : "") + std::to_string(std::abs(p));
                         });

// Lets a test hold a thread inside its code. Both semaphores start at 0: the thread releases the
// first when it has arrived and waits on the second until the test lets it go.
struct Gate {
    QZ_TSemaphore entered{0};
    QZ_TSemaphore leave{0};
    std::atomic<long> taskId{0};
};

int WaitAtGate(void* gate) {
    auto& g = *static_cast<Gate*>(gate);
    // Must be stored before the release below, since the test reads the id as soon as it has got
    // the semaphore.
    g.taskId = qz_platform::CurrentTaskId();
    g.entered.Release();
    g.leave.Lock();
    return 1;
}

TEST(Thread, PriorityOfARunningThreadIsItsSchedulingShare) {
    Gate gate;
    QZ_TThread thread(&WaitAtGate, &gate);
    thread.Start();
    ASSERT_TRUE(gate.entered.AttemptLock(10000));
    thread.SetPriority(-50);  // weight 10: a tenth of the normal share
    // getpriority can return -1 as a proper value, so an error shows only in errno, which has to
    // be cleared before the call.
    errno = 0;
    // On Linux the id of a single thread is accepted here, so the value read is that of the
    // started thread and not of the whole process.
    int const nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gate.taskId.load()));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(nice, qz_platform::NiceForWeight(10));
    EXPECT_EQ(nice, 10);
    // The thread stays blocked until this release; joining before it would run into the time-out.
    gate.leave.Release();
    JoinWithin(thread);
    EXPECT_EQ(thread.Result(), 1);
}

// Counts destructions: a forced unwind must run the destructors of the stopped code.
std::atomic<int> gUnwound{0};
struct UnwindProbe {
    ~UnwindProbe() { ++gUnwound; }
};

int SleepsLong(void* entered) {
    // Built before the semaphore is released. Once the test knows that the thread has entered, a
    // stop at any later point has to pass through this destructor.
    UnwindProbe probe;
    static_cast<QZ_TSemaphore*>(entered)->Release();
    QZ_TThread::Sleep(60000);
    return 1;
}

int BlocksOnASemaphore(void* entered) {
    UnwindProbe probe;
    // No other code can reach this semaphore, so Lock can end only by the thread being stopped.
    QZ_TSemaphore never(0);
    static_cast<QZ_TSemaphore*>(entered)->Release();
    never.Lock();
    return 1;
}

// Blocked in a read of a pipe nobody writes to.
int ReadsAnEmptyPipe(void* entered) {
    UnwindProbe probe;
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    // Closes both ends on every way out, a forced unwind included. The write end has to stay open
    // during the read: with no writer left, the read would return 0 at once instead of blocking.
    struct Closer {
        int fds[2];
        ~Closer() {
            close(fds[0]);
            close(fds[1]);
        }
    } closer{{fds[0], fds[1]}};
    static_cast<QZ_TSemaphore*>(entered)->Release();
    char byte;
    return static_cast<int>(read(fds[0], &byte, 1));
}

struct StopCase {
    char const* name;
    int (*code)(void*);
};

void PrintTo(StopCase const& c, std::ostream* out) {
    *out << c.name;
}

class ThreadStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ThreadStop, EndsAThreadBlockedAtACancellationPoint) {
    // The counter is shared by all tests in the program, so each test compares against the value
    // it found.
    int const unwoundBefore = gUnwound;
    QZ_TSemaphore entered(0);
    QZ_TThread thread(GetParam().code, &entered);
    thread.Start();
    // Waits until the thread has built its probe and is about to block; stopping it earlier could
    // leave nothing to unwind.
    ASSERT_TRUE(entered.AttemptLock(10000));
    Stopwatch watch;
    auto stopped = std::async(std::launch::async, [&] { thread.Stop(); });
    ASSERT_TRUE(Done(stopped, 10s));
    // Far below the 60000 of the sleeping case, so a Stop that merely waited for the sleep to end
    // would fail here.
    EXPECT_LT(watch.Ms(), 5000);
    EXPECT_TRUE(thread.HasFailed());
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.Result(), 0);
    // Exactly one probe more: Stop returns after the destructors of the stopped code have run, not
    // while they are still running.
    EXPECT_EQ(gUnwound, unwoundBefore + 1);
    thread.Join();  // nothing runs any more
    // The object can run again.
    thread = &ReturnSeven;
    // No further Stop is needed before the new code is assigned and started, because the run was
    // already ended by one.
    thread.Start();
    JoinWithin(thread);
    EXPECT_EQ(thread.Result(), 7);
}

INSTANTIATE_TEST_SUITE_P(Thread, ThreadStop,
                         ::testing::Values(StopCase{"Sleep", &SleepsLong},
                                           StopCase{"Semaphore", &BlocksOnASemaphore},
                                           StopCase{"PipeRead", &ReadsAnEmptyPipe}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(Thread, DestroyingARunningThreadObjectStopsItsRun) {
    int const unwoundBefore = gUnwound;
    QZ_TSemaphore entered(0);
    auto thread = std::make_unique<QZ_TThread>(&SleepsLong, &entered);
    thread->Start();
    ASSERT_TRUE(entered.AttemptLock(10000));
    // The destructor itself has to stop the run and wait for the unwinding. It runs on a helper
    // thread so that a hang shows as a failed wait.
    auto destroyed = std::async(std::launch::async, [&] { thread.reset(); });
    ASSERT_TRUE(Done(destroyed, 10s));
    EXPECT_EQ(gUnwound, unwoundBefore + 1);
}

class Napper : public QZ_TThread {
  public:
    // The counter is kept by reference, so it must outlive the thread object. It goes up after the
    // nap, which makes it a count of completed runs.
    Napper(QZ_TThread* parent, unsigned int ms, std::atomic<int>& done)
        : QZ_TThread(parent), mMs(ms), mDone(done) {}
    int Run(void*) override {
        Sleep(mMs);
        ++mDone;
        return static_cast<int>(mMs);
    }

  private:
    unsigned int mMs;
    std::atomic<int>& mDone;
};

TEST(Thread, JoinChildrenWaitsForEveryRunningChild) {
    QZ_TThread parent(kNoParent);
    // Runs JoinChildren on a helper thread and returns whether it came back in time, so the same
    // check serves for no children, running children and finished ones.
    auto joinChildren = [&] {
        auto joined = std::async(std::launch::async, [&] { parent.JoinChildren(); });
        return Done(joined, 10s);
    };
    EXPECT_TRUE(joinChildren());  // no children

    std::atomic<int> done{0};
    Napper idle(&parent, 0, done);  // never started
    Napper slow(&parent, 150, done);
    Napper quick(&parent, 10, done);
    Napper middle(&parent, 60, done);
    // The longest nap starts first, so the children end in a different order from the one they
    // were started in.
    slow.Start();
    quick.Start();
    middle.Start();
    EXPECT_TRUE(joinChildren());
    // Three and not four: the idle child is neither started by JoinChildren nor waited for.
    EXPECT_EQ(done, 3);
    EXPECT_TRUE(slow.IsFinished());
    EXPECT_EQ(slow.Result(), 150);
    EXPECT_EQ(middle.Result(), 60);
    Stopwatch watch;
    EXPECT_TRUE(joinChildren());  // only finished children and one never started
    EXPECT_LT(watch.Ms(), 1000);
}

class SelfFreeing : public QZ_TThread {
  public:
    explicit SelfFreeing(std::atomic<bool>& freed) : QZ_TThread(kNoParent), mFreed(freed) {}
    // Sets the flag when destruction begins, which is how the test learns of the deletion without
    // touching the object.
    ~SelfFreeing() override { mFreed = true; }
    // Stores an entry through CurrentThread, so the object has a dictionary with contents when its
    // own thread deletes it.
    int Run(void*) override {
        (*QZ_TThread::CurrentThread())["scratch"] = 1;
        return 3;
    }

  private:
    std::atomic<bool>& mFreed;
};

TEST(Thread, AnAutoFreeObjectIsDeletedByItsOwnThread) {
    std::atomic<bool> freed{false};
    // There is no delete in this test. With auto-free set, the started thread deletes the object,
    // and a second delete here would free it twice.
    auto* thread = new SelfFreeing(freed);
    EXPECT_FALSE(thread->AutoFree());
    thread->SetAutoFree(true);
    EXPECT_TRUE(thread->AutoFree());
    thread->Start();  // from here on the object is the thread's
    // The thread cannot be joined through an object that may already be gone, so the test polls
    // the flag, which outlives it.
    EXPECT_TRUE(Eventually([&] { return freed.load(); }));
}

TEST(Thread, SleepTakesAboutItsTime) {
    Stopwatch watch;
    QZ_TThread::Sleep(0);
    EXPECT_LT(watch.Ms(), 20);
    Stopwatch nap;
    QZ_TThread::Sleep(50);
    // One below the 50 asked for, to allow for rounding to whole milliseconds. The upper limit is
    // wide so that a busy machine does not fail the test.
    EXPECT_GE(nap.Ms(), 49);
    EXPECT_LT(nap.Ms(), 2000);
}

TEST(Thread, TheDictionaryFormsShareOneKey) {
    // This object belongs to the main thread and outlives the test, which is why the entry is
    // removed again below.
    QZ_TThread& self = *QZ_TThread::CurrentThread();
    self.Add("shared key", 5);
    EXPECT_TRUE(self.HasKey(QZ_TString("shared key")));
    // Narrow, wide and UTF-16 spellings of the text all reach the entry that Add made.
    EXPECT_EQ(static_cast<int>(self[L"shared key"]), 5);
    EXPECT_EQ(static_cast<int>(static_cast<QZ_TThread const&>(self)[u"shared key"]), 5);
    EXPECT_TRUE(self.Contains(QZ_TAny(5)));
    self.Remove("shared key");
    EXPECT_FALSE(self.HasKey("shared key"));
    // Reading a missing key through a const object gives an illegal value and inserts nothing, so
    // ValueOfKey still finds no entry afterwards.
    EXPECT_EQ(static_cast<QZ_TThread const&>(self)["shared key"].Type(), QZ_TAny::kIllegal);
    EXPECT_EQ(self.ValueOfKey("shared key"), nullptr);
}

}  // namespace
