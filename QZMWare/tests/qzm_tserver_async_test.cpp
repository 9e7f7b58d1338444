// Deferred replies: the connection handle every request carries, and replies sent later, from
// any thread, exactly once, or dropped cleanly when the connection has gone. The port search
// needs a network namespace of the test's own: main() enters one first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_tmemorystream.h"
#include "qz_tsocket.h"
#include "qz_tstring.h"
#include "qz_turl.h"
#include "qzm_exceptions.h"
#include "qzm_init.h"
#include "qzm_tserver_support.h"
#include "qzm_tclient.h"
#include "qzm_tserver.h"
#include "Private/Source/qzm_tserverimpl.h"

using namespace std::chrono_literals;
using qzm_test::EventLoopThread;
using qzm_test::RecordingServer;
using qzm_test::WaitFor;

namespace {

// --- the handle --------------------------------------------------------------------------------

class ConnectionHandle : public qzm_test::ModuleTest {
  protected:
    std::shared_ptr<QZM_TConnection> NewConnection() {
        return std::make_shared<QZM_TConnection>(mServer.Impl().SharedContext());
    }

    QZM_TServer mServer;
};

TEST_F(ConnectionHandle, RegisteredClassMakesAnEmptyPackable) {
    // The entry is made when it is first asked for, and is then found by name.
    QZ_TClass const* const cls = PackableConnectionHandle::QZ_ClassObject();
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(QZ_TClass::FindClass("PackableConnectionHandle"), cls);
    EXPECT_STREQ(cls->Superclass()->Name(), "QZ_TObject");
    std::unique_ptr<QZ_TObject> const made(cls->CreateInstance());
    auto const* handle = QZ_CastTo<PackableConnectionHandle>(made.get());
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(QZ_CastTo<QZ_IPackable>(made.get()), nullptr);
    EXPECT_EQ(handle->GetConnection(), nullptr);
}

TEST_F(ConnectionHandle, CopiesShareTheConnectionAndMovesTakeItOver) {
    auto const connection = NewConnection();
    PackableConnectionHandle const handle(connection);
    std::unique_ptr<QZ_IPackable> const clone(handle.QZ_Clone());
    EXPECT_TRUE(handle.QZ_IsIdent(*clone));
    EXPECT_TRUE(clone->QZ_IsIdent(handle));

    PackableConnectionHandle other(NewConnection());
    EXPECT_FALSE(handle.QZ_IsIdent(other));
    EXPECT_TRUE(PackableConnectionHandle().QZ_IsIdent(PackableConnectionHandle()));
    EXPECT_FALSE(handle.QZ_IsIdent(QZ_TString("x")));

    PackableConnectionHandle source(connection);
    std::unique_ptr<QZ_IPackable> const moved(source.QZ_Move());
    EXPECT_EQ(source.GetConnection(), nullptr);
    EXPECT_EQ(QZ_CastTo<PackableConnectionHandle>(moved.get())->GetConnection(), connection);
    // A copy of the request holds its own handle to the same connection.
    QZ_TDict request;
    request.Add(QZM_TServerImpl::sQZM_ASYNC, QZ_TAny(handle));
    QZ_TDict const copy(request);
    EXPECT_TRUE(copy[QZM_TServerImpl::sQZM_ASYNC] == request[QZM_TServerImpl::sQZM_ASYNC]);
    EXPECT_EQ(connection.use_count(), 6);  // connection, handle, clone, moved, request, copy
}

TEST_F(ConnectionHandle, RequestHoldingOneCanBePrintedButNotPackedOrUnpacked) {
    QZ_TDict request;
    request.Add("M", QZ_TAny(QZ_TString("Call")));
    request.Add(QZM_TServerImpl::sQZM_ASYNC, QZ_TAny(PackableConnectionHandle(NewConnection())));
    std::ostringstream printed;
    request.PrintOn(printed);
    EXPECT_NE(printed.str().find("Call"), std::string::npos);

    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    try {
        packer << request;
        ADD_FAILURE() << "packed";
    } catch (QZ_EException const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), "PackableSharedPointer cannot be packed");
    }
    PackableConnectionHandle handle;
    try {
        handle.QZ_Unpack(packer);
        ADD_FAILURE() << "unpacked";
    } catch (QZ_EException const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), "PackableSharedPointer cannot be unpacked");
    }
}

