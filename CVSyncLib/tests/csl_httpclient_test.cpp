#include "CVSyncLib/HttpClient.h"

#include "../../CorvaneSyncer/transport/tests/cs_test_log.h"
#include "csl_scripted_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

using csl_test::Answer;
using csl_test::ScriptedPeer;
using csl_test::Step;
using CVSyncLib::HttpClient;
using namespace std::chrono_literals;
namespace http = boost::beast::http;

namespace {

HttpClient::Request Get(std::string const& target) {
    HttpClient::Request request(http::verb::get, target, 11);
    request.set(http::field::host, "localhost");
    return request;
}

std::size_t CountLines(std::vector<std::string> const& lines, std::string const& part) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto const& l) {
        return l.find(part) != std::string::npos;
    }));
}

// A port on which nothing listens: taken free from the system and let go again.
std::uint16_t UnusedPort() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

std::string Failure(HttpClient& client, HttpClient::Request const& request, int timeoutMs) {
    try {
        client.send(request, timeoutMs);
    } catch (boost::system::system_error const& e) {
        return e.what();
    }
    return "no failure";
}

class HttpClientTest : public testing::Test {
  protected:
    void SetUp() override { Logging::SetLevel("HttpClient", 20); }

    cs_test::LogCapture log_;
    ScriptedPeer peer_;
};

TEST_F(HttpClientTest, RefusedConnectIsTriedThreeTimesThenTheIdleTimerRuns) {
    HttpClient client("localhost", UnusedPort(), 100ms);
    std::string const what = Failure(client, Get("/syncer/exists?cvUrl=x"), 2000);
    EXPECT_EQ(what.rfind("on_connect", 0), 0u) << what;
    auto const lines = log_.Lines();
    EXPECT_EQ(CountLines(lines, "[HttpClient] Attempt:"), 3u);
    EXPECT_EQ(CountLines(lines, "[HttpClient] Attempt:3 GET localhost /syncer/exists?cvUrl=x"), 1u);
    EXPECT_EQ(CountLines(lines, "[HttpClient] Http request failed:on_connect"), 2u);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(CountLines(log_.Lines(), "[HttpClient] Closing idle connection"), 1u);
}

struct WaitCase {
    char const* name;
    int timeoutMs;
    std::chrono::milliseconds answerDelay;
    bool answered;
};

class HttpClientWaitTest : public HttpClientTest, public testing::WithParamInterface<WaitCase> {};

