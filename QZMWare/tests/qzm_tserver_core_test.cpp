// Binding and the port search, the greeting, the frame checks and the connection list of the
// server, seen from raw sockets. main() enters a private network before any test runs, since
// the search range 8105..8999 is fixed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "qz_exceptions.h"
#include "qz_tlist.h"
#include "qzm_server_test_support.h"
#include "qzm_tserver_support.h"
#include "Private/Source/qzm_tserverimpl.h"

namespace {

using qzm_test::RawClient;
using qzm_test::RecordingServer;
using qzm_test::Request;
using qzm_test::ServerThread;

bool gPrivateNetwork = false;

// A listening socket on 127.0.0.1 that keeps a port taken.
class PortHolder {
  public:
    explicit PortHolder(unsigned short port) {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mHeld = ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(mFd, 1) == 0;
    }
    ~PortHolder() { ::close(mFd); }
    PortHolder(PortHolder const&) = delete;
    PortHolder& operator=(PortHolder const&) = delete;
    bool Held() const { return mHeld; }

  private:
    int mFd = -1;
    bool mHeld = false;
};

class ServerCore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }
    void SetUp() override {
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for the ports 8105..8999";
        }
    }

    // "Size" keeps the length of its text argument in lastSize.
    static void RegisterSize(QZM_TServer& server, std::uint32_t& lastSize) {
        server.RegisterHandler(
            QZ_TString("Size"),
            [&lastSize](QZ_TDict const& request, QZ_TAny& result) {
                lastSize = QZ_DynamicCastTo<QZ_TString>(request[QZM_TServer::sP1]).Length();
                result = QZ_TAny(true);
            },
            false);
    }

    // The length of a frame made of the body's bytes.
    static std::string Frame(std::uint32_t length, std::string const& body = {}) {
        std::string frame(4, '\0');
        frame[0] = static_cast<char>(length >> 24);
        frame[1] = static_cast<char>(length >> 16);
        frame[2] = static_cast<char>(length >> 8);
        frame[3] = static_cast<char>(length);
        return frame + body;
    }
};

TEST_F(ServerCore, PortZeroTakesTheFirstFreePortOfTheRange) {
    PortHolder const taken(8105);
    ASSERT_TRUE(taken.Held());
    RecordingServer server;
    server.Impl().SetDebugLevel(5);
    server.Bind(0, false);
    EXPECT_EQ(server.Port(), 8106);
    EXPECT_TRUE(server.Saw("Bound to port 8106\n"));
}

TEST_F(ServerCore, AFullRangeRefusesWithTheServiceNameAndNeverTries9000) {
    std::vector<std::unique_ptr<PortHolder>> taken;
    for (unsigned p = 8105; p <= 8999; ++p) {
        taken.push_back(std::make_unique<PortHolder>(static_cast<unsigned short>(p)));
        ASSERT_TRUE(taken.back()->Held()) << p;
    }
    RecordingServer server;
    try {
        server.Bind(0, false);
        FAIL() << "bound although every port is taken";
    } catch (QZ_ECouldNotBindSocket const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), "No available port within range");
    }
    EXPECT_TRUE(server.Saw("Failed to launch: could not bind to socket"));
    // 9000 stays free for others.
    PortHolder const next(9000);
    EXPECT_TRUE(next.Held());
}

TEST_F(ServerCore, AGivenPortIsBoundOrItsErrorLeavesBind) {
    RecordingServer server;
    server.Bind(8400, true);
    EXPECT_EQ(server.Port(), 8400);

    PortHolder const taken(8401);
    RecordingServer other;
    EXPECT_THROW(other.Bind(8401, false), boost::system::system_error);
}