TEST_F(ConnectionHandle, RequestWithoutAUsableHandleCannotBeDeferred) {
    QZ_TDict missing;
    EXPECT_THROW(mServer.HandleAsync(missing), QZ_EIllegalCast);
    QZ_TDict wrongClass;
    wrongClass.Add(QZM_TServerImpl::sQZM_ASYNC, QZ_TAny(QZ_TString("no handle")));
    EXPECT_THROW(mServer.HandleAsync(wrongClass), QZ_EIllegalCast);
    QZ_TDict empty;
    empty.Add(QZM_TServerImpl::sQZM_ASYNC, QZ_TAny(PackableConnectionHandle()));
    EXPECT_THROW(mServer.HandleAsync(empty), QZM_EAsyncHandlingNotPossible);
    EXPECT_THROW(mServer.ReplyAsync(empty, QZ_TAny(1)), QZM_EAsyncHandlingNotPossible);
    EXPECT_EQ(mServer.SocketOf(empty), QZM_TSocket());
}

// --- deferred replies over a connection ---------------------------------------------------------

// A running server whose "Defer" handler defers its reply and keeps the request for the test.
class DeferredReplies : public qzm_test::NetworkTest {
  protected:
    void SetUp() override {
        NetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        mServer = std::make_unique<RecordingServer>();
        mServer->Bind(0, false);
        mServer->SetTimeOut(0);
        mServer->SetDebugLevel(5);
        mServer->RegisterHandler(
            QZ_TString("Defer"),
            [this](QZ_TDict const& request, QZ_TAny&) {
                mServer->HandleAsync(request);
                std::lock_guard const lock(mMutex);
                mHeld = std::make_unique<QZ_TDict>(request);
                mHeldChanged.notify_all();
            },
            false);
        mLoop = std::make_unique<EventLoopThread>(*mServer);
        mClient = std::make_unique<QZM_TClient>(QZ_TString("127.0.0.1"), mServer->Port());
        mClient->SetRPCAttempts(1);
    }

    void TearDown() override {
        mClient.reset();
        mLoop.reset();
        mHeld.reset();
        mServer.reset();
    }

    // Starts the call on a thread of its own and waits until the handler has deferred it.
    std::future<QZ_TAny> CallDeferred(QZ_TDict const& request) {
        auto answer = std::async(std::launch::async, [this, request] {
            QZ_TAny result;
            mClient->RPC(request, result);
            return result;
        });
        std::unique_lock lock(mMutex);
        EXPECT_TRUE(mHeldChanged.wait_for(lock, 10s, [this] { return mHeld != nullptr; }));
        return answer;
    }
    std::future<QZ_TAny> CallDeferred() {
        QZ_TDict request;
        request.Add("M", QZ_TAny(QZ_TString("Defer")));
        return CallDeferred(request);
    }
    QZ_TDict TakeHeld() {
        std::lock_guard const lock(mMutex);
        QZ_TDict held(*mHeld);
        mHeld.reset();
        return held;
    }

    std::unique_ptr<RecordingServer> mServer;
    std::unique_ptr<EventLoopThread> mLoop;
    std::unique_ptr<QZM_TClient> mClient;
    std::mutex mMutex;
    std::condition_variable mHeldChanged;
    std::unique_ptr<QZ_TDict> mHeld;
};

TEST_F(DeferredReplies, ReplyFromAnotherThreadArrivesAndTheConnectionGoesOn) {
    auto answer = CallDeferred();
    EXPECT_EQ(mServer->NrOfAsyncRequests(), 1u);
    QZ_TDict const held = TakeHeld();
    std::thread([&] { mServer->ReplyAsync(held, QZ_TAny(7)); }).join();
    EXPECT_EQ(static_cast<int>(answer.get()), 7);
    EXPECT_TRUE(WaitFor([&] { return mServer->NrOfAsyncRequests() == 0; }));
    EXPECT_STREQ(static_cast<char const*>(mClient->RPC(QZ_TString("GetBuildNumber"))), "145");
}

