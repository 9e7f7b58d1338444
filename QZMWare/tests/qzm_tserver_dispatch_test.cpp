// Request processing seen through the real client: dispatch, failures with their exact class,
// built-in methods, compressed replies, handlers on other threads, and many clients at once.
// Every case runs on the I/O thread and on the worker pool of a thread-safe server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qz_tlist.h"
#include "qzm_exceptions.h"
#include "qzm_server_test_support.h"
#include "qzm_tclient.h"
#include "Private/Source/qzm_tserverimpl.h"

namespace {

using qzm_test::RawClient;
using qzm_test::RecordingServer;
using qzm_test::Request;
using qzm_test::ServerThread;

bool gPrivateNetwork = false;

// A connection stops counting as deferred when its reply's write completes, which may be just
// after the client has read the reply.
template <class Pred>
bool Eventually(Pred pred) {
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

enum class Mode { IoThread, Pool };

class Dispatch : public ::testing::TestWithParam<Mode> {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }

    void SetUp() override {
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for the ports 8105..8999";
        }
        server.SetThreadSafe(GetParam() == Mode::Pool);
        server.RegisterHandler(
            QZ_TString("Add"),
            [](QZ_TDict const& request, QZ_TAny& result) {
                result = QZ_TAny(static_cast<int>(request[QZM_TServer::sP1]) +
                                 static_cast<int>(request[QZM_TServer::sP2]));
            },
            false);
        server.RegisterHandler(
            QZ_TString("Echo"),
            [](QZ_TDict const& request, QZ_TAny& result) { result = request[QZM_TServer::sP1]; },
            false);
        server.RegisterHandler(
            QZ_TString("Thread"),
            [this](QZ_TDict const&, QZ_TAny& result) {
                handlerThread = std::this_thread::get_id();
                result = QZ_TAny(true);
            },
            false);
        server.RegisterHandler(
            QZ_TString("IllegalArgument"),
            [](QZ_TDict const&, QZ_TAny&) {
                constexpr char const* kThisFile = "QZMWare/tests/qzm_tserver_dispatch_test";
                QZ_THROW_MSG(QZM_EIllegalArgument, "bad P1");
            },
            false);
        server.RegisterHandler(
            QZ_TString("Unpackable"),
            [this](QZ_TDict const&, QZ_TAny& result) {
                result = QZ_TAny(static_cast<void*>(this));
            },
            false);
        server.RegisterHandler(
            QZ_TString("DiskFull"),
            [](QZ_TDict const&, QZ_TAny&) { throw std::runtime_error("disk full"); }, false);
        server.RegisterHandler(
            QZ_TString("DiskFullInThread"),
            [](QZ_TDict const&, QZ_TAny&) { throw std::runtime_error("disk full"); }, true);
        server.RegisterHandler(
            QZ_TString("InThread"),
            [this](QZ_TDict const& request, QZ_TAny& result) {
                handlerThread = std::this_thread::get_id();
                result = request[QZM_TServer::sP1];
            },
            true);
        server.RegisterHandler(
            QZ_TString("Delegated"),
            [this](QZ_TDict const& request, QZ_TAny&) {
                server.Impl().HandleInThread(request, [](QZ_TDict const& r, QZ_TAny& result) {
                    result = QZ_TAny(2 * static_cast<int>(r[QZM_TServer::sP1]));
                });
            },
            false);
        server.Bind(0, false);
        running = std::make_unique<ServerThread>(server);
        client.SetRPCAttempts(1);
        client.Connect(QZ_TString("127.0.0.1"), server.Port());
    }

    void TearDown() override {
        client.Close();
        running.reset();
    }

    // Connections are announced on the I/O thread; the client's own announcement is done
    // before its first call is served.
    struct Server : RecordingServer {
        std::atomic<std::thread::id> io;
        void ConnectionAdded(QZM_TSocket) override { io = std::this_thread::get_id(); }
    } server;
    std::unique_ptr<ServerThread> running;
    QZM_TClient client;
    std::atomic<std::thread::id> handlerThread;
};