TEST_F(ServerCore, GreetingNamesTheLocatorServiceForAnUnnamedServer) {
    RecordingServer server;
    server.Bind(0, false);
    ServerThread const running(server);
    RawClient const client(server.Port());
    ASSERT_TRUE(client.Connected());

    QZ_TMemoryStream expected;
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    QZM_WriteGreeting(expected, buffer, packer, QZ_TString("QZMD"), 1, 0);
    std::string const bytes(reinterpret_cast<char const*>(expected.Data()), expected.Size());
    EXPECT_EQ(client.ReceiveFrame(), bytes);
}

// Each case sends its bytes after the greeting; a refused frame closes the connection without
// a reply and names the reason in the debug output.
TEST_F(ServerCore, FrameChecks) {
    RecordingServer server;
    std::uint32_t lastSize = 0;
    RegisterSize(server, lastSize);
    server.Bind(0, false);
    ServerThread const running(server);

    struct Case {
        char const* name;
        std::string bytes;
        char const* logged;  // nullptr: the frame is served
    };
    // {"P1": a list of 200000 illegal variants}: 600 KB that would make 200000 list nodes.
    std::string manyObjects(
        "\x45\x07\0\0\0\x01"
        "\x41\x07\0\0\0\x02\x0F\0\0\0\x04\0P\0"
        "1"
        "\x40\x05\x12\x47\x07\0\x03\x0D\x40",
        30);
    for (int i = 0; i < 200000; ++i) {
        manyObjects.append("\x40\x05\0", 3);
    }
    std::vector<Case> const cases = {
        {"zero length", Frame(0), "Invalid request size:0"},
        {"one byte above the limit", Frame(20971521),
         "Request size 20971521 exceeds maximum request size 20971520"},
        {"length cut short, then closed", std::string(3, '\x01'), nullptr},
        {"a small request that decodes into more objects than its size allows",
         Frame(static_cast<std::uint32_t>(manyObjects.size()), manyObjects),
         "Decoded request exceeds maximum request size 20971520: more than 163840 objects"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient const client(server.Port());
        ASSERT_FALSE(client.ReceiveFrame().empty());
        ASSERT_TRUE(client.Send(c.bytes));
        if (c.logged == nullptr) {
            ::shutdown(client.Fd(), SHUT_WR);
        }
        EXPECT_TRUE(client.ClosedByPeer());
        if (c.logged != nullptr) {
            EXPECT_TRUE(server.WaitFor(c.logged));
        }
    }

    // A body of exactly the limit is read and processed.
    // The body's size is measured, not assumed: the packed size of a text per character.
    auto const packedSize = [](std::size_t characters) {
        QZ_TDict request = Request("Size");
        request.Add(QZM_TServer::sP1, QZ_TAny(QZ_TString(std::string(characters, 'x').c_str())));
        QZ_TMemoryStream sizing;
        QZ_TDataStream sizer(sizing);
        sizer << request;
        return std::pair(request, static_cast<std::uint32_t>(sizing.Size()));
    };
    std::uint32_t const base = packedSize(0).second;
    std::uint32_t const perCharacter = packedSize(1).second - base;
    std::size_t const characters = (QZM_TServerImpl::kMaxRequestSize - base) / perCharacter;
    auto const [request, size] = packedSize(characters);
    ASSERT_EQ(size, QZM_TServerImpl::kMaxRequestSize);
    RawClient const client(server.Port());
    ASSERT_FALSE(client.ReceiveFrame().empty());
    client.SendRequest(request);
    std::string const reply = client.ReceiveFrame(20000);
    ASSERT_FALSE(reply.empty()) << ::testing::PrintToString(server.Lines());
    QZ_TAny value;
    EXPECT_TRUE(qzm_test::DecodeReplyFrame(reply, value));
    EXPECT_EQ(lastSize, characters);
}

TEST_F(ServerCore, ConnectionsAreCountedListedAndAnnouncedToTheOwner) {
    struct Hooked : RecordingServer {
        std::atomic<int> added{0};
        std::atomic<int> dropped{0};
        void ConnectionAdded(QZM_TSocket socket) override {
            EXPECT_EQ(socket.LocalHost(), 0x7f000001u);
            ++added;
        }
        void ConnectionDropped(QZM_TSocket) override { ++dropped; }
    } server;
    server.Bind(0, false);
    ServerThread const running(server);  // its probe is the first connection
    {
        RawClient const client(server.Port());
        ASSERT_FALSE(client.ReceiveFrame().empty());
        QZ_TDict identify = Request("SetClientIdentification");
        identify.Add(QZM_TServer::sP1, QZ_TAny(42));
        client.SendRequest(identify);
        QZ_TAny answer;
        ASSERT_TRUE(qzm_test::DecodeReplyFrame(client.ReceiveFrame(), answer));
        EXPECT_FALSE(static_cast<bool>(answer));
        QZ_TList const clients = server.GetClients(false);
        ASSERT_EQ(clients.Entries(), 1u);
        std::string const url = static_cast<char const*>(clients[0]);
        EXPECT_NE(url.find("127.0.0.1"), std::string::npos) << url;
        EXPECT_NE(url.find("unknown"), std::string::npos) << url;

        identify[QZM_TServer::sP1] = QZ_TAny(QZ_TString("prog-42"));
        client.SendRequest(identify);
        ASSERT_TRUE(qzm_test::DecodeReplyFrame(client.ReceiveFrame(), answer));
        EXPECT_TRUE(static_cast<bool>(answer));
        std::string const named = static_cast<char const*>(server.GetClients(false)[0]);
        EXPECT_NE(named.find("prog-42"), std::string::npos) << named;
        EXPECT_EQ(server.NrOfClients(), 1u);
    }
    // The client's end of stream is routine: no line at level 0.
    for (int i = 0; i < 200 && server.NrOfClients() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server.NrOfClients(), 0u);
    EXPECT_EQ(server.added.load(), 2);
    EXPECT_EQ(server.dropped.load(), 2);
    EXPECT_EQ(server.Impl().GetNumberOfAcceptedConnections(), 2u);
    EXPECT_FALSE(server.Saw("Closing connection to "));

    server.Impl().SetDebugLevel(1);
    {
        RawClient const client(server.Port());
        ASSERT_FALSE(client.ReceiveFrame().empty());
    }
    EXPECT_TRUE(server.WaitFor("Closing connection to "));
}

TEST_F(ServerCore, SocketViewWritesAndCloseConnectionsEndsEveryClient) {
    struct Hooked : RecordingServer {
        std::mutex mutex;
        std::vector<QZM_TSocket> sockets;
        std::size_t Count() {
            std::lock_guard const lock(mutex);
            return sockets.size();
        }
        void ConnectionAdded(QZM_TSocket socket) override {
            std::lock_guard const lock(mutex);
            sockets.push_back(socket);
        }
    } server;
    server.Bind(0, false);
    ServerThread const running(server);
    RawClient const client(server.Port());
    ASSERT_FALSE(client.ReceiveFrame().empty());
    QZM_TSocket socket;
    // The announcement may follow the greeting.
    for (int i = 0; i < 200 && server.Count() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard const lock(server.mutex);
        ASSERT_EQ(server.sockets.size(), 2u);
        socket = server.sockets.back();
        EXPECT_FALSE(socket == server.sockets.front());
    }
    EXPECT_EQ(socket.LocalPort(), server.Port());
    EXPECT_EQ(socket.RemoteHost(), 0x7f000001u);
    EXPECT_EQ(QZM_TSocket().RemotePort(), 0);

    std::string const text = "out of band";
    EXPECT_EQ(socket.AsyncWrite(text.data(), text.size()).get(), text.size());
    EXPECT_EQ(client.Receive(text.size()), text);
    EXPECT_EQ(socket.Write(text.data(), text.size()), text.size());
    EXPECT_EQ(client.Receive(text.size()), text);
    EXPECT_EQ(socket.Write(text.data(), 0), 0u);

    server.CloseConnections(true);
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_EQ(server.NrOfClients(), 0u);

    // Not accepting: a new client is never greeted.
    unsigned short const port = server.Port();
    server.UnBind();
    RawClient const late(port);
    EXPECT_TRUE(late.ReceiveFrame(300).empty());
}

struct Listener {
    std::string address;  // "a.b.c.d:port", or "[v6]:port" for an IPv6 socket
    unsigned long inode = 0;
};

// The listening sockets of this network. The test's network namespace is its own, so every one
// of them is the server's. Read with plain descriptors and sscanf: while descriptors run short,
// the sanitizers' checks of polymorphic objects (streams) cannot run.
std::vector<Listener> Listeners() {
    std::vector<Listener> found;
    for (char const* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::string text;
        int const fd = ::open(table, O_RDONLY);
        char chunk[4096];
        for (ssize_t n = 0; fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
        std::size_t start = text.find('\n');  // past the column names
        while (start != std::string::npos && start + 1 < text.size()) {
            std::size_t const end = text.find('\n', start + 1);
            std::string const line = text.substr(start + 1, end - start - 1);
            start = end;
            char local[64] = {};
            unsigned state = 0;
            unsigned long inode = 0;
            if (std::sscanf(line.c_str(), "%*s %63s %*s %x %*s %*s %*s %*u %*u %lu", local, &state,
                            &inode) != 3 ||
                state != 0x0A) {  // LISTEN
                continue;
            }
            char const* const colon = std::strchr(local, ':');
            unsigned const port = static_cast<unsigned>(std::strtoul(colon + 1, nullptr, 16));
            if (colon - local != 8) {
                found.push_back({"[v6]:" + std::to_string(port), inode});
                continue;
            }
            // The address is the 32-bit value in the machine's byte order.
            in_addr address{static_cast<in_addr_t>(std::strtoul(local, nullptr, 16))};
            char printed[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &address, printed, sizeof printed);
            found.push_back({std::string(printed) + ":" + std::to_string(port), inode});
        }
    }
    return found;
}

std::vector<std::string> ListeningSockets() {
    std::vector<std::string> addresses;
    for (Listener const& listener : Listeners()) {
        addresses.push_back(listener.address);
    }
    return addresses;
}

// This process's descriptor of the one listening socket; -1 when there is not exactly one.
int ListeningDescriptor() {
    std::vector<Listener> const listeners = Listeners();
    if (listeners.size() != 1) {
        return -1;
    }
    std::string const target = "socket:[" + std::to_string(listeners.front().inode) + "]";
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64] = {};
        std::string const path = "/proc/self/fd/" + std::to_string(fd);
        if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && target == link) {
            return fd;
        }
    }
    return -1;
}