TEST_F(DeferredReplies, SecondReplyToTheSameRequestIsRefused) {
    auto answer = CallDeferred();
    QZ_TDict const held = TakeHeld();
    QZ_TDict const otherCopy(held);
    mServer->ReplyAsync(held, QZ_TAny(1));
    // Refused at once, before the first reply's write has completed, and afterwards.
    EXPECT_THROW(mServer->ReplyAsync(otherCopy, QZ_TAny(2)), QZM_ENotAnAsyncRequest);
    EXPECT_EQ(static_cast<int>(answer.get()), 1);
    EXPECT_THROW(mServer->ThrowAsync(held, QZM_EIllegalArgument(QZ_TString("late"))),
                 QZM_ENotAnAsyncRequest);
    // The refused replies wrote nothing: the next call gets its own answer.
    EXPECT_STREQ(static_cast<char const*>(mClient->RPC(QZ_TString("GetServerVersion"))), "26.0");
}

TEST_F(DeferredReplies, ReplyToARequestThatWasNotDeferredIsRefused) {
    mServer->RegisterHandler(
        QZ_TString("Eager"),
        [this](QZ_TDict const& request, QZ_TAny& result) {
            mServer->ReplyAsync(request, QZ_TAny(5));
            result = QZ_TAny(6);
        },
        false);
    EXPECT_THROW(mClient->RPC(QZ_TString("Eager")), QZM_ENotAnAsyncRequest);
    EXPECT_STREQ(static_cast<char const*>(mClient->RPC(QZ_TString("GetBuildNumber"))), "145");
}

// A request answered on the spot has had its reply: a copy kept of it cannot answer the
// connection's next request, deferred or not.
TEST_F(DeferredReplies, KeptCopyOfAnAnsweredRequestCannotAnswerALaterOne) {
    std::unique_ptr<QZ_TDict> kept;
    mServer->RegisterHandler(
        QZ_TString("Keep"),
        [&kept](QZ_TDict const& request, QZ_TAny& result) {
            kept = std::make_unique<QZ_TDict>(request);
            result = QZ_TAny(1);
        },
        false);
    mServer->RegisterHandler(
        QZ_TString("KeepAndFail"),
        [&kept](QZ_TDict const& request, QZ_TAny&) {
            kept = std::make_unique<QZ_TDict>(request);
            throw QZM_EIllegalArgument(QZ_TString("refused"));
        },
        false);
    struct Case {
        char const* method;
        bool answered;  // with a value, or else with a failure
    };
    for (Case const c : {Case{"Keep", true}, Case{"KeepAndFail", false}}) {
        SCOPED_TRACE(c.method);
        if (c.answered) {
            EXPECT_EQ(static_cast<int>(mClient->RPC(QZ_TString(c.method))), 1);
        } else {
            EXPECT_THROW(mClient->RPC(QZ_TString(c.method)), QZM_EIllegalArgument);
        }
        ASSERT_NE(kept, nullptr);
        auto answer = CallDeferred();
        EXPECT_THROW(mServer->ReplyAsync(*kept, QZ_TAny(2)), QZM_ENotAnAsyncRequest);
        EXPECT_THROW(mServer->ThrowAsync(*kept, QZM_EIllegalArgument(QZ_TString("stale"))),
                     QZM_ENotAnAsyncRequest);
        EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
        mServer->ReplyAsync(TakeHeld(), QZ_TAny(3));
        EXPECT_EQ(static_cast<int>(answer.get()), 3);
        kept.reset();
    }
}

TEST_F(DeferredReplies, DeferredFailureKeepsItsClass) {
    auto answer = CallDeferred();
    mServer->ThrowAsync(TakeHeld(), QZM_EIllegalArgument(QZ_TString("bad value")));
    try {
        answer.get();
        ADD_FAILURE() << "no failure";
    } catch (QZM_EIllegalArgument const& e) {
        EXPECT_STREQ(e.QZ_Message().c_str(), "bad value");
    }
}

TEST_F(DeferredReplies, OnlyASuccessfulReplyToAZippedRequestIsCompressed) {
    struct Case {
        bool success;
        bool compressed;
    };
    for (Case const c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.success);
        QZ_TDict request;
        request.Add("M", QZ_TAny(QZ_TString("Defer")));
        request.Add("PZIPPED", QZ_TAny(true));
        auto answer = CallDeferred(request);
        std::size_t const before = qzm_test::Count(*mServer, "Compress time:");
        if (c.success) {
            mServer->ReplyAsync(TakeHeld(), QZ_TAny(QZ_TString(std::string(4000, 'z').c_str())));
            EXPECT_EQ(QZ_TString(static_cast<char const*>(answer.get())).Length(), 4000u);
        } else {
            mServer->ThrowAsync(TakeHeld(), QZM_EIllegalArgument(QZ_TString("no")));
            EXPECT_THROW(answer.get(), QZM_EIllegalArgument);
        }
        EXPECT_EQ(qzm_test::Count(*mServer, "Compress time:") - before, c.compressed ? 1u : 0u);
    }
}

