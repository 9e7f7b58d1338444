// Many clients at once against the messaging server, end to end with the real client: 64
// clients of 1000 calls each, every answer checked against its own call, on each processing
// path (the I/O thread, the worker pool of a thread-safe server, a handler run in a thread);
// and a burst of clients that connect at the same moment.
// The server takes its port from the fixed search range: main() enters a private network
// namespace before any test runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qz_eexception.h"
#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_tstring.h"
#include "qzm_tclient.h"
#include "qzm_tserver.h"
#include "server_test_support.h"
#include "server_thread.h"

namespace {

using corvane::testdouble::DirectClient;
using corvane::testdouble::ServerSystemTest;
using corvane::testdouble::ServerThread;

struct LoadCase {
    char const* label;
    bool threadSafe;
    bool runInThread;
};

class Load : public ServerSystemTest, public ::testing::WithParamInterface<LoadCase> {};

std::string Tag(int client, int call) {
    return "c" + std::to_string(client) + "-" + std::to_string(call);
}

TEST_P(Load, EveryAnswerBelongsToItsCall) {
    constexpr int kClients = 64;
    constexpr int kCalls = 1000;
    QZM_TServer server(0, true);
    server.SetTimeOut(0);
    server.SetThreadSafe(GetParam().threadSafe);
    // The answer is made of both arguments, so an answer sent to the wrong call or the wrong
    // connection cannot pass.
    server.RegisterHandler(
        QZ_TString("echo"),
        [](QZ_TDict const& request, QZ_TAny& result) {
            QZ_TDict answer;
            answer.Add("n", request[QZM_TServer::sP1]);
            answer.Add("s", request[QZM_TServer::sP2]);
            result = QZ_TAny(answer);
        },
        GetParam().runInThread);
    ServerThread running(server);

    // Connected one after the other: this test is about the calls (the burst of connections is
    // the test below).
    std::vector<std::unique_ptr<QZM_TClient>> connections;
    for (int i = 0; i < kClients; ++i) {
        connections.push_back(DirectClient(server.Port()));
    }
    std::atomic<int> matched{0};
    std::atomic<int> mismatched{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            try {
                QZM_TClient& client = *connections[i];
                for (int j = 0; j < kCalls; ++j) {
                    int const n = i * kCalls + j;
                    std::string const tag = Tag(i, j);
                    QZ_TAny const answer = client.RPC(QZ_TString("echo"), QZ_TAny(n),
                                                      QZ_TAny(QZ_TString(tag.c_str())));
                    auto const& dict = QZ_DynamicCastTo<QZ_TDict>(answer);
                    bool const same = static_cast<int>(dict["n"]) == n &&
                                      tag == static_cast<char const*>(dict["s"]);
                    (same ? matched : mismatched)++;
                }
            } catch (QZ_EException const& e) {
                ++failed;
                ADD_FAILURE() << "client " << i << ": " << e.QZ_Message().c_str();
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(mismatched.load(), 0);
    EXPECT_EQ(matched.load(), kClients * kCalls);
    EXPECT_GE(static_cast<std::uint32_t>(
                  DirectClient(server.Port())->RPC(QZ_TString("GetNumberAcceptedConnections"))),
              static_cast<std::uint32_t>(kClients));
}

using Burst = ServerSystemTest;

// Clients that start together, as after a restart of the server: each one is greeted in time,
// none waits out its greeting time-out in the listen queue. With SYN cookies on, a client whose
// handshake overflowed a short queue is never accepted and fails after 30 seconds.
TEST_F(Burst, ClientsConnectingAtOnceAreAllGreeted) {
    constexpr int kClients = 64;
    QZM_TServer server(0, true);
    server.SetTimeOut(0);
    ServerThread running(server);
    std::atomic<int> greeted{0};
    std::vector<std::thread> clients;
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            try {
                DirectClient(server.Port());
                ++greeted;
            } catch (QZ_EException const& e) {
                ADD_FAILURE() << e.QZ_Message().c_str();
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(greeted.load(), kClients);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Paths, Load,
                         ::testing::Values(LoadCase{"IOThread", false, false},
                                           LoadCase{"Pool", true, false},
                                           LoadCase{"ThreadedHandler", false, true}),
                         [](auto const& info) { return std::string(info.param.label); });

}  // namespace

int main(int argc, char** argv) {
    return corvane::testdouble::RunServerSystemTests(argc, argv);
}