// A bound server, running, whose "Ping" answers 7; own is the one address it listens on.
struct PingServer {
    PingServer() {
        server.RegisterHandler(
            QZ_TString("Ping"), [](QZ_TDict const&, QZ_TAny& result) { result = QZ_TAny(7); },
            false);
        server.Bind(0, false);
        port = server.Port();
        own = "127.0.0.1:" + std::to_string(port);
        thread = std::make_unique<ServerThread>(server);
    }

    RecordingServer server;
    unsigned short port = 0;
    std::string own;
    std::unique_ptr<ServerThread> thread;
};

// A server whose "Ping" answers 7 is greeting and answering on the port within a few seconds.
bool AnswersPing(unsigned short port) {
    for (int i = 0; i < 100; ++i) {
        RawClient const client(port);
        if (client.Connected() && !client.ReceiveFrame(2000).empty()) {
            client.SendRequest(Request("Ping"));
            QZ_TAny answer;
            std::string const reply = client.ReceiveFrame();
            if (!reply.empty() && qzm_test::DecodeReplyFrame(reply, answer)) {
                return static_cast<int>(answer) == 7;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Lowers the soft limit on descriptors for its lifetime.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &mSaved);
        rlimit lowered = mSaved;
        lowered.rlim_cur = soft;
        mSet = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &mSaved); }
    DescriptorLimit(DescriptorLimit const&) = delete;
    DescriptorLimit& operator=(DescriptorLimit const&) = delete;
    bool Set() const { return mSet; }

  private:
    rlimit mSaved{};
    bool mSet = false;
};