TEST_F(DeferredReplies, NonBooleanZipFlagSendsNothingAndLeavesTheReplyOpen) {
    QZ_TDict request;
    request.Add("M", QZ_TAny(QZ_TString("Defer")));
    request.Add("PZIPPED", QZ_TAny(1));
    auto answer = CallDeferred(request);
    QZ_TDict held = TakeHeld();
    EXPECT_THROW(mServer->ReplyAsync(held, QZ_TAny(1)), QZ_EIllegalCastFromAny);
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
    held.Remove("PZIPPED");
    mServer->ReplyAsync(held, QZ_TAny(3));
    EXPECT_EQ(static_cast<int>(answer.get()), 3);
}

TEST_F(DeferredReplies, ReplyAfterTheClientLeftIsDroppedCleanly) {
    // No resend: it would be deferred again on a second connection.
    mClient->SetRPCAttempts(0);
    mClient->SetDefaultTimeOut(300);
    auto answer = CallDeferred();
    EXPECT_ANY_THROW(answer.get());
    mClient.reset();
    QZ_TDict const held = TakeHeld();
    EXPECT_NO_THROW(mServer->ReplyAsync(held, QZ_TAny(7)));
    // The server notices the closed connection and goes on serving others.
    EXPECT_TRUE(WaitFor([&] { return mServer->NrOfClients() == 0; }));
    QZM_TClient next(QZ_TString("127.0.0.1"), mServer->Port());
    EXPECT_STREQ(static_cast<char const*>(next.RPC(QZ_TString("GetBuildNumber"))), "145");
}

TEST_F(DeferredReplies, ReplyAfterShutdownIsWrittenAtOnce) {
    auto answer = CallDeferred();
    mServer->Shutdown();
    ASSERT_TRUE(mLoop->WaitDone(5s));
    mServer->ReplyAsync(TakeHeld(), QZ_TAny(9));
    EXPECT_EQ(static_cast<int>(answer.get()), 9);
}

TEST_F(DeferredReplies, HandlerFindsItsConnectionsSocketAndURL) {
    struct Seen {
        unsigned short socketPort;
        std::string protocol, host, path;
        unsigned int urlPort;
    };
    std::promise<Seen> seen;
    mServer->RegisterHandler(
        QZ_TString("Who"),
        [&](QZ_TDict const& request, QZ_TAny& result) {
            QZ_TURL const url = mServer->ConnectionURLOf(request);
            seen.set_value({mServer->SocketOf(request).RemotePort(), url.Protocol().c_str(),
                            url.Host().c_str(), url.Path().c_str(), url.Port()});
            result = QZ_TAny(true);
        },
        false);
    mClient->RPC(QZ_TString("Who"));
    Seen const s = seen.get_future().get();
    EXPECT_EQ(s.socketPort, mClient->Socket().Port());
    EXPECT_EQ(s.urlPort, s.socketPort);
    EXPECT_EQ(s.protocol, "tcp");
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_NE(s.path.find(QZM_TClient::ClientIdentification().c_str()), std::string::npos)
        << s.path;
}

// --- kept requests and the end of the server -----------------------------------------------

using KeptRequests = qzm_test::NetworkTest;