TEST_P(Dispatch, RegisteredMethodsAnswerOnTheThreadOfTheMode) {
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("Add"), QZ_TAny(2), QZ_TAny(40))), 42);
    client.RPC(QZ_TString("Thread"));
    if (GetParam() == Mode::Pool) {
        EXPECT_NE(handlerThread.load(), server.io.load());
    } else {
        EXPECT_EQ(handlerThread.load(), server.io.load());
    }
}

TEST_P(Dispatch, FailuresReachTheClientWithTheirClassAndTheConnectionGoesOn) {
    try {
        client.RPC(QZ_TString("NoSuchMethod"));
        FAIL() << "an unknown method was answered";
    } catch (QZM_ENoSuchServerMethod const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), "NoSuchMethod");
    }
    EXPECT_THROW(client.RPC(QZ_TString("IllegalArgument")), QZM_EIllegalArgument);
    try {
        client.RPC(QZ_TString("DiskFull"));
        FAIL() << "a failing handler was answered as a success";
    } catch (QZ_EException const& e) {
        EXPECT_STREQ(e.ClassObject()->Name(), "QZ_EException");
        EXPECT_STREQ(e.QZ_Message().c_str(), "Failed to handle request");
        EXPECT_STREQ(static_cast<char const*>(e.QZ_Data()), "disk full");
    }
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("Add"), QZ_TAny(1), QZ_TAny(1))), 2);
}

TEST_P(Dispatch, BuiltInMethods) {
    EXPECT_STREQ(static_cast<char const*>(client.RPC(QZ_TString("GetServerVersion"))), "26.0");
    EXPECT_STREQ(static_cast<char const*>(client.RPC(QZ_TString("GetVersionLabel"))), "26.03");
    EXPECT_STREQ(static_cast<char const*>(client.RPC(QZ_TString("GetBuildNumber"))), "145");
    EXPECT_EQ(static_cast<unsigned>(client.RPC(QZ_TString("GetNumberConnections"))), 1u);
    // The start-up probe came first.
    EXPECT_EQ(static_cast<unsigned>(client.RPC(QZ_TString("GetNumberAcceptedConnections"))), 2u);

    QZ_TAny const info = client.RPC(QZ_TString("GetQZMDebugInfo"));
    auto const& dict = QZ_DynamicCastTo<QZ_TDict>(info);
    EXPECT_TRUE(static_cast<bool>(dict["UseThreadPool"]));
    EXPECT_EQ(dict["MinThreads"].Type(), QZ_TAny::kUInt32);
    EXPECT_EQ(dict["ActiveThreads"].Type(), QZ_TAny::kInt32);
    EXPECT_EQ(static_cast<int>(dict["IdleTimeoutMinutes"]), 15);

    QZ_TAny const clients = client.RPC(QZ_TString("GetClients"));
    ASSERT_EQ(QZ_DynamicCastTo<QZ_TList>(clients).Entries(), 1u);

    EXPECT_TRUE(static_cast<bool>(client.RPC(QZ_TString("SetDebugLevel"), QZ_TAny(3))));
    EXPECT_EQ(server.GetDebugLevel(), 3);
    EXPECT_TRUE(server.Saw("Changed debug level to 3"));

    // Handlers are registered before the server runs.
    RecordingServer replaced;
    replaced.RegisterHandler(
        QZ_TString("GetBuildNumber"),
        [](QZ_TDict const&, QZ_TAny& result) { result = QZ_TAny(QZ_TString("999")); }, false);
    replaced.Bind(0, false);
    ServerThread const alsoRunning(replaced);
    QZM_TClient other(QZ_TString("127.0.0.1"), replaced.Port());
    EXPECT_STREQ(static_cast<char const*>(other.RPC(QZ_TString("GetBuildNumber"))), "999");
}

