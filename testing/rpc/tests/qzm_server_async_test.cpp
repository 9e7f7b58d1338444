// Deferred replies and shutdown of the messaging server, end to end with the real client: a
// handler that parks its request and is answered later from another thread, a second answer
// to the same request, an answer after the client went away, and a shutdown while calls are
// under way on each processing path. The server takes its port from the fixed search range:
// main() enters a private network namespace before any test runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qz_eexception.h"
#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_tmemorystream.h"
#include "qz_tsocket.h"
#include "qz_tstring.h"
#include "qzm_exceptions.h"
#include "qzm_tclient.h"
#include "qzm_tserver.h"
#include "qzm_wire.h"
#include "server_test_support.h"
#include "server_thread.h"

namespace {

using corvane::testdouble::DirectClient;
using corvane::testdouble::Eventually;
using corvane::testdouble::ServerSystemTest;
using corvane::testdouble::ServerThread;
using namespace std::chrono_literals;

// Requests whose handler deferred the reply, handed to the test's thread.
class Parked {
  public:
    void Put(QZ_TDict const& request) {
        std::lock_guard const lock(mMutex);
        mRequests.push_back(request);
        mArrived.notify_all();
    }
    QZ_TDict Take() {
        std::unique_lock lock(mMutex);
        if (!mArrived.wait_for(lock, 10s, [this] { return !mRequests.empty(); })) {
            throw std::runtime_error("no request was parked");
        }
        QZ_TDict request = std::move(mRequests.front());
        mRequests.pop_front();
        return request;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mArrived;
    std::deque<QZ_TDict> mRequests;
};

class Deferred : public ServerSystemTest {
  protected:
    void SetUp() override {
        ServerSystemTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        mServer = std::make_unique<QZM_TServer>(0, true);
        mServer->SetTimeOut(0);
        mServer->RegisterHandler(
            QZ_TString("later"),
            [this](QZ_TDict const& request, QZ_TAny&) {
                mServer->HandleAsync(request);
                mParked.Put(request);
            },
            false);
        mThread = std::make_unique<ServerThread>(*mServer);
    }
    void TearDown() override {
        mThread.reset();
        mServer.reset();
    }

    std::future<QZ_TAny> CallLater(QZM_TClient& client, int argument) {
        return std::async(std::launch::async, [&client, argument] {
            return client.RPC(QZ_TString("later"), QZ_TAny(argument));
        });
    }