// Copies of requests, answered or deferred, hold their connections, which may so outlive the
// server: every order of teardown ends cleanly, and each client sees its connection end once
// both the server and the copies are gone.
TEST_F(KeptRequests, OutliveTheServerInEveryTeardownOrder) {
    enum class Order { kCopiesFirst, kServerFirst, kServerFirstLastCopyFirst, kOnAnotherThread };
    struct Case {
        char const* name;
        Order order;
    };
    std::vector<Case> const cases = {
        {"copies before the server", Order::kCopiesFirst},
        {"copies after the server", Order::kServerFirst},
        {"copies after the server, the last one first", Order::kServerFirstLastCopyFirst},
        {"copies after the server, on another thread", Order::kOnAnotherThread},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_unique<RecordingServer>();
        server->Bind(0, false);
        server->SetTimeOut(0);
        std::mutex mutex;
        std::vector<QZ_TDict> kept;
        server->RegisterHandler(
            QZ_TString("Keep"),
            [&](QZ_TDict const& request, QZ_TAny& result) {
                std::lock_guard const lock(mutex);
                kept.push_back(request);
                result = QZ_TAny(1);
            },
            false);
        server->RegisterHandler(
            QZ_TString("Defer"),
            [&](QZ_TDict const& request, QZ_TAny&) {
                server->HandleAsync(request);
                std::lock_guard const lock(mutex);
                kept.push_back(request);
                kept.push_back(request);
            },
            false);
        auto loop = std::make_unique<EventLoopThread>(*server);
        constexpr std::size_t kClients = 3;
        std::vector<std::unique_ptr<QZM_TClient>> clients;
        std::vector<std::future<void>> calls;
        for (std::size_t i = 0; i < kClients; ++i) {
            QZM_TClient* const client = clients
                                            .emplace_back(std::make_unique<QZM_TClient>(
                                                QZ_TString("127.0.0.1"), server->Port()))
                                            .get();
            client->SetRPCAttempts(0);
            EXPECT_EQ(static_cast<int>(client->RPC(QZ_TString("Keep"))), 1);
            calls.push_back(std::async(std::launch::async, [client] {
                EXPECT_ANY_THROW(client->RPC(10000, qzm_test::Request("Defer")));
            }));
        }
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard const lock(mutex);
            return kept.size() == 3 * kClients;
        }));

        auto const endServer = [&] {
            loop.reset();
            server.reset();
        };
        switch (c.order) {
            case Order::kCopiesFirst:
                kept.clear();
                endServer();
                break;
            case Order::kServerFirst:
                endServer();
                kept.clear();
                break;
            case Order::kServerFirstLastCopyFirst:
                endServer();
                while (!kept.empty()) {
                    kept.pop_back();
                }
                break;
            case Order::kOnAnotherThread:
                endServer();
                std::thread([copies = std::move(kept)] {}).join();
                break;
        }
        for (std::future<void>& call : calls) {
            EXPECT_EQ(call.wait_for(5s), std::future_status::ready);
        }
    }
}

// --- writes on kept sockets and the end of the server --------------------------------------

// A running server whose "Keep" handler answers and keeps a copy of the request, so the test
// holds the connection, and its socket, as a locator holds its registrations.
class KeptSocket {
  public:
    KeptSocket() : mServer(std::make_unique<RecordingServer>()) {
        mServer->Bind(0, true);
        mServer->SetTimeOut(0);
        mServer->RegisterHandler(
            QZ_TString("Keep"),
            [this](QZ_TDict const& request, QZ_TAny& result) {
                std::lock_guard const lock(mMutex);
                mKept = std::make_unique<QZ_TDict>(request);
                result = QZ_TAny(true);
            },
            false);
        mServer->RegisterHandler(
            QZ_TString("Defer"),
            [this](QZ_TDict const& request, QZ_TAny&) {
                mServer->HandleAsync(request);
                std::lock_guard const lock(mMutex);
                mKept = std::make_unique<QZ_TDict>(request);
                mKeptChanged.notify_all();
            },
            false);
        mLoop = std::make_unique<EventLoopThread>(*mServer);
        mClient = std::make_unique<QZM_TClient>(QZ_TString("127.0.0.1"), mServer->Port());
        mClient->SetRPCAttempts(1);
        // The answer comes after the handler ran: the copy is there.
        mClient->RPC(QZ_TString("Keep"));
        std::lock_guard const lock(mMutex);
        mSocket = mServer->SocketOf(*mKept);
    }
    ~KeptSocket() {
        mLoop.reset();
        mClient.reset();
        mServer.reset();
    }
    KeptSocket(KeptSocket const&) = delete;
    KeptSocket& operator=(KeptSocket const&) = delete;

    void Stop() {
        mServer->Shutdown();
        ASSERT_TRUE(mLoop->WaitDone(5s));
    }
    void EndServer() {
        Stop();
        mLoop.reset();
        mServer.reset();
    }
    QZM_TSocket Socket() const { return mSocket; }
    QZM_TServer& Server() { return *mServer; }

