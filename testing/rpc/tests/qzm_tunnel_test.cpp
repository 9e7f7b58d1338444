// Tunnelled clients against the tunnel route of the test double's HTTPS server on port 443 of a
// private network namespace (entered by main() before any test runs): the head lines of each
// call, the user agent and session header, how statuses and length headers of the response are
// taken, and resends after a cut or a late answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cvt_httpsserver.h"
#include "cvt_testpki.h"
#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tstring.h"
#include "qzm_exceptions.h"
#include "qzm_init.h"
#include "qzm_tauthenticator.h"
#include "peer_support.h"
#include "qzm_tclient.h"
#include "tunnel_route.h"

namespace {

using corvane::testdouble::Reply;
using corvane::testdouble::TunnelReply;
using corvane::testdouble::TunnelRequest;
using corvane::testdouble::TunnelRoute;

bool gPrivateNetwork = false;

using corvane::testdouble::Pki;

// The HTTPS server on the tunnel's port with the tunnel route on it.
struct Endpoint {
    explicit Endpoint(TunnelRoute::Script script)
        : server(*Pki(), CorvaneTest::TestPki::Leaf::Good, "127.0.0.1", QZM_TClient::kTunnelPort),
          route(server, std::move(script)) {}

    std::vector<TunnelRequest> Requests() const { return route.Requests(); }

    CorvaneTest::HttpsServer server;
    TunnelRoute route;
};

TunnelReply Answer(Reply reply) {
    return TunnelReply{200, TunnelReply::Length::kNormal, std::move(reply)};
}

class Tunnel : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }
    void SetUp() override {
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for port 443";
        }
        if (Pki() == nullptr) {
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        }
        Pki()->TrustInThisProcess();
        QZM_TClient::SetDefaultTunneling(true);
    }
    void TearDown() override {
        QZM_TClient::SetDefaultTunneling(false);
        QZM_TClient::SetDefaultUserAgent(QZ_TString());
    }
};

TEST_F(Tunnel, HeadLinesCarryServiceHostUserAgentSessionAndTimeOut) {
    Endpoint server(
        [](TunnelRequest const& r, int) { return Answer(Reply::Value(r.request["P1"])); });
    QZM_TClient::SetDefaultUserAgent(QZ_TString("Agent/\xC3\xA9"));
    QZM_TClient client;
    client.SetConnectionAddress(QZ_TString("localhost"), QZ_TString("AAServer"), 0, 0);
    client.SetAuthenticator(std::make_shared<QZM_TSessionAuthenticator>("sid-42"));
    EXPECT_TRUE(client.IsTunnelingEnabled());
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("aa.getuser"), QZ_TAny(8))), 8);
    EXPECT_EQ(client.Port(), 443);
    EXPECT_EQ(static_cast<int>(client.RPC(5000, QZ_TString("aa.other"), QZ_TAny(9))), 9);
    EXPECT_EQ(server.server.Connections(), 1u);  // the connection stays open between calls

    auto const seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    std::vector<std::string> const& head = seen[0].head;
    ASSERT_EQ(head.size(), 7u);
    EXPECT_EQ(head[0], "POST /cv/rpc/AAServer HTTP/1.1");
    EXPECT_EQ(head[1], "Host: localhost");
    EXPECT_EQ(head[2].rfind("Content-Length: ", 0), 0u);
    EXPECT_EQ(head[3], "Content-Type: application/octet-stream");
    EXPECT_EQ(head[4], "User-Agent: Agent/\xC3\xA9");
    EXPECT_EQ(head[5], "Corvane-Session: sid-42");
    EXPECT_EQ(head[6], "Timeout: 120000");
    EXPECT_EQ(seen[1].head.back(), "Timeout: 5000");
    EXPECT_EQ(seen[0].request.Entries(), 2u);
    EXPECT_EQ(seen[0].service, "AAServer");

    // No service, no user agent, no authenticator: "QZMD" and neither line.
    EXPECT_TRUE(client.Close());
    QZM_TClient::SetDefaultUserAgent(QZ_TString());
    QZM_TClient plain(QZ_TString("localhost"), 8080);
    EXPECT_EQ(plain.Port(), 443);
    plain.RPC(QZ_TString("m"), QZ_TAny(1));
    std::vector<std::string> const bare = server.Requests().back().head;
    EXPECT_EQ(bare.front(), "POST /cv/rpc/QZMD HTTP/1.1");
    EXPECT_EQ(bare.size(), 5u);
    EXPECT_TRUE(std::none_of(bare.begin(), bare.end(), [](std::string const& l) {
        return l.rfind("User-Agent", 0) == 0 || l.rfind("Corvane-Session", 0) == 0;
    }));
}