// Out of descriptors, the server waits and tries again on the listening socket it has: it never
// listens anywhere but its own loopback port, does not spin on the error, and serves again once
// descriptors are free.
TEST_F(ServerCore, OutOfDescriptorsTheServerKeepsItsPortAndServesAgain) {
    PingServer running;
    RecordingServer& server = running.server;
    unsigned short const port = running.port;
    std::string const& own = running.own;
    ASSERT_EQ(ListeningSockets(), std::vector<std::string>{own});

    // The clients' sockets are made first; connected once the limit is low, they are more
    // than the server has descriptors left for.
    constexpr int kClients = 64;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_GE(clients.back(), 0);
    }
    auto const closeClients = [&clients] {
        for (int const fd : clients) {
            ::close(fd);
        }
        clients.clear();
    };
    // While no descriptor is free, the sanitizers cannot check the type of a polymorphic object
    // afresh (the check needs a pipe): what the test and the server call meanwhile is called
    // once before.
    server.DBG_Type("before the shortage");
    ASSERT_TRUE(server.WaitFor("before the shortage"));
    EXPECT_EQ(qzm_test::Count(server, "before the shortage"), 1u);
    EXPECT_FALSE(
        boost::system::error_code(EMFILE, boost::system::system_category()).message().empty());
    {
        int const lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        DescriptorLimit const limit(static_cast<rlim_t>(lowestFree) + 8);
        ASSERT_TRUE(limit.Set());
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int const fd : clients) {
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        }
        ASSERT_TRUE(server.WaitFor("ERROR: Failed to accept new connection: Too many open files"))
            << ::testing::PrintToString(server.Lines());
        std::size_t const before = qzm_test::Count(server, "Failed to accept");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // A few tries a second, not one after the other.
        EXPECT_LT(qzm_test::Count(server, "Failed to accept") - before, 40u);

        closeClients();
        // The limit is still low, but descriptors are free again.
        EXPECT_TRUE(AnswersPing(port)) << ::testing::PrintToString(server.Lines());
        EXPECT_EQ(ListeningSockets(), std::vector<std::string>{own});
    }
    EXPECT_EQ(server.Port(), port);
}