TEST_P(Dispatch, TheProcessorAnswersMethodsWithoutAnEntry) {
    RecordingServer fallback;
    fallback.SetThreadSafe(GetParam() == Mode::Pool);
    fallback.Impl().SetProcessor(
        [](QZ_TDict const& request, QZ_TAny& result) { result = request["M"]; });
    fallback.Bind(0, false);
    ServerThread const alsoRunning(fallback);
    QZM_TClient other(QZ_TString("127.0.0.1"), fallback.Port());
    EXPECT_STREQ(static_cast<char const*>(other.RPC(QZ_TString("anything"))), "anything");
    EXPECT_STREQ(static_cast<char const*>(other.RPC(QZ_TString("GetVersionLabel"))), "26.03");
}

// The first byte of a reply body tells the plain form (a packed boolean) from the flagged one.
TEST_P(Dispatch, PzippedCompressesSuccessesOnlyAndMustBeABoolean) {
    RawClient const raw(server.Port());
    ASSERT_FALSE(raw.ReceiveFrame().empty());
    QZ_TMemoryStream plainProbe;
    QZ_TDataStream probePacker(plainProbe);
    probePacker << true;
    unsigned char const plainTag = plainProbe.Data()[0];

    struct Case {
        char const* method;
        bool zipped;
        bool success;
    };
    for (Case const c : {Case{"Echo", true, true}, Case{"DiskFull", false, false}}) {
        SCOPED_TRACE(c.method);
        QZ_TDict request = Request(c.method);
        request.Add(QZM_TServer::sP1, QZ_TAny(QZ_TString(std::string(1000, 'z').c_str())));
        request.Add("PZIPPED", QZ_TAny(true));
        raw.SendRequest(request);
        std::string const frame = raw.ReceiveFrame();
        ASSERT_GT(frame.size(), 4u);
        EXPECT_EQ(static_cast<unsigned char>(frame[4]) != plainTag, c.zipped);
        QZ_TAny value;
        EXPECT_EQ(qzm_test::DecodeReplyFrame(frame, value), c.success);
        if (c.success) {
            EXPECT_EQ(QZ_DynamicCastTo<QZ_TString>(value).Length(), 1000u);
        }
    }
    QZ_TDict notABoolean = Request("Echo");
    notABoolean.Add("PZIPPED", QZ_TAny(1));
    raw.SendRequest(notABoolean);
    EXPECT_TRUE(raw.ClosedByPeer());
}

// A request that cannot be read, or whose result cannot travel, drops its connection on either
// path; it never leaves the client waiting, and other clients go on.
TEST_P(Dispatch, AnUnreadableRequestOrUnpackableResultDropsOnlyItsConnection) {
    QZ_TDict const unpackable = Request("Unpackable");
    for (bool const undecodable : {true, false}) {
        SCOPED_TRACE(undecodable ? "undecodable body" : "unpackable result");
        RawClient const raw(server.Port());
        ASSERT_FALSE(raw.ReceiveFrame().empty());
        if (undecodable) {
            ASSERT_TRUE(raw.Send(std::string("\0\0\0\3\xff\xff\xff", 7)));
        } else {
            raw.SendRequest(unpackable);
        }
        EXPECT_TRUE(raw.ClosedByPeer());
    }
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("Add"), QZ_TAny(1), QZ_TAny(2))), 3);
    // On the pool the last request counts as deferred until its reply's write has completed.
    EXPECT_TRUE(Eventually([&] { return server.Impl().DefaultAllowExit(); }));
}

