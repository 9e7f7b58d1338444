// Tunnelled clients against the scripted TLS endpoint on port 443 of a private network
// namespace (entered by main() before any test runs): the head lines of each call, the user
// agent and session header, and how statuses and length headers of the response are taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../../QZTypes/tests/qz_tls_test_support.h"
#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tstring.h"
#include "qzm_exceptions.h"
#include "qzm_init.h"
#include "qzm_tauthenticator.h"
#include "peer_support.h"
#include "qzm_tclient.h"
#include "tunnel_server.h"

namespace {

using corvane::testdouble::Reply;
using corvane::testdouble::TunnelReply;
using corvane::testdouble::TunnelRequest;
using corvane::testdouble::TunnelServer;

bool gPrivateNetwork = false;

qztest::TestPki& Pki() {
    static qztest::TestPki pki;
    return pki;
}

class Tunnel : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }
    void SetUp() override {
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for port 443";
        }
        if (!Pki().Ready()) {
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        }
        Pki().TrustTestRoot();
        QZM_TClient::SetDefaultTunneling(true);
    }
    void TearDown() override {
        QZM_TClient::SetDefaultTunneling(false);
        QZM_TClient::SetDefaultUserAgent(QZ_TString());
    }
};

TEST_F(Tunnel, HeadLinesCarryServiceHostUserAgentSessionAndTimeOut) {
    TunnelServer server(
        Pki().Cert("server"), Pki().Key("server"),
        [](TunnelRequest const& r, int) {
            return TunnelReply{200, TunnelReply::Length::kNormal, Reply::Value(r.request["P1"])};
        },
        QZM_TClient::kTunnelPort);
    QZM_TClient::SetDefaultUserAgent(QZ_TString("Agent/\xC3\xA9"));
    QZM_TClient client;
    client.SetConnectionAddress(QZ_TString("localhost"), QZ_TString("AAServer"), 0, 0);
    client.SetAuthenticator(std::make_shared<QZM_TSessionAuthenticator>("sid-42"));
    EXPECT_TRUE(client.IsTunnelingEnabled());
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("aa.getuser"), QZ_TAny(8))), 8);
    EXPECT_EQ(client.Port(), 443);
    EXPECT_EQ(static_cast<int>(client.RPC(5000, QZ_TString("aa.other"), QZ_TAny(9))), 9);
    EXPECT_EQ(server.Connections(), 1);  // the connection stays open between calls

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

    // No service, no user agent, no authenticator: "QZMD" and neither line. The endpoint serves
    // one connection at a time.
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
        TunnelServer server(
            Pki().Cert("server"), Pki().Key("server"),
            [&c](TunnelRequest const&, int) {
                return TunnelReply{c.status, c.length, Reply::Value(QZ_TAny(6))};
            },
            QZM_TClient::kTunnelPort);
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
    TunnelServer server(
        Pki().Cert("server"), Pki().Key("server"),
        [](TunnelRequest const&, int index) {
            return index == 0 ? TunnelReply{200, TunnelReply::Length::kNormal,
                                            Reply::Compressed(QZ_TAny(5))}
                              : TunnelReply{200, TunnelReply::Length::kNormal,
                                            Reply::Failure(QZ_TAny(QZM_EIllegalArgument{}))};
        },
        QZM_TClient::kTunnelPort);
    QZM_TClient client(QZ_TString("localhost"), 443);
    EXPECT_EQ(static_cast<int>(client.RPC(QZ_TString("z"))), 5);
    EXPECT_THROW(client.RPC(QZ_TString("f")), QZM_EIllegalArgument);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the namespace is the process's own from here on.
    gPrivateNetwork = corvane::testdouble::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