// A listening socket that breaks is replaced by one on the same loopback port, although an
// accepted connection still holds the port, and the server serves on it again.
TEST_F(ServerCore, ABrokenListeningSocketIsRebuiltOnItsOwnPort) {
    PingServer running;
    RecordingServer& server = running.server;
    unsigned short const port = running.port;
    std::string const& own = running.own;
    RawClient const holding(port);
    ASSERT_FALSE(holding.ReceiveFrame().empty());

    int const listening = ListeningDescriptor();
    ASSERT_GE(listening, 0);
    // Shut down, the socket no longer listens: the accept waiting on it fails.
    ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
    ASSERT_TRUE(server.WaitFor("ERROR: Failed to accept new connection"));

    EXPECT_TRUE(AnswersPing(port)) << ::testing::PrintToString(server.Lines());
    EXPECT_EQ(ListeningSockets(), std::vector<std::string>{own});
    EXPECT_FALSE(server.Saw("Failed to listen again")) << ::testing::PrintToString(server.Lines());
}

// A connection's buffer grows with the bytes that arrive, not with the length its frame
// announces; a real request of many megabytes is read whole all the same.
// A small body is taken at once when it came with its length; one that trickles in after it
// (nothing, then part of it, then the rest) is read on as it arrives and served the same.
TEST_F(ServerCore, SmallBodiesServedWholeOrInPieces) {
    RecordingServer server;
    std::uint32_t lastSize = 0;
    RegisterSize(server, lastSize);
    server.Bind(0, false);
    ServerThread const running(server);
    QZ_TDict request = Request("Size");
    request.Add(QZM_TServer::sP1, QZ_TAny(QZ_TString("twelve chars")));
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    QZM_BeginFrame(buffer, packer);
    packer << request;
    QZM_EndFrame(buffer);
    std::string const frame(reinterpret_cast<char const*>(buffer.Data()), buffer.Size());
    std::size_t const half = 4 + (frame.size() - 4) / 2;
    std::vector<std::vector<std::string>> const deliveries = {
        {frame},
        {frame.substr(0, 4), frame.substr(4)},
        {frame.substr(0, half), frame.substr(half)},
        {frame.substr(0, 4), frame.substr(4, half - 4), frame.substr(half)},
    };
    RawClient const client(server.Port());
    ASSERT_FALSE(client.ReceiveFrame().empty());
    for (std::vector<std::string> const& pieces : deliveries) {
        SCOPED_TRACE(pieces.size());
        lastSize = 0;
        for (std::string const& piece : pieces) {
            ASSERT_TRUE(client.Send(piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string const reply = client.ReceiveFrame(5000);
        ASSERT_FALSE(reply.empty()) << ::testing::PrintToString(server.Lines());
        QZ_TAny value;
        EXPECT_TRUE(qzm_test::DecodeReplyFrame(reply, value));
        EXPECT_EQ(lastSize, 12u);
    }
}

// Frames a client sends ahead of the replies, in one write or split anywhere, are answered in
// order, whether the handler replies at once, later from a thread of its own, or on the pool of
// a thread-safe server; a frame larger than what one read takes in passes the same way before
// and after the small ones.
TEST_F(ServerCore, FramesSentAheadAreAnsweredInOrder) {
    RecordingServer server;
    RecordingServer threadSafe;
    threadSafe.SetThreadSafe(true);
    for (RecordingServer* const s : {&server, &threadSafe}) {
        for (bool const later : {false, true}) {
            s->RegisterHandler(
                QZ_TString(later ? "EchoLater" : "Echo"),
                [](QZ_TDict const& request, QZ_TAny& result) {
                    result = request[QZM_TServer::sP1];
                },
                later && s == &server);
        }
        s->Bind(0, false);
    }
    ServerThread const running(server);
    ServerThread const runningThreadSafe(threadSafe);

    auto const frameOf = [](char const* method, std::string const& text) {
        QZ_TDict request = Request(method);
        request.Add(QZM_TServer::sP1, QZ_TAny(QZ_TString(text.c_str())));
        QZ_TMemoryStream buffer;
        QZ_TDataStream packer(buffer);
        QZM_BeginFrame(buffer, packer);
        packer << request;
        QZM_EndFrame(buffer);
        return std::string(reinterpret_cast<char const*>(buffer.Data()), buffer.Size());
    };
    std::string const large(40000, 'L');
    std::vector<std::string> many;
    for (int i = 0; i < 1000; ++i) {
        many.push_back("n" + std::to_string(i));
    }

    struct Case {
        char const* name;
        std::vector<std::string> texts;  // one request each, answered in this order
        // Where the bytes of all the frames are cut into writes: so many bytes past the end of
        // the frame of that index; none for one write.
        std::vector<std::pair<std::size_t, std::size_t>> cuts;
    };
    std::vector<Case> const cases = {
        {"one frame whole", {"a"}, {}},
        {"two frames in one write", {"a", "b"}, {}},
        {"a frame and a half, then the rest", {"a", "bbbbbbbbbbbbbbbb"}, {{0, 20}}},
        {"a frame and two bytes of the next length", {"a", "b"}, {{0, 2}}},
        {"three frames, the last cut in its length then its body",
         {"a", "b", "c"},
         {{1, 3}, {1, 9}}},
        {"a large frame with a small one behind it", {large, "a"}, {}},
        {"a small frame with a large one behind it", {"a", large}, {}},
        {"a small frame and the start of a large one", {"a", large}, {{0, 1000}}},
        {"a thousand frames in one write", many, {}},
    };
    struct Mode {
        char const* name;
        RecordingServer const& server;
        char const* method;
    };
    std::vector<Mode> const modes = {
        {"answered at once", server, "Echo"},
        {"answered later", server, "EchoLater"},
        {"answered on the pool", threadSafe, "Echo"},
    };
    for (Mode const& mode : modes) {
        RawClient const client(mode.server.Port());
        ASSERT_FALSE(client.ReceiveFrame().empty());
        for (Case const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
            std::string bytes;
            std::vector<std::size_t> ends;
            for (std::string const& text : c.texts) {
                bytes += frameOf(mode.method, text);
                ends.push_back(bytes.size());
            }
            std::size_t from = 0;
            for (auto const& [frame, offset] : c.cuts) {
                std::size_t const at = ends[frame] + offset;
                ASSERT_TRUE(client.Send(bytes.substr(from, at - from)));
                from = at;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(client.Send(bytes.substr(from)));
            for (std::string const& text : c.texts) {
                std::string const reply = client.ReceiveFrame(5000);
                ASSERT_FALSE(reply.empty()) << ::testing::PrintToString(mode.server.Lines());
                QZ_TAny value;
                ASSERT_TRUE(qzm_test::DecodeReplyFrame(reply, value));
                ASSERT_EQ(std::string(QZ_DynamicCastTo<QZ_TString>(value).c_str()), text);
            }
        }
    }
}

TEST_F(ServerCore, AnnouncedLengthsTakeNoMemoryBeforeTheirBytesArrive) {
    RecordingServer server;
    std::uint32_t lastSize = 0;
    RegisterSize(server, lastSize);
    server.Bind(0, false);
    ServerThread const running(server);
    auto const bufferCapacity = [&server] {
        std::promise<std::uint64_t> capacity;
        boost::asio::post(server.Impl().Context(),
                          [&] { capacity.set_value(server.Impl().BufferCapacity()); });
        return capacity.get_future().get();
    };

    constexpr std::size_t kAnnouncing = 40;
    std::vector<std::unique_ptr<RawClient>> announcing;
    for (std::size_t i = 0; i < kAnnouncing; ++i) {
        auto& client = announcing.emplace_back(std::make_unique<RawClient>(server.Port()));
        ASSERT_FALSE(client->ReceiveFrame().empty());
        ASSERT_TRUE(client->Send(Frame(QZM_TServerImpl::kMaxRequestSize, "abc")));
    }
    {
        // Sent after all the announcements and answered, so these have been read.
        constexpr std::size_t kCharacters = 6 * 1024 * 1024;
        QZ_TDict request = Request("Size");
        request.Add(QZM_TServer::sP1, QZ_TAny(QZ_TString(std::string(kCharacters, 'x').c_str())));
        RawClient const client(server.Port());
        ASSERT_FALSE(client.ReceiveFrame().empty());
        client.SendRequest(request);
        QZ_TAny answer;
        std::string const reply = client.ReceiveFrame(20000);
        ASSERT_FALSE(reply.empty());
        EXPECT_TRUE(qzm_test::DecodeReplyFrame(reply, answer));
        EXPECT_EQ(lastSize, kCharacters);
    }
    ASSERT_TRUE(qzm_test::WaitFor([&] { return server.NrOfClients() == kAnnouncing; }));
    std::uint64_t const held = bufferCapacity();
    EXPECT_LT(held, kAnnouncing * 256 * 1024) << held;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the namespace is the process's own from here on.
    gPrivateNetwork = qzm_test::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