TEST_F(Tunnel, StatusesAndLengthHeaders) {
    struct Case {
        char const* name;
        int status;
        TunnelReply::Length length;
        char const* error;  // null: the value comes back
    };
    std::vector<Case> const cases = {
        {"204", 204, TunnelReply::Length::kNormal, nullptr},
        {"lower case", 200, TunnelReply::Length::kLowerCase, nullptr},
        {"199", 199, TunnelReply::Length::kNormal, "Unexpected status code: 199\n"},
        {"300", 300, TunnelReply::Length::kNormal, "Unexpected status code: 300\n"},
        {"no length", 200, TunnelReply::Length::kNone, "Invalid response size:-1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint server([&c](TunnelRequest const&, int) {
            return TunnelReply{c.status, c.length, Reply::Value(QZ_TAny(6))};
        });
        QZM_TClient client(QZ_TString("localhost"), 443);
        try {
            EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("m"))), 6);
            EXPECT_EQ(c.error, nullptr);
        } catch (QZ_EException const& e) {
            ASSERT_NE(c.error, nullptr) << e.QZ_Message().c_str();
            EXPECT_EQ(std::string(e.QZ_Message().c_str()).rfind(c.error, 0), 0u)
                << e.QZ_Message().c_str();
        }
        EXPECT_EQ(server.Requests().size(), 1u);  // none of these is resent
    }
}

TEST_F(Tunnel, CompressedAndFailureRepliesThroughTheTunnel) {
    Endpoint server([](TunnelRequest const&, int index) {
        return Answer(index == 0 ? Reply::Compressed(QZ_TAny(5))
                                 : Reply::Failure(QZ_TAny(QZM_EIllegalArgument{})));
    });
    QZM_TClient client(QZ_TString("localhost"), 443);
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("z"))), 5);
    EXPECT_THROW(client.RPC(QZ_TString("f")), QZM_EIllegalArgument);
    EXPECT_EQ(server.server.Connections(), 1u);  // a failure reply is no transport failure
}

// A response cut anywhere, or one later than the call's time-out, is sent again on a fresh
// connection, and the answer to the resend is the call's result.
TEST_F(Tunnel, CutOrLateResponseIsResentOnAFreshConnection) {
    std::size_t const whole = corvane::testdouble::TunnelResponse(Answer(Reply::Drop())).size();
    struct Case {
        char const* name;
        Reply first;
    };
    Reply late = Reply::Value(QZ_TAny(0));
    late.delayMs = 400;
    std::vector<Case> const cases = {
        {"cut before the status line", Reply::Drop(0)},
        {"cut inside the head", Reply::Drop(20)},
        {"cut one byte short of the body", Reply::Drop(static_cast<std::uint32_t>(whole - 1))},
        {"late", late},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint server([&c](TunnelRequest const&, int index) {
            return Answer(index == 0 ? c.first : Reply::Value(QZ_TAny(index)));
        });
        QZM_TClient client(QZ_TString("localhost"), 443);
        client.SetConnectionInterval(10);
        EXPECT_EQ(static_cast<int>(client.RPC(100, QZ_TString("m"))), 1);
        EXPECT_EQ(server.Requests().size(), 2u);
        EXPECT_EQ(server.server.Connections(), 2u);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the namespace is the process's own from here on.
    gPrivateNetwork = corvane::testdouble::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