    // Calls "Defer" on a thread of its own; returns once the server holds the request, which
    // Take hands over.
    std::future<QZ_TAny> CallDeferred() {
        Release();
        auto answer =
            std::async(std::launch::async, [this] { return mClient->RPC(QZ_TString("Defer")); });
        std::unique_lock lock(mMutex);
        EXPECT_TRUE(mKeptChanged.wait_for(lock, 10s, [this] { return mKept != nullptr; }));
        return answer;
    }
    std::unique_ptr<QZ_TDict> Take() {
        std::lock_guard const lock(mMutex);
        return std::move(mKept);
    }
    void Release() { Take(); }

  private:
    std::unique_ptr<RecordingServer> mServer;
    std::unique_ptr<EventLoopThread> mLoop;
    std::unique_ptr<QZM_TClient> mClient;
    std::mutex mMutex;
    std::condition_variable mKeptChanged;
    std::unique_ptr<QZ_TDict> mKept;
    QZM_TSocket mSocket;
};

using KeptSockets = qzm_test::NetworkTest;

// A write that never happens still ends: with an error that says why, and at once.
TEST_F(KeptSockets, WriteAfterTheServerStoppedEndsWithAnError) {
    struct Case {
        char const* name;
        bool serverGone;
    };
    for (Case const& c : {Case{"server stopped", false}, Case{"server gone", true}}) {
        SCOPED_TRACE(c.name);
        KeptSocket kept;
        std::string const text = "out of band";
        EXPECT_EQ(kept.Socket().AsyncWrite(text.data(), text.size()).get(), text.size());
        c.serverGone ? kept.EndServer() : kept.Stop();
        std::future<std::size_t> written = kept.Socket().AsyncWrite(text.data(), text.size());
        ASSERT_EQ(written.wait_for(2s), std::future_status::ready);
        EXPECT_THROW(written.get(), QZM_EConnectionDropped);
    }
}

// A write handed over while the server stops ends either way: written whole, or failed. A
// large one, which the client does not read, is still under way when the loop ends.
TEST_F(KeptSockets, WriteRacingTheStopAlwaysEnds) {
    std::string const small = "out of band";
    // Far more than the socket buffers of a client that never reads can take.
    std::string const large(32 << 20, 'x');
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
        std::string const& text = i % 2 == 0 ? small : large;
        KeptSocket kept;
        std::atomic<bool> go{false};
        std::thread stopper([&] {
            while (!go.load()) {
            }
            kept.Stop();
        });
        go = true;
        std::future<std::size_t> result = kept.Socket().AsyncWrite(text.data(), text.size());
        stopper.join();
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "round " << i;
        try {
            EXPECT_EQ(result.get(), text.size());
            EXPECT_EQ(&text, &small);
        } catch (QZM_EConnectionDropped const&) {
            ++failed;
        } catch (boost::system::system_error const&) {
            ++failed;
        }
    }
    // Every large write was cut off by the stop.
    EXPECT_GE(failed, 100);
}

// A deferred reply given while the server stops reaches the client, or its connection ends:
// the client never waits for a reply left queued on a loop that has ended.
TEST_F(KeptSockets, DeferredReplyRacingTheStopNeverLeavesTheClientWaiting) {
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        KeptSocket kept;
        std::future<QZ_TAny> answer = kept.CallDeferred();
        std::unique_ptr<QZ_TDict> held = kept.Take();
        ASSERT_NE(held, nullptr);
        std::atomic<bool> go{false};
        std::thread stopper([&] {
            while (!go.load()) {
            }
            kept.Stop();
        });
        go = true;
        try {
            kept.Server().ReplyAsync(*held, QZ_TAny(i));
        } catch (...) {
            // Written at once while the server exits, the reply may fail; the client is told.
        }
        stopper.join();
        bool const ended = answer.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "round " << i;
        if (!ended) {
            // The connection ends with the server and the copies of its request.
            kept.EndServer();
            held.reset();
        }
        try {
            EXPECT_EQ(static_cast<int>(answer.get()), i);
            ++answered;
        } catch (...) {
            // The connection ended instead: the client was not left waiting either.
        }
    }
    EXPECT_GT(answered, 0);
}

}  // namespace

int main(int argc, char** argv) {
    return qzm_test::RunTestsInPrivateNetwork(argc, argv);
}