TEST_P(Dispatch, HandlersInAThreadAnswerLaterOrAreRefusedOnAThreadSafeServer) {
    if (GetParam() == Mode::Pool) {
        // On the pool every handler runs on a worker already and answers when it returns.
        EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("InThread"), QZ_TAny(5))), 5);
        QZ_TDict request = Request("x");
        EXPECT_THROW(server.Impl().HandleInThread(request, {}), QZ_EException);
        return;
    }
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("InThread"), QZ_TAny(5))), 5);
    EXPECT_NE(handlerThread.load(), server.io.load());
    // A standard exception in a thread is answered as on the I/O thread, not left unanswered.
    try {
        client.RPC(3000, QZ_TString("DiskFullInThread"));
        FAIL() << "a failing threaded handler was answered as a success";
    } catch (QZ_EException const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), "Failed to handle request");
    }
    EXPECT_TRUE(Eventually([&] { return server.Impl().NrOfAsyncRequests() == 0u; }));
    // A handler may move its own request to another thread.
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("Delegated"), QZ_TAny(21))), 42);
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("Add"), QZ_TAny(1), QZ_TAny(2))), 3);
}

// A reply is written at once as far as the socket takes it; the rest of one larger than the
// socket's buffer follows through the I/O loop, and only then is the next request read.
TEST_P(Dispatch, AReplyLargerThanTheSocketTakesAtOnceArrivesWholeAndTheConnectionGoesOn) {
    std::string const text(6 << 20, 'x');
    for (int round = 0; round < 2; ++round) {
        QZ_TAny const back = client.RPC(QZ_TString("Echo"), QZ_TAny(QZ_TString(text.c_str())));
        EXPECT_EQ(QZ_DynamicCastTo<QZ_TString>(back).Length(), text.size());
        EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("Add"), QZ_TAny(2), QZ_TAny(3))), 5);
    }
}

TEST_P(Dispatch, ManyClientsEachGetTheirOwnReplies) {
    constexpr int kClients = 64;
    constexpr int kCalls = 1000;
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            try {
                QZM_TClient own(QZ_TString("127.0.0.1"), server.Port());
                own.SetRPCAttempts(1);
                for (int i = 0; i < kCalls; ++i) {
                    int const tag = c * kCalls + i;
                    if (static_cast<int>(own.RPC(QZ_TString("Echo"), QZ_TAny(tag))) != tag) {
                        ++mismatches;
                    }
                }
            } catch (...) {
                ++failures;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

// A pool worker names one connection while another lists them all, and the owner lists them
// from a thread of its own: each listing shows every name whole.
TEST_P(Dispatch, ClientsAreListedWhileAnotherRenamesItself) {
    auto const nameIn = [](QZ_TList const& clients, std::uint32_t i) {
        std::string const url = static_cast<char const*>(clients[i]);
        return url.substr(url.rfind('/') + 1);
    };
    // A connection is "unknown" until its client names itself, which every client of this
    // process does the same way when it connects.
    std::set<std::string> known{"unknown", nameIn(server.GetClients(false), 0)};
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        names.push_back(i % 2 == 0 ? "n" + std::to_string(i)
                                   : "a-client-name-longer-than-the-last-" + std::to_string(i));
        known.insert(names.back());
    }
    std::atomic<bool> done{false};
    std::thread renaming([&] {
        QZM_TClient named(QZ_TString("127.0.0.1"), server.Port());
        for (std::string const& name : names) {
            named.RPC(QZ_TString("SetClientIdentification"), QZ_TAny(QZ_TString(name.c_str())));
        }
        done = true;
    });
    std::set<std::string> strangers;
    auto const look = [&](QZ_TList const& clients) {
        for (std::uint32_t i = 0; i < clients.Entries(); ++i) {
            if (!known.contains(nameIn(clients, i))) {
                strangers.insert(nameIn(clients, i));
            }
        }
    };
    while (!done) {
        look(QZ_DynamicCastTo<QZ_TList>(client.RPC(QZ_TString("GetClients"))));
        look(server.GetClients(false));
    }
    renaming.join();
    EXPECT_TRUE(strangers.empty()) << *strangers.begin();
}

INSTANTIATE_TEST_SUITE_P(Modes, Dispatch, ::testing::Values(Mode::IoThread, Mode::Pool),
                         [](auto const& info) {
                             return info.param == Mode::Pool ? "Pool" : "IoThread";
                         });

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the namespace is the process's own from here on.
    gPrivateNetwork = qzm_test::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
