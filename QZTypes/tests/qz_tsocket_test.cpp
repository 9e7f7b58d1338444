/*
 * Exercises the socket class over real loopback connections, with both ends of a connection held
 * in one process. Bytes sent at one end are checked at the other, while the tests vary the receive
 * mode, the time-outs and the output buffering. Where one end could block, a helper thread plays
 * the peer, and some tests interrupt the blocking calls with signals. Several tests also go to the
 * descriptor with getsockopt or setsockopt, to compare what the kernel holds with what the socket
 * reports or to force a partial write. The later tests cover binding, accepting and connecting,
 * text and data streams run over a socket, and host names.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "qz_class_setup_test_support.h"
#include "qz_exceptions.h"
#include "qz_socket_test_support.h"
#include "qz_tdatastream.h"
#include "qz_tsocket.h"
#include "qz_tstring.h"
#include "qz_ttextstream.h"

namespace {

using qztest::Connection;
using qztest::JoinedThread;
using qztest::LoopbackListener;
using qztest::SleepMs;
using qztest::StopWatch;

::testing::Environment* const kClasses = ::testing::AddGlobalTestEnvironment(
    new qztest::ClassesEnvironment<QZ_TAny, QZ_TString, QZ_TList, QZ_TSocket>);

// Makes a copy of the characters, so the result stays valid when the QZ_TString passed in is a
// temporary.
std::string Utf8(QZ_TString const& s) {
    return std::string(s.c_str());
}

// Writes the characters without a terminating zero. On a buffered socket they stay queued until a
// flush.
void Send(QZ_TSocket& socket, std::string const& text) {
    socket.Write(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Waits (bounded) until the socket has at least count bytes waiting.
bool WaitForBytes(QZ_TSocket const& socket, std::uint32_t count) {
    // 400 rounds of 5 ms bound the wait to roughly two seconds; the check after the loop also
    // counts bytes that came in during the last sleep.
    for (int i = 0; i < 400 && socket.Available() < count; ++i) {
        SleepMs(5);
    }
    return socket.Available() >= count;
}

// --- reads ------------------------------------------------------------------------------------

TEST(Socket, ReadBoundsLeaveWaitingBytesAlone) {
    Connection c;
    Send(c.client, "abcdefghij");
    ASSERT_TRUE(WaitForBytes(c.server, 10));
    unsigned char buffer[16] = {};
    // With a minimum of 0 the read is satisfied at once and takes nothing, although ten bytes are
    // waiting.
    EXPECT_EQ(c.server.Read(buffer, 0, 16), 0u);
    EXPECT_EQ(c.server.RawRead(buffer, 0), 0u);
    EXPECT_TRUE(c.server.Skip(0));
    // Without a socket the function returns 0 even for the reversed bounds 8 and 4; the same
    // bounds on a real socket throw in the next call.
    EXPECT_EQ(QZ_ReadSocket(nullptr, buffer, 8, 4), 0u);
    EXPECT_THROW(c.server.Read(buffer, 8, 4), QZ_ECouldNotReadFromSocket);
    EXPECT_EQ(c.server.Available(), 10u);
    // Peeking leaves the three bytes in place, so the read that follows still gets all ten. That
    // read returns once its minimum of 10 is met and does not wait for 16.
    EXPECT_EQ(c.server.RawPeek(buffer, 3), 3);
    EXPECT_EQ(c.server.Read(buffer, 10, 16), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "abcdefghij");
}

// The peer sends 3 bytes and, a moment later, 5 more.
struct SplitCase {
    char const* name;
    QZ_TSocket::TMode mode;
    int call;      // 0: Read(8 exactly), 1: RawRead(8), 2: Read(1, 8)
    int expected;  // bytes returned, -1: QZ_ECouldNotReadFromSocket
};

void PrintTo(SplitCase const& c, std::ostream* out) {
    *out << c.name;
}

class SplitSend : public ::testing::TestWithParam<SplitCase> {};

// Blocking mode keeps receiving until the requested count is there, so it spans both sends.
// SingleReceive stops after one receive and sees only the first 3 bytes.
TEST_P(SplitSend, ModeDecidesHowManyReceives) {
    SplitCase const& p = GetParam();
    Connection c;
    c.server.SetMode(p.mode);
    // The thread uses c, which is declared earlier and therefore destroyed later than the thread
    // object. The pause separates the two sends, so that the first receive cannot see all 8 bytes.
    JoinedThread peer([&] {
        Send(c.client, "abc");
        SleepMs(100);
        Send(c.client, "defgh");
    });
    // The first three bytes are there before the read starts, so a single receive sees them.
    ASSERT_TRUE(WaitForBytes(c.server, 3));
    unsigned char buffer[8] = {};
    auto read = [&]() -> int {
        switch (p.call) {
            case 0:
                c.server.Read(buffer, 8);
                return 8;
            case 1:
                return static_cast<int>(c.server.RawRead(buffer, 8));
            default:
                // The minimum of 1 is already met by the first receive, so this form accepts the 3
                // bytes that the exact read must reject.
                return static_cast<int>(c.server.Read(buffer, 1, 8));
        }
    };
    if (p.expected < 0) {
        EXPECT_THROW(read(), QZ_ECouldNotReadFromSocket);
        return;
    }
    EXPECT_EQ(read(), p.expected);
    // Compares only as many characters as were returned: for 3 the expected text is "abc".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(p.expected)),
              std::string("abcdefgh", static_cast<std::size_t>(p.expected)));
}

// SingleExact is the failing combination: one receive brings 3 of the 8 bytes that an exact read
// has to deliver, so it throws.
INSTANTIATE_TEST_SUITE_P(
    Socket, SplitSend,
    ::testing::Values(SplitCase{"BlockingExact", QZ_TSocket::Blocking, 0, 8},
                      SplitCase{"BlockingRaw", QZ_TSocket::Blocking, 1, 8},
                      SplitCase{"SingleRaw", QZ_TSocket::SingleReceive, 1, 3},
                      SplitCase{"SingleMinMax", QZ_TSocket::SingleReceive, 2, 3},
                      SplitCase{"SingleExact", QZ_TSocket::SingleReceive, 0, -1}),
    [](auto const& info) { return std::string(info.param.name); });

// Of the 3145745 bytes sent, 3145728 are skipped; the 17 that remain must be the tail of the
// pattern, so skipping one byte too many or too few would show.
TEST(Socket, SkipDiscardsExactlyTheCountWithoutAnAreaOfThatSize) {
    Connection c;
    auto const bytes = qztest::Pattern(3 * 1024 * 1024 + 17);
    // The block can exceed what the kernel buffers hold, so the write needs its own thread; on
    // this one it could block before Skip starts to read.
    JoinedThread peer(
        [&] { c.client.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size())); });
    ASSERT_TRUE(c.server.Skip(3 * 1024 * 1024));
    auto const rest = qztest::ReceiveAll(c.server, 17);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), bytes.end() - 17));
}

TEST(Socket, PeerCloseIsSeenByReadsAndHasFailed) {
    Connection c;
    EXPECT_FALSE(c.server.HasFailed()) << "idle live connection";
    Send(c.client, "x");
    ASSERT_TRUE(WaitForBytes(c.server, 1));
    EXPECT_FALSE(c.server.HasFailed()) << "data waiting";
    EXPECT_TRUE(c.server.Ready());
    c.client.Close();
    // A byte sent before the close is still delivered; only the reads after it find the end of the
    // connection.
    EXPECT_EQ(c.server.Read(), 'x');
    StopWatch watch;
    // The close reaches this end with some delay, so the state is polled for up to two seconds.
    while (!c.server.HasFailed() && watch.ElapsedMs() < 2000) {
        SleepMs(5);
    }
    EXPECT_TRUE(c.server.HasFailed());
    EXPECT_THROW(c.server.Read(), QZ_ECouldNotReadFromSocket);
    unsigned char byte = 0;
    // At the end of the connection the raw call returns 0, as recv does, where Read throws.
    EXPECT_EQ(c.server.RawPeek(&byte, 1), 0);
}

TEST(Socket, ReadTimeOutEndsAWaitingRead) {
    Connection c;
    // The setter returns the previous value, and -1 stands for no time-out.
    EXPECT_EQ(c.server.SetReadTimeOut(200), -1);
    StopWatch watch;
    try {
        c.server.Read();
        ADD_FAILURE() << "read returned without data";
    } catch (QZ_ECouldNotReadFromSocket const& e) {
        // An expired receive time-out is reported by the system as EAGAIN, and its text has to
        // appear in the exception's message.
        EXPECT_NE(Utf8(e.QZ_Message()).find(std::strerror(EAGAIN)), std::string::npos)
            << Utf8(e.QZ_Message());
    }
    // The bounds are wide around the 200 ms, so that coarse timers or a busy machine do not fail
    // the test.
    EXPECT_GE(watch.ElapsedMs(), 150);
    EXPECT_LT(watch.ElapsedMs(), 2000);
}

// The read time-out the descriptor itself holds, in milliseconds (0: none).
int KernelReadTimeOut(int descriptor) {
    timeval tv{};
    socklen_t length = sizeof tv;
    EXPECT_EQ(getsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &tv, &length), 0);
    // Seconds and microseconds are joined into milliseconds: 0 s and 200000 us give 200.
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// Deferred, a time-out set and put back around an exchange reaches the descriptor only when a
// read needs it, and the read still ends by the time-out the socket reports.
TEST(Socket, DeferredReadTimeOutReachesTheSystemOnlyForARead) {
    Connection c;
    // The descriptor is fetched before any time-out is set, because FileDescriptor itself brings
    // the descriptor up to date, as the last check shows. Using the stored number lets the test
    // look without causing that update.
    int const descriptor = c.server.FileDescriptor();
    c.server.SetReadTimeOutDeferred(true);
    EXPECT_EQ(c.server.SetReadTimeOut(200), -1);
    EXPECT_EQ(c.server.SetReadTimeOut(-1), 200);
    EXPECT_EQ(c.server.SetReadTimeOut(200), -1);
    EXPECT_EQ(c.server.ReadTimeOut(), 200);
    // The socket already reports 200 here, but no read has happened yet, so the descriptor still
    // has no time-out.
    EXPECT_EQ(KernelReadTimeOut(descriptor), 0);
    StopWatch watch;
    EXPECT_THROW(c.server.Read(), QZ_ECouldNotReadFromSocket);
    EXPECT_GE(watch.ElapsedMs(), 150);
    EXPECT_LT(watch.ElapsedMs(), 2000);
    // The read had to hand the 200 ms to the descriptor before it could wait.
    EXPECT_GE(KernelReadTimeOut(descriptor), 150);
    // Put back and set again before the next read: the descriptor keeps what it holds, and
    // whoever takes the descriptor finds the time-out the socket reports.
    c.server.SetReadTimeOut(-1);
    EXPECT_EQ(c.server.SetReadTimeOut(200), -1);
    EXPECT_GE(KernelReadTimeOut(descriptor), 150);
    c.server.SetReadTimeOut(-1);
    // Asking for the descriptor applies the pending -1, which the kernel stores as 0, meaning no
    // limit.
    EXPECT_EQ(KernelReadTimeOut(c.server.FileDescriptor()), 0);
}

TEST(Socket, TimeOutsReadBackAsSet) {
    struct Case {
        bool read;
        int set;
        int readsBack;
    };
    // Negative values all read back as -1, as -7 does, while 0 stays 0 and is distinct from no
    // time-out. The order matters: the last read entry, 1500, and the last write entry, -1, are
    // what the copy is compared with below.
    Case const cases[] = {
        {true, 0, 0},        {true, -7, -1}, {true, 1, 1},        {true, 1500, 1500},
        {false, 1500, 1500}, {false, 0, 0},  {false, 2003, 2003}, {false, -1, -1},
    };
    QZ_TSocket socket;
    EXPECT_EQ(socket.ReadTimeOut(), -1);
    EXPECT_EQ(socket.WriteTimeOut(), -1);
    for (auto const& t : cases) {
        // Taken before the change, so that the setter's return value can be compared with it;
        // setting -7 after 0, for example, must return 0.
        int const before = t.read ? socket.ReadTimeOut() : socket.WriteTimeOut();
        int const previous = t.read ? socket.SetReadTimeOut(t.set) : socket.SetWriteTimeOut(t.set);
        EXPECT_EQ(previous, before) << t.set;
        EXPECT_EQ(t.read ? socket.ReadTimeOut() : socket.WriteTimeOut(), t.readsBack) << t.set;
    }
    // A copy shares the descriptor's options and so its time-outs.
    QZ_TSocket copy(socket);
    EXPECT_EQ(copy.ReadTimeOut(), 1500);
    EXPECT_EQ(copy.WriteTimeOut(), -1);
}

TEST(Socket, NonBlockingReadFailsAtOnce) {
    Connection c;
    // SetMode returns the mode that was in force before the call.
    EXPECT_EQ(c.server.SetMode(QZ_TSocket::NonBlocking), QZ_TSocket::Blocking);
    StopWatch watch;
    EXPECT_THROW(c.server.Read(), QZ_ECouldNotReadFromSocket);
    EXPECT_LT(watch.ElapsedMs(), 500);
    EXPECT_EQ(c.server.SetMode(QZ_TSocket::Blocking), QZ_TSocket::NonBlocking);
}

TEST(Socket, BlockingReadSurvivesSignals) {
    qztest::InterruptingSignal handler;
    Connection c;
    // The counter is static and shared by the tests in this process, so only its growth during
    // this test counts.
    int const before = qztest::InterruptingSignal::Delivered();
    JoinedThread peer([&] {
        SleepMs(150);
        Send(c.client, "abc");
        SleepMs(100);
        Send(c.client, "defgh");
    });
    qztest::SignalStorm storm(pthread_self());
    unsigned char buffer[8] = {};
    // The read has to wait through both pauses of the peer, and an interrupted receive must be
    // resumed without losing the bytes already stored.
    c.server.Read(buffer, 8);
    storm.Stop();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "abcdefgh");
    // Without a delivered signal the test would pass without having shown anything.
    EXPECT_GT(qztest::InterruptingSignal::Delivered(), before);
}

// --- writes -----------------------------------------------------------------------------------

TEST(Socket, BufferedOutputWaitsForFlush) {
    Connection c;
    EXPECT_FALSE(c.client.SetBuffered(true));
    Send(c.client, "0123456789");
    SleepMs(50);
    // Nothing may have reached the peer yet; the sleep gives bytes sent by mistake time to arrive.
    EXPECT_EQ(c.server.Available(), 0u);
    EXPECT_EQ(c.client.BufferCapacity(), 1024u);
    // 10 + 1015 = 1025 bytes, one more than the capacity of 1024, so the buffer has to grow to
    // 2048. The flush empties it but keeps that capacity.
    std::string const more(1015, 'm');
    Send(c.client, more);
    EXPECT_EQ(c.client.BufferCapacity(), 2048u);
    EXPECT_EQ(c.client.PendingOutput(), 1025u);
    EXPECT_TRUE(c.client.Flush());
    EXPECT_EQ(c.client.PendingOutput(), 0u);
    EXPECT_EQ(c.client.BufferCapacity(), 2048u);
    auto const got = qztest::ReceiveAll(c.server, 1025);
    EXPECT_EQ(std::string(got.begin(), got.end()), "0123456789" + more);

    Send(c.client, "tail");
    // Switching buffering off sends what is queued: "tail" arrives although Flush is not called.
    EXPECT_TRUE(c.client.SetBuffered(false)) << "returns the previous flag";
    auto const tail = qztest::ReceiveAll(c.server, 4);
    EXPECT_EQ(std::string(tail.begin(), tail.end()), "tail");
}

TEST(Socket, CloseKeepsBufferedBytesAndFlushThenFails) {
    Connection c;
    c.client.SetBuffered(true);
    Send(c.client, "0123456789");
    // Closing does not flush the queue, and a second close succeeds as well.
    EXPECT_TRUE(c.client.Close());
    EXPECT_TRUE(c.client.Close());
    EXPECT_EQ(c.client.PendingOutput(), 10u);
    EXPECT_THROW(c.client.Flush(), QZ_ECouldNotWriteToSocket);
    // A failed flush must leave the queue as it was.
    EXPECT_EQ(c.client.PendingOutput(), 10u);
    // The peer meets the end of the connection without receiving any of the ten queued bytes.
    EXPECT_THROW(c.server.Read(), QZ_ECouldNotReadFromSocket) << "nothing was sent";
}

TEST(Socket, WriteToClosedPeerThrowsAndTheProcessGoesOn) {
    Connection c;
    c.server.Close();
    bool thrown = false;
    std::string message;
    // The kernel can accept the first write after the peer has closed, and the error shows only
    // once the peer's reset has come back. So the write is repeated, at most 50 times with 10 ms
    // between.
    for (int i = 0; i < 50 && !thrown; ++i) {
        try {
            Send(c.client, "ping");
            SleepMs(10);
        } catch (QZ_ECouldNotWriteToSocket const& e) {
            thrown = true;
            message = Utf8(e.QZ_Message());
        }
    }
    ASSERT_TRUE(thrown);
    // Which of the two errors appears depends on whether the reset is reported by this write or
    // was already noted before it. Getting here also shows that SIGPIPE, whose default action ends
    // the process, did not do so.
    EXPECT_TRUE(message.find(std::strerror(EPIPE)) != std::string::npos ||
                message.find(std::strerror(ECONNRESET)) != std::string::npos)
        << message;
    EXPECT_THROW(Send(c.client, "again"), QZ_ECouldNotWriteToSocket);
}

// A sender with a tiny send buffer and a peer that does not read: the kernel takes part of a
// large flush, the write time-out ends it, and what was not taken must stay queued exactly.
TEST(Socket, PartialFlushKeepsTheUnsentRestQueued) {
    Connection c;
    int const small = 4096;
    // Keeps the kernel from taking the whole 2097485 bytes, so the flush stalls and runs into the
    // 100 ms limit.
    setsockopt(c.client.FileDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto const bytes = qztest::Pattern(2 * 1024 * 1024 + 333);
    auto const total = static_cast<std::uint32_t>(bytes.size());
    c.client.SetBuffered(true);
    c.client.Write(bytes.data(), total);
    c.client.SetWriteTimeOut(100);
    EXPECT_THROW(c.client.Flush(), QZ_ECouldNotWriteToSocket);
    // The count must lie strictly between 0 and the total, otherwise the flush was not a partial
    // one and the rest of the test shows nothing.
    std::uint32_t const queued = c.client.PendingOutput();
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, total) << "the kernel took part of the bytes";

    // The drain need not be slow: only the first flush had to stall.
    int const roomy = 1 << 20;
    setsockopt(c.client.FileDescriptor(), SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy);
    int const on = 1;
    // TCP_NODELAY turns off the collecting of small segments, so the remainder does not wait for
    // acknowledgements.
    setsockopt(c.client.FileDescriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<unsigned char> received;
    // Reads the whole length, including the part the first flush got through, so a second flush
    // that began at the wrong place would show as repeated or missing bytes.
    JoinedThread drain([&] { received = qztest::ReceiveAll(c.server, bytes.size()); });
    // Without a limit the second flush can wait for the reader as long as it needs.
    c.client.SetWriteTimeOut(-1);
    EXPECT_TRUE(c.client.Flush());
    // The thread fills received, so it may be looked at only after the join.
    drain.Join();
    EXPECT_EQ(c.client.PendingOutput(), 0u);
    ASSERT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes) << "bytes lost or repeated";
}

// An unbuffered write of a large block against a slow reader, interrupted by signals the
// whole time: every byte arrives once and in order.
TEST(Socket, LargeWriteUnderSignalsArrivesWhole) {
    qztest::InterruptingSignal handler;
    Connection c;
    int const small = 8192;
    setsockopt(c.client.FileDescriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto const bytes = qztest::Pattern(4 * 1024 * 1024 + 5);
    std::vector<unsigned char> received(bytes.size());
    JoinedThread reader([&] {
        std::size_t done = 0;
        while (done < received.size()) {
            auto const chunk =
                static_cast<std::uint32_t>(std::min<std::size_t>(received.size() - done, 4096));
            // The minimum of 1 guarantees progress in each round, while the maximum keeps the
            // reader to small steps.
            done += c.server.Read(received.data() + done, 1, chunk);
            // Slows the reader about every 256 KiB. A read adds at most 4096 bytes, so done cannot
            // jump over the 4096-byte window behind each multiple.
            if (done % (256 * 1024) < 4096) {
                SleepMs(1);
            }
        }
    });
    {
        // The signals go to this thread, the one that writes, and the block ends them before the
        // reader is joined.
        qztest::SignalStorm storm(pthread_self());
        c.client.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    reader.Join();
    EXPECT_TRUE(received == bytes);
}

TEST(Socket, CopiesShareTheConnectionButNotTheQueuedOutput) {
    Connection c;
    c.client.SetBuffered(true);
    Send(c.client, "queued");
    {
        QZ_TSocket copy(c.client);
        EXPECT_TRUE(copy.Buffered());
        EXPECT_EQ(copy.PendingOutput(), 0u) << "the copy must not send the source's bytes again";
        Send(copy, "copy;");
        // The copy's bytes go out first, since the source is flushed only after this block; hence
        // the 5 + 6 = 11 bytes in the order "copy;queued".
        copy.Flush();
    }
    c.client.Flush();
    auto const got = qztest::ReceiveAll(c.server, 11);
    EXPECT_EQ(std::string(got.begin(), got.end()), "copy;queued");

    QZ_TSocket reader(c.server);
    Send(c.client, "xy");
    c.client.Flush();
    // Both objects read from one connection, so a byte taken through one is gone for the other.
    EXPECT_EQ(reader.Read(), 'x');
    EXPECT_EQ(c.server.Read(), 'y');
    // Closing one copy must leave the connection usable through the other.
    reader.Close();
    Send(c.server, "still");
    auto const back = qztest::ReceiveAll(c.client, 5);
    EXPECT_EQ(std::string(back.begin(), back.end()), "still");

    QZ_TSocket assigned;
    assigned = c.server;
    EXPECT_EQ(assigned.RemotePort(), c.server.RemotePort());
    Send(assigned, "A");
    EXPECT_EQ(qztest::ReceiveAll(c.client, 1)[0], 'A');
}

// --- connection set-up ------------------------------------------------------------------------

TEST(Socket, ServerRoleErrors) {
    // A socket that was neither bound nor set listening has to refuse both server calls, each with
    // its own exception.
    QZ_TSocket unbound;
    EXPECT_THROW(unbound.Listen(4), QZ_ECouldNotListenOnSocket);
    EXPECT_THROW(unbound.Accept(), QZ_ENoConnectionForAccept);
    LoopbackListener held;
    QZ_TSocket second;
    // The listener still holds this port on the same address, so a second bind must fail.
    EXPECT_THROW(second.Bind(held.Port(), false, qztest::kLoopback), QZ_ECouldNotBindSocket);
}

TEST(Socket, AcceptedSocketKnowsItsPeer) {
    LoopbackListener listener;
    QZ_TSocket client;
    // The kernel completes the connection for a listening socket before Accept is called, which is
    // why a single thread can do both in turn.
    ASSERT_TRUE(client.Connect(QZ_TString(""), listener.Port())) << "empty host: this machine";
    EXPECT_FALSE(listener.Socket().HasFailed()) << "a waiting connection is no failure";
    QZ_TSocket server = listener.Socket().Accept();
    EXPECT_EQ(server.RemoteHost(), qztest::kLoopback);
    // Each end's remote port must be the other end's own port. For the accepted socket that is the
    // port the client was given when it connected.
    EXPECT_EQ(server.RemotePort(), client.Port());
    EXPECT_EQ(client.RemotePort(), listener.Port());
    EXPECT_EQ(client.Host(), qztest::kLoopback);
    EXPECT_EQ(listener.Socket().Host(), qztest::kLoopback) << "listeners bind to loopback";
    EXPECT_FALSE(server.Buffered());
    EXPECT_EQ(server.Mode(), QZ_TSocket::Blocking);
    EXPECT_TRUE(server.EnableKeepAlive(false));
}

TEST(Socket, ConnectByNameAndReset) {
    LoopbackListener listener;
    QZ_TSocket client;
    ASSERT_TRUE(client.Connect(QZ_TString("localhost"), listener.Port()));
    QZ_TSocket server = listener.Socket().Accept();
    client.SetBuffered(true);
    client.SetMode(QZ_TSocket::SingleReceive);
    Send(client, "bye");
    // Reset sends the queued "bye", ends the connection and returns buffering, mode and remote
    // port to their initial values.
    client.Reset();
    EXPECT_EQ(qztest::ReceiveAll(server, 3)[2], 'e') << "Reset flushes first";
    EXPECT_FALSE(client.Buffered());
    EXPECT_EQ(client.Mode(), QZ_TSocket::Blocking);
    EXPECT_EQ(client.RemotePort(), 0);
    // With the three bytes consumed, the server finds the connection ended.
    EXPECT_THROW(server.Read(), QZ_ECouldNotReadFromSocket);
}

// The unknown name is looked up in a network namespace of its own, so the query cannot leave
// the machine.
TEST(Socket, ConnectToAnUnknownNameFails) {
    // The change of namespace must not touch the remaining tests, so it happens in a child process
    // that reports by exit status: 0 for the expected failure to connect, 1 for any other result,
    // 2 if no namespace could be made.
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Creating a network namespace usually needs privileges, so a refusal leads to a skipped
        // test and not to a failed one.
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(2);
        }
        QZ_TSocket socket;
        // The top-level name "invalid" is reserved and never resolves.
        bool const connected = socket.Connect(QZ_TString("no-such-host.invalid"), 80);
        // _exit leaves without running the exit handlers and buffers inherited from the parent,
        // which would otherwise act twice.
        _exit(!connected && socket.RemotePort() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to judge, so that counts as a failure.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "no network namespace can be made here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Socket, ConnectByAddressToAClosedPortFails) {
    unsigned short port = 0;
    {
        // The listener only supplies a port number; it is gone when the block ends, so nothing
        // should be listening there when the connection is tried.
        LoopbackListener gone;
        port = gone.Port();
    }
    QZ_TSocket socket;
    EXPECT_FALSE(socket.Connect(qztest::kLoopback, port));
    EXPECT_EQ(socket.RemotePort(), 0);
}

// --- streams over the socket ------------------------------------------------------------------

TEST(Socket, TextAndDataStreamsRunOverIt) {
    Connection c;
    Send(c.client, "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n");
    QZ_TTextStream text(c.server);
    EXPECT_EQ(Utf8(text.ReadLine()), "HTTP/1.1 200 OK");
    EXPECT_EQ(Utf8(text.ReadLine()), "Server: x");
    // The empty line that ends the header comes back as an empty string. The three lines use up
    // all that was sent, so the data stream below starts exactly at the packed number.
    EXPECT_EQ(Utf8(text.ReadLine()), "");

    QZ_TDataStream out(c.client);
    out << 1234567 << QZ_TString("packed");
    c.client.Flush();
    QZ_TDataStream in(c.server);
    int number = 0;
    QZ_TString word;
    in >> number >> word;
    EXPECT_EQ(number, 1234567);
    EXPECT_EQ(Utf8(word), "packed");
}

// --- host names -------------------------------------------------------------------------------

TEST(Socket, HostNameForms) {
    std::string const full = Utf8(QZ_TSocket::HostName(false));
    std::string const shortName = Utf8(QZ_TSocket::HostName(true));
    ASSERT_FALSE(full.empty());
    std::size_t const dot = full.find('.');
    // The short form ends before the first dot: "alpha.example" would give "alpha". A name without
    // a dot, or with one at the very start, is kept whole, since cutting would leave nothing.
    EXPECT_EQ(shortName, dot == std::string::npos || dot == 0 ? full : full.substr(0, dot));
    EXPECT_EQ(Utf8(QZ_TSocket::HostName(false)), full) << "cached";
}

TEST(Socket, AbsoluteDomainNameAnswersPerName) {
    EXPECT_EQ(Utf8(QZ_TSocket::AbsoluteDomainName(QZ_TString("127.0.0.1"))), "127.0.0.1");
    EXPECT_EQ(Utf8(QZ_TSocket::AbsoluteDomainName(QZ_TString("localhost"))), "localhost");
    // The first address is asked again after another name, so an answer remembered without regard
    // to the name would show up here.
    EXPECT_EQ(Utf8(QZ_TSocket::AbsoluteDomainName(QZ_TString("127.0.0.1"))), "127.0.0.1");
}

}  // namespace
