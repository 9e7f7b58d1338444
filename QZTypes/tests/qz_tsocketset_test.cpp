/*
 * Checks connected socket pairs and socket sets against real kernel descriptors. A set's Count is
 * its highest member descriptor plus one, so a fixture first moves pair ends to fixed numbers.
 * Wait produces the results that Ready and HasFailed then report, while Reset and copying keep the
 * members without those results. The tests also cover time-outs, interrupting signals and
 * descriptors too large for the set. The last test provokes failures and compares the source name
 * that the exceptions carry.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qz_class_setup_test_support.h"
#include "qz_exceptions.h"
#include "qz_socket_test_support.h"
#include "qz_tsocket.h"
#include "qz_tsocketpair.h"
#include "qz_tsocketset.h"
#include "qz_tstring.h"

namespace {

using qztest::SleepMs;
using qztest::StopWatch;

::testing::Environment* const kClasses = ::testing::AddGlobalTestEnvironment(
    new qztest::ClassesEnvironment<QZ_TAny, QZ_TString, QZ_TList, QZ_TSocket>);

// A socket whose descriptor is exactly the given number (a duplicate of a pair end).
std::unique_ptr<QZ_TSocket> SocketAt(QZ_TSocket& source, int descriptor) {
    // dup2 silently closes whatever was open at the target number, so callers must pick a free
    // one. The source keeps its own descriptor; on failure the result is -1, which never equals
    // the target.
    if (dup2(source.FileDescriptor(), descriptor) != descriptor) {
        return nullptr;
    }
    auto* info = new Socket_TInfo;
    info->descriptor = descriptor;
    return std::make_unique<QZ_TSocket>(info);
}

// Moves the socket's descriptor to the given number.
void MoveTo(std::unique_ptr<QZ_TSocket>& socket, int descriptor) {
    // The duplicate has to exist before the old socket is replaced, since it is made from that
    // socket's open descriptor. A failed assertion returns from this function only and leaves the
    // socket where it was, so a caller that goes on must look at HasFatalFailure.
    auto moved = SocketAt(*socket, descriptor);
    ASSERT_NE(moved, nullptr) << descriptor;
    socket = std::move(moved);
}

// --- pair -------------------------------------------------------------------------------------

TEST(SocketPair, BytesCrossInBothDirections) {
    QZ_TSocketPair pair;
    pair[0].Write("ping", 4);
    pair[1].Write("pong!", 5);
    auto const atOne = qztest::ReceiveAll(pair[1], 4);
    auto const atZero = qztest::ReceiveAll(pair[0], 5);
    EXPECT_EQ(std::string(atOne.begin(), atOne.end()), "ping");
    EXPECT_EQ(std::string(atZero.begin(), atZero.end()), "pong!");
    pair[0].Write('z');
    // Gives the byte about one second to arrive, 200 rounds of 5 ms, before Ready is judged.
    for (int i = 0; i < 200 && !pair[1].Ready(); ++i) {
        SleepMs(5);
    }
    EXPECT_TRUE(pair[1].Ready());
    EXPECT_EQ(pair[1].Read(), 'z');
    EXPECT_EQ(pair[1].RemotePort(), 0);
    EXPECT_EQ(pair[1].RemoteHost(), 0u);
}

// No index is out of range: zero and everything below choose the first end, one and everything
// above the second.
TEST(SocketPair, IndexChoosesAnEnd) {
    QZ_TSocketPair pair;
    EXPECT_NE(&pair[0], &pair[1]);
    // The smallest int is written as a subtraction because 2147483648 does not fit an int; its
    // negation would have a wider type and the list could not be deduced.
    for (int index : {0, -3, -2147483647 - 1}) {
        EXPECT_EQ(&pair[index], &pair[0]) << index;
    }
    for (int index : {1, 7, 2147483647}) {
        EXPECT_EQ(&pair[index], &pair[1]) << index;
    }
}

TEST(SocketPair, ClosingOneEndEndsTheOther) {
    QZ_TSocketPair pair;
    EXPECT_FALSE(pair[1].HasFailed());
    pair[0].Close();
    // With no unread bytes left, the peer's close counts as failure, and Read throws because it
    // has no byte to return.
    EXPECT_TRUE(pair[1].HasFailed());
    EXPECT_THROW(pair[1].Read(), QZ_ECouldNotReadFromSocket);
}

// --- set --------------------------------------------------------------------------------------

// Pair ends moved to fixed descriptors, so counts can be checked.
constexpr int kLow = 905;
constexpr int kHigh = 909;

// Descriptor plus one, the form select expects as its first argument: 905 gives 906 and 909 gives
// 910. Both numbers lie below the 1024 bits of a select set.
constexpr std::uint32_t kLowCount = kLow + 1;
constexpr std::uint32_t kHighCount = kHigh + 1;

// Supplies two sockets at known descriptors. The gap between them shows whether a count drops to
// the next member or merely by one.
class FixedDescriptors : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int d : {kLow, kHigh}) {
            // F_GETFD fails on a number that is not open. Without this check MoveTo would close a
            // descriptor some other part of the process is using.
            ASSERT_EQ(fcntl(d, F_GETFD), -1) << "descriptor " << d << " is taken";
        }
        mLow = std::make_unique<QZ_TSocket>(mPairA[0]);
        mHigh = std::make_unique<QZ_TSocket>(mPairB[0]);
        MoveTo(mLow, kLow);
        MoveTo(mHigh, kHigh);
    }

    QZ_TSocketPair mPairA;
    QZ_TSocketPair mPairB;
    std::unique_ptr<QZ_TSocket> mLow;
    std::unique_ptr<QZ_TSocket> mHigh;
};

// Removing the highest member must search downwards for the next one, so the count goes from 910
// to 906 and not to 909. Membership is not counted: after adding 909 twice, one removal is enough.
TEST_F(FixedDescriptors, CountFollowsTheHighestMember) {
    QZ_TSocketSet set;
    EXPECT_EQ(set.Count(), 0u);
    set += *mLow;
    set += *mHigh;
    EXPECT_EQ(set.Count(), kHighCount);
    set += *mHigh;
    EXPECT_EQ(set.Count(), kHighCount) << "adding twice";
    set -= *mHigh;
    EXPECT_EQ(set.Count(), kLowCount);
    set -= *mHigh;
    EXPECT_EQ(set.Count(), kLowCount) << "removing a non-member";
    set -= *mLow;
    EXPECT_EQ(set.Count(), 0u);
}

// The binary operators build new sets and leave their operands alone, while the compound ones
// change the left side. Both accept a socket or a whole set on the right.
TEST_F(FixedDescriptors, Algebra) {
    QZ_TSocketSet const five(*mLow);
    QZ_TSocketSet const nine(*mHigh);
    QZ_TSocketSet const both = five + *mHigh;
    EXPECT_EQ(five.Count(), kLowCount) << "a + s leaves a unchanged";
    EXPECT_EQ(both.Count(), kHighCount);
    EXPECT_TRUE(both.Contains(*mLow));
    EXPECT_TRUE(both.Contains(*mHigh));

    QZ_TSocketSet const minusNine = both - nine;
    EXPECT_EQ(minusNine.Count(), kLowCount);
    EXPECT_FALSE(minusNine.Contains(*mHigh));
    EXPECT_EQ((both - both).Count(), 0u);
    EXPECT_EQ((five + nine).Count(), kHighCount);
    // Taking out the lower member leaves the count at 910, because only the highest one decides
    // it; Contains is what shows the removal.
    EXPECT_EQ((both - *mLow).Count(), kHighCount);
    EXPECT_FALSE((both - *mLow).Contains(*mLow));

    // The third member has a descriptor chosen by the kernel, so it is checked by membership and
    // not by a count.
    QZ_TSocketSet three = both + mPairA[1];
    three = *mLow;
    EXPECT_EQ(three.Count(), kLowCount) << "assigning a socket leaves exactly that socket";
    EXPECT_FALSE(three.Contains(*mHigh));
    EXPECT_FALSE(three.Contains(mPairA[1]));
    three = both;
    EXPECT_EQ(three.Count(), kHighCount);
    // Self-assignment must not clear the set before copying from it.
    three = three;
    EXPECT_EQ(three.Count(), kHighCount);
    three -= both;
    EXPECT_EQ(three.Count(), 0u);
    three += both;
    EXPECT_EQ(three.Count(), kHighCount);
}

// A closed socket has no descriptor that could serve as a bit index. Constructing from it, adding
// it and removing it must all leave the set empty, and the queries must answer false.
TEST(SocketSet, DescriptorsOutsideTheBitSetAreIgnored) {
    QZ_TSocket closed;
    closed.Close();
    QZ_TSocketSet set(closed);
    EXPECT_EQ(set.Count(), 0u);
    set += closed;
    set -= closed;
    EXPECT_EQ(set.Count(), 0u);
    EXPECT_FALSE(set.Ready(closed));
    EXPECT_FALSE(set.HasFailed(closed));
}

// Zero polls and returns at once; a positive time is in milliseconds and must pass in full even
// with no member to watch. The lower bound of 45 for a wait of 50 leaves room for clock rounding.
TEST(SocketSet, EmptySetWaitsForTheTimeOut) {
    QZ_TSocketSet set;
    StopWatch poll;
    EXPECT_FALSE(set.Wait(0));
    EXPECT_LT(poll.ElapsedMs(), 250);
    StopWatch wait;
    EXPECT_FALSE(set.Wait(50));
    EXPECT_GE(wait.ElapsedMs(), 45);
    EXPECT_LT(wait.ElapsedMs(), 1000);
}

TEST(SocketSet, WaitReportsTheReadyMember) {
    QZ_TSocketPair quiet;
    QZ_TSocketPair busy;
    QZ_TSocketSet set = QZ_TSocketSet(quiet[1]) + busy[1];
    // Not a member, so both queries must answer false for it even after a successful wait.
    QZ_TSocket stranger;
    busy[0].Write('!');
    StopWatch watch;
    EXPECT_TRUE(set.Wait(1000));
    EXPECT_LT(watch.ElapsedMs(), 500);
    EXPECT_TRUE(set.Ready(busy[1]));
    EXPECT_FALSE(set.Ready(quiet[1]));
    EXPECT_FALSE(set.HasFailed(busy[1]));
    EXPECT_FALSE(set.Ready(stranger));
    EXPECT_FALSE(set.HasFailed(stranger));

    // Results belong to the set that waited. The copy takes over the members, and so the count,
    // but must wait for itself before Ready can be true.
    QZ_TSocketSet const copy(set);
    EXPECT_FALSE(copy.Ready(busy[1])) << "a copy has no results";
    EXPECT_EQ(copy.Count(), set.Count());

    set.Reset();
    EXPECT_FALSE(set.Ready(busy[1]));
    EXPECT_TRUE(set.Contains(busy[1]));
    EXPECT_TRUE(set.Contains(quiet[1]));
    // A negative time waits without limit. It returns here because readiness depends on unread
    // data, and neither the earlier wait nor Reset consumed the byte.
    EXPECT_TRUE(set.Wait(-1)) << "the byte is still waiting";
    EXPECT_TRUE(set.Ready(busy[1]));
}

TEST(SocketSet, NegativeWaitReturnsWhenAMemberBecomesReadable) {
    QZ_TSocketPair pair;
    QZ_TSocketSet set(pair[1]);
    qztest::JoinedThread writer([&] {
        SleepMs(100);
        pair[0].Write('w');
    });
    StopWatch watch;
    EXPECT_TRUE(set.Wait(-1));
    // The writer's 100 ms may begin before the watch does, so the bound is 80. A wait that treated
    // -1 as a poll would return far sooner.
    EXPECT_GE(watch.ElapsedMs(), 80);
    EXPECT_TRUE(set.Ready(pair[1]));
}

// Signals during a wait must neither end it early nor make it start over with the whole time.
TEST(SocketSet, SignalsDoNotLengthenTheWait) {
    // Declared outside the block of the storm, so the handler is in place before the first signal
    // and is removed only after the last.
    qztest::InterruptingSignal handler;
    QZ_TSocketPair pair;
    QZ_TSocketSet set(pair[1]);
    long long elapsed = 0;
    {
        qztest::SignalStorm storm(pthread_self(), 20);
        StopWatch watch;
        EXPECT_FALSE(set.Wait(300));
        elapsed = watch.ElapsedMs();
    }
    // A wait cut short by a signal would end below 280 ms. One that began its 300 ms again after
    // each signal would keep going while the signals last and pass 1500; the remaining time must
    // be carried over.
    EXPECT_GE(elapsed, 280);
    EXPECT_LT(elapsed, 1500);
}

// Descriptors of 1024 and above: the failure check still answers and the set ignores them.
TEST(SocketSet, HighDescriptors) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit const saved = limit;
    // A process may raise its soft limit up to the hard limit without privileges. With a hard
    // limit of 1024 the minimum yields 1024, and the test is skipped below.
    if (limit.rlim_cur < 2048) {
        limit.rlim_cur = std::min<rlim_t>(2048, limit.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    if (limit.rlim_cur < 2048) {
        GTEST_SKIP() << "the descriptor limit cannot be raised to 2048";
    }
    {
        // The connection and the high socket live in this block, so they are closed before the old
        // limit is put back.
        qztest::Connection c;
        auto high = std::make_unique<QZ_TSocket>(c.server);
        MoveTo(high, 1500);
        // The assertion inside MoveTo leaves only MoveTo, so the test has to stop itself here.
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(high->FileDescriptor(), 1500);
        EXPECT_FALSE(high->HasFailed());
        c.client.Write("hi", 2);
        for (int i = 0; i < 200 && !high->Ready(); ++i) {
            SleepMs(5);
        }
        EXPECT_FALSE(high->HasFailed()) << "data waiting";

        QZ_TSocketSet set;
        set += *high;
        EXPECT_EQ(set.Count(), 0u);
        QZ_TSocketSet withLow(c.client);
        withLow += *high;
        // Only the client's descriptor counts: with client 7 the result is 8, not 1501.
        EXPECT_EQ(withLow.Count(), static_cast<std::uint32_t>(c.client.FileDescriptor()) + 1);
        EXPECT_FALSE(withLow.Wait(0));
        EXPECT_FALSE(withLow.Ready(*high));
        EXPECT_FALSE(withLow.HasFailed(*high));

        c.client.Close();
        // Bytes sent before the close must still be delivered; the failure may show only once both
        // are read.
        EXPECT_EQ(high->Read(), 'h');
        EXPECT_EQ(high->Read(), 'i');
        StopWatch watch;
        while (!high->HasFailed() && watch.ElapsedMs() < 2000) {
            SleepMs(5);
        }
        EXPECT_TRUE(high->HasFailed()) << "peer closed";
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

// --- exceptions --------------------------------------------------------------------------------

// Packed exceptions carry their source file to peers, which know one file for the whole socket
// family.
constexpr char const* kSocketSource = "QZTypes/Private/Source/qz_tsocket";

// Runs body on a thread of its own on which socketpair(2) fails with EMFILE, as in a process out
// of descriptors (which the sanitizer build cannot survive: it checks object types through a
// pipe). The filter ends with the thread. False when no filter can be installed.
bool WithoutSocketPairs(std::function<void()> const& body) {
#if defined(__x86_64__)
    // Written by the thread and read after join, which orders the two accesses without a lock.
    bool installed = false;
    std::thread thread([&] {
        // The architecture is tested first because call numbers differ between architectures; a
        // match skips the allow that follows. Then the call number is loaded: socketpair falls
        // through to the EMFILE result, and any other call jumps over it to the final allow.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socketpair, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Without the no-new-privileges flag the kernel refuses a filter from an unprivileged
        // thread, so the flag must come first. An installed filter cannot be taken off again,
        // hence the separate thread.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            // The body is not run without the filter, since its socketpair call would succeed and
            // prove nothing.
            return;
        }
        installed = true;
        body();
    });
    thread.join();
    return installed;
#else
    (void)body;
    return false;
#endif
}

TEST(SocketExceptions, PairAndSetNameTheSocketSource) {
    {
        // Stays in place if the constructor does not throw, so the comparison below then fails
        // with a readable text.
        std::string source = "no exception";
        bool const filtered = WithoutSocketPairs([&] {
            try {
                QZ_TSocketPair const pair;
            } catch (QZ_ECouldNotCreateSocket const& e) {
                source = e.QZ_ExceptionFile().c_str();
            }
        });
        if (filtered) {
            EXPECT_EQ(source, kSocketSource);
        } else {
            ADD_FAILURE()
                << "no system-call filter on this machine: the pair's failure is untested";
        }
    }
    {
        // A member closed behind the set's back makes select fail.
        QZ_TSocketPair pair;
        QZ_TSocketSet set(pair[0]);
        // The set still holds the old descriptor number, which select rejects as a bad descriptor.
        // Nothing may open a descriptor between this line and the wait, or the number could be
        // valid again.
        pair[0].Close();
        try {
            set.Wait(0);
            ADD_FAILURE() << "a wait on a closed descriptor";
        } catch (QZ_ECouldNotListenOnSocket const& e) {
            EXPECT_EQ(std::string(e.QZ_ExceptionFile().c_str()), kSocketSource);
        }
    }
}

}  // namespace