// A time-out ends the request after one attempt: the agent may be working on it.
TEST_P(HttpClientWaitTest, TimeOutIsOneAttemptAndNoneWaitsForTheAnswer) {
    WaitCase const& c = GetParam();
    peer_.Then(Step::Kind::Answer, Answer(200, "late"), c.answerDelay);
    HttpClient client("localhost", peer_.Port());
    auto const started = std::chrono::steady_clock::now();
    if (c.answered) {
        EXPECT_EQ(client.send(Get("/syncer/download?cvUrl=a"), c.timeoutMs).body(), "late");
    } else {
        try {
            client.send(Get("/syncer/download?cvUrl=a"), c.timeoutMs);
            ADD_FAILURE() << "answered";
        } catch (boost::system::system_error const& e) {
            EXPECT_EQ(e.code(), boost::beast::error::timeout) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.answerDelay);
    }
    EXPECT_EQ(peer_.Requests().size(), 1u);
    EXPECT_EQ(CountLines(log_.Lines(), "Http request failed:"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, HttpClientWaitTest,
                         testing::Values(WaitCase{"NoneNegative", -1, 400ms, true},
                                         WaitCase{"NoneZero", 0, 400ms, true},
                                         WaitCase{"Exceeded", 150, 600ms, false}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, KeptConnectionCarriesTheNextRequestAndAnyStatusIsAnAnswer) {
    peer_.Then(Step::Kind::Answer, Answer(404, "/syncer/nothing"));
    peer_.Then(Step::Kind::Answer, Answer(200, "two"));
    HttpClient client("localhost", peer_.Port());
    HttpClient::Response const first = client.send(Get("/syncer/nothing"), 2000);
    EXPECT_EQ(first.result_int(), 404u);
    EXPECT_EQ(first.body(), "/syncer/nothing");
    EXPECT_EQ(client.send(Get("/syncer/exists?a=1"), 2000).body(), "two");
    EXPECT_EQ(peer_.Accepted(), 1u);
}

TEST_F(HttpClientTest, AnswerThatClosesMakesTheNextRequestConnectAnew) {
    peer_.Then(Step::Kind::Answer, Answer(200, "one", "Connection: close\r\n"));
    HttpClient client("localhost", peer_.Port());
    EXPECT_EQ(client.send(Get("/a"), 2000).body(), "one");
    EXPECT_EQ(client.send(Get("/b"), 2000).result_int(), 200u);
    EXPECT_EQ(peer_.Accepted(), 2u);
    EXPECT_EQ(CountLines(log_.Lines(), "Http request failed:"), 0u);
}

TEST_F(HttpClientTest, IdleConnectionIsClosedAndTheNextRequestConnectsWithoutAFailure) {
    HttpClient client("localhost", peer_.Port(), 150ms);
    client.send(Get("/a"), 2000);
    ASSERT_TRUE(peer_.WaitForClosed(1, 3s));
    EXPECT_EQ(CountLines(log_.Lines(), "[HttpClient] Closing idle connection"), 1u);
    client.send(Get("/b"), 2000);
    EXPECT_EQ(peer_.Accepted(), 2u);
    EXPECT_EQ(CountLines(log_.Lines(), "Http request failed:"), 0u);
}

// The agent closed the kept connection while it was idle: found before writing, the request goes
// out once, on a new connection.
TEST_F(HttpClientTest, ConnectionClosedByTheAgentBeforeWritingIsRetriedOnANewOne) {
    peer_.Then(Step::Kind::AnswerAndClose, Answer(200, "one"));
    peer_.Then(Step::Kind::Answer, Answer(200, "two"));
    HttpClient client("localhost", peer_.Port());
    EXPECT_EQ(client.send(Get("/a"), 2000).body(), "one");
    ASSERT_TRUE(peer_.WaitForClosed(1, 3s));
    EXPECT_EQ(client.send(Get("/syncer/delete?cvUrl=b"), 2000).body(), "two");
    EXPECT_EQ(peer_.Requests().size(), 2u);
    EXPECT_EQ(peer_.Accepted(), 2u);
    EXPECT_EQ(CountLines(log_.Lines(), "Http request failed:on_write"), 1u);
}

// Once written, the request may have been carried out: a lost answer is reported, never resent.
TEST_F(HttpClientTest, RequestThatReachedTheAgentIsNotResent) {
    peer_.Then(Step::Kind::Drop);
    HttpClient client("localhost", peer_.Port());
    HttpClient::Request request(http::verb::delete_, "/syncer/delete?cvUrl=file%3A//fs/a", 11);
    std::string const what = Failure(client, request, 2000);
    EXPECT_EQ(what.rfind("on_read", 0), 0u) << what;
    EXPECT_EQ(peer_.Requests().size(), 1u);
    EXPECT_EQ(CountLines(log_.Lines(), "Http request failed:"), 0u);
}

TEST_F(HttpClientTest, CancelEndsTheWaitingSendAndTheClientStaysUsable) {
    peer_.Then(Step::Kind::Hang);
    HttpClient client("localhost", peer_.Port());
    auto waiting = std::async(std::launch::async, [&] { return Failure(client, Get("/a"), 0); });
    ASSERT_TRUE(peer_.WaitFor(1, 3s));
    auto const started = std::chrono::steady_clock::now();
    client.cancel();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    std::string const what = waiting.get();
    EXPECT_NE(what.find("on_read"), std::string::npos) << what;
    EXPECT_EQ(peer_.Requests().size(), 1u);

    EXPECT_EQ(client.send(Get("/b"), 2000).result_int(), 200u);
    EXPECT_EQ(peer_.Requests().size(), 2u);
    EXPECT_EQ(CountLines(log_.Lines(), "Http request failed:"), 0u);
}

TEST_F(HttpClientTest, CancelOfAClientThatNeverSentReturnsAtOnce) {
    HttpClient client("localhost", peer_.Port());
    client.cancel();
    EXPECT_EQ(CountLines(log_.Lines(), "Cancel"), 0u);
}

TEST_F(HttpClientTest, BodyOfEightMebibytesIsTheLimit) {
    std::string const full(8388608, 'x');
    peer_.Then(Step::Kind::Answer, Answer(200, full));
    peer_.Then(Step::Kind::Answer,
               "HTTP/1.1 200 X\r\nContent-Length: 8388609\r\n\r\n" + std::string(100, 'x'));
    HttpClient client("localhost", peer_.Port());
    EXPECT_EQ(client.send(Get("/full"), 10000).body().size(), full.size());
    std::string const what = Failure(client, Get("/over"), 10000);
    EXPECT_EQ(what.rfind("on_read", 0), 0u) << what;
    EXPECT_EQ(peer_.Requests().size(), 2u);
}

struct PortCase {
    char const* name;
    char const* value;  // nullptr: unset
    int port;
    bool logged;
};

class HttpClientPortTest : public testing::TestWithParam<PortCase> {
  protected:
    void TearDown() override { unsetenv("CV_SYNCER_PORT"); }
};

TEST_P(HttpClientPortTest, EnvironmentNamesThePort) {
    PortCase const& c = GetParam();
    cs_test::LogCapture log;
    if (c.value == nullptr) {
        unsetenv("CV_SYNCER_PORT");
    } else {
        setenv("CV_SYNCER_PORT", c.value, 1);
    }
    EXPECT_EQ(HttpClient::RetrievePortFromEnv(28560), c.port);
    EXPECT_EQ(CountLines(log.Lines(), "[HttpClient] CV_SYNCER_PORT"), c.logged ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Values, HttpClientPortTest,
                         testing::Values(PortCase{"Unset", nullptr, 28560, false},
                                         PortCase{"Zero", "0", 28560, true},
                                         PortCase{"Letters", "abc", 28560, true},
                                         PortCase{"Port", "28561", 28561, false},
                                         PortCase{"AtoiPrefix", " +28562x", 28562, false},
                                         PortCase{"Highest", "65535", 65535, false},
                                         PortCase{"TooHigh", "65536", 28560, true},
                                         PortCase{"Huge", "99999999999999999999", 28560, true},
                                         PortCase{"Negative", "-1", 28560, true}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(HttpClientDefaultPort, ReadOnceAndUsedForANegativePort) {
    setenv("CV_SYNCER_PORT", "28561", 1);
    EXPECT_EQ(HttpClient::GetDefaultSyncerPort(), 28561);
    setenv("CV_SYNCER_PORT", "28562", 1);
    EXPECT_EQ(HttpClient::GetDefaultSyncerPort(), 28561);
    EXPECT_EQ(HttpClient("localhost", -1).port(), 28561);
    EXPECT_EQ(HttpClient("localhost", 0).port(), 0);
    unsetenv("CV_SYNCER_PORT");
}

}  // namespace