    std::unique_ptr<QZM_TServer> mServer;
    std::unique_ptr<ServerThread> mThread;
    Parked mParked;
};

TEST_F(Deferred, AnswerFromAnotherThreadReachesTheWaitingClient) {
    struct Case {
        char const* label;
        std::function<void(QZM_TServer&, QZ_TDict const&)> answer;
        std::function<void(std::future<QZ_TAny>&)> check;
    };
    Case const cases[] = {
        {"value",
         [](QZM_TServer& s, QZ_TDict const& r) {
             s.ReplyAsync(r, QZ_TAny(static_cast<int>(r["P1"]) * 2));
         },
         [](std::future<QZ_TAny>& f) { EXPECT_EQ(static_cast<int>(f.get()), 42); }},
        {"failure",
         [](QZM_TServer& s, QZ_TDict const& r) {
             s.ThrowAsync(r, QZM_EIllegalArgument(QZ_TString("no such item")));
         },
         [](std::future<QZ_TAny>& f) {
             try {
                 f.get();
                 ADD_FAILURE() << "a failure reply came back as a success";
             } catch (QZM_EIllegalArgument const& e) {
                 EXPECT_STREQ(e.QZ_Message().c_str(), "no such item");
             }
         }},
    };
    auto client = DirectClient(mServer->Port());
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        std::future<QZ_TAny> call = CallLater(*client, 21);
        QZ_TDict const request = mParked.Take();
        EXPECT_EQ(mServer->NrOfAsyncRequests(), 1u);
        // The client waits until the answer comes.
        EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
        c.answer(*mServer, request);
        c.check(call);
        EXPECT_TRUE(Eventually([&] { return mServer->NrOfAsyncRequests() == 0; }));
        // The connection reads again: the next call on it is served.
        EXPECT_STREQ(static_cast<char const*>(client->RPC(QZ_TString("GetBuildNumber"))), "145");
    }
}

TEST_F(Deferred, SecondAnswerToOneRequestIsRefused) {
    auto client = DirectClient(mServer->Port());
    std::future<QZ_TAny> call = CallLater(*client, 1);
    QZ_TDict const request = mParked.Take();
    mServer->ReplyAsync(request, QZ_TAny(100));
    EXPECT_THROW(mServer->ReplyAsync(request, QZ_TAny(200)), QZM_ENotAnAsyncRequest);
    EXPECT_THROW(mServer->ThrowAsync(request, QZM_EIllegalArgument()), QZM_ENotAnAsyncRequest);
    EXPECT_EQ(static_cast<int>(call.get()), 100);
    // Had a second reply gone out, it would be read as the answer to the next call.
    EXPECT_STREQ(static_cast<char const*>(client->RPC(QZ_TString("GetBuildNumber"))), "145");
    std::future<QZ_TAny> next = CallLater(*client, 2);
    mServer->ReplyAsync(mParked.Take(), QZ_TAny(300));
    EXPECT_EQ(static_cast<int>(next.get()), 300);
}

TEST_F(Deferred, AnswerAfterTheClientLeftIsDroppedCleanly) {
    QZ_TDict request;
    {
        // A bare connection that sends one call and goes, without waiting for the answer.
        QZ_TSocket socket;
        socket.Connect(QZ_TString("127.0.0.1"), mServer->Port());
        QZ_TMemoryStream buffer;
        QZ_TDataStream packer(buffer);
        QZM_ReadGreeting(socket, buffer, packer, kQZM_DefaultMaxReplySize);
        QZ_TDict call;
        call.Add("M", QZ_TAny(QZ_TString("later")));
        call.Add("P1", QZ_TAny(5));
        QZM_WriteDirectRequest(socket, buffer, packer, call);
        request = mParked.Take();
        socket.Close();
    }
    EXPECT_EQ(mServer->NrOfClients(), 1u);
    EXPECT_NO_THROW(mServer->ReplyAsync(request, QZ_TAny(10)));
    // The write, or the read after it, finds the connection gone and drops it.
    EXPECT_TRUE(Eventually([&] { return mServer->NrOfClients() == 0; }));
    EXPECT_EQ(mServer->NrOfAsyncRequests(), 0u);
    // The parked copy still holds the connection object; letting it go now is safe too.
    request = QZ_TDict();
    EXPECT_STREQ(static_cast<char const*>(
                     DirectClient(mServer->Port())->RPC(QZ_TString("GetServerVersion"))),
                 "26.0");
}

// --- shutdown with calls under way ----------------------------------------------------------

enum class Path { kIOThread, kPool, kThreadedHandler };

struct PathCase {
    char const* label;
    Path path;
};

class ShutdownInFlight : public ServerSystemTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ShutdownInFlight, EveryCallEndsWithItsReplyOrAConnectionError) {
    // Fewer than the server's listen queue holds: the clients that reconnect to resend while
    // the server stops must not overflow it (that is the burst test's subject).
    constexpr int kClients = 4;
    auto server = std::make_unique<QZM_TServer>(0, true);
    server->SetTimeOut(0);
    server->SetThreadSafe(GetParam().path == Path::kPool);
    std::atomic<int> started{0};
    server->RegisterHandler(
        QZ_TString("slow"),
        [&started](QZ_TDict const& request, QZ_TAny& result) {
            ++started;
            std::this_thread::sleep_for(30ms);
            result = request[QZM_TServer::sP1];
        },
        GetParam().path == Path::kThreadedHandler);
    auto running = std::make_unique<ServerThread>(*server);
    unsigned short const port = server->Port();

    std::atomic<int> replies{0};
    std::atomic<int> wrong{0};
    std::atomic<int> errors{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            try {
                auto client = DirectClient(port);
                // Far above the test's own limit below: a call left waiting shows as a hang.
                client->SetDefaultTimeOut(30000);
                for (int n = i * 100000;; ++n) {
                    QZ_TAny const answer = client->RPC(QZ_TString("slow"), QZ_TAny(n));
                    (static_cast<int>(answer) == n ? replies : wrong)++;
                }
            } catch (QZ_EException const&) {
                ++errors;
            }
            ++finished;
        });
    }
    ASSERT_TRUE(Eventually([&] { return started.load() >= 3 * kClients; }));

    auto const stopping = std::chrono::steady_clock::now();
    running->Stop();
    running.reset();
    server.reset();
    bool const allEnded = Eventually([&] { return finished.load() == kClients; }, 10s);
    EXPECT_TRUE(allEnded) << finished.load() << " of " << kClients << " clients ended in "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - stopping)
                                 .count()
                          << " ms";
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(errors.load(), kClients);
    EXPECT_GE(replies.load(), 2 * kClients);
}

INSTANTIATE_TEST_SUITE_P(Paths, ShutdownInFlight,
                         ::testing::Values(PathCase{"IOThread", Path::kIOThread},
                                           PathCase{"Pool", Path::kPool},
                                           PathCase{"ThreadedHandler", Path::kThreadedHandler}),
                         [](auto const& info) { return std::string(info.param.label); });

}  // namespace

int main(int argc, char** argv) {
    return corvane::testdouble::RunServerSystemTests(argc, argv);
}
