// The one-shot HTTPS authentication calls against the test double's routes on port 443 of a
// private network namespace: each endpoint's answer kinds, the form and query they send, the
// named failure of each network step, the one deadline over the exchange, and the JSON
// conversion.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "aa_authenticationutils.h"
#include "aa_test_support.h"
#include "account_services.h"
#include "cvt_httpsserver.h"
#include "cvt_routes.h"
#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qzm_tclient.h"

namespace {

using aa_test::MessageOf;
using corvane::testdouble::AccountScript;
using corvane::testdouble::AccountServices;
using corvane::testdouble::HttpAnswer;
namespace http = boost::beast::http;

// Checks the conversion of parsed JSON into QZ_TAny values and the one-shot HTTPS calls of the
// account service. The conversion tests need no server. The Endpoints tests script an
// AccountServices double on top of an HttpsServer, make their calls against kHost, and compare the
// returned value or the raised message and, where the wire format matters, the requests recorded
// by HttpsCalls(). The server has to exist before the services, which are built on it; a route
// replaced through server->Route() counts for the calls made after it.
QZ_TString const kHost("127.0.0.1");
// Milliseconds. Long enough that a test ends on its answer and not on the limit; the deadline test
// passes its own 1500.
constexpr int kTimeOut = 10000;

TEST(JsonToAny, ConvertsEveryKind) {
    // The parser reads 1 as an unsigned and -2 as a signed integer, hence 1u beside -2 in the
    // expectations; 2.5 is expected as a float, which holds it exactly.
    QZ_TAny const value =
        jasonToAny(nlohmann::json::parse(R"({"list":[1,-2,2.5,true,null,"text"]})"));
    QZ_TDict const& dict = QZ_DynamicCastTo<QZ_TDict>(value);
    ASSERT_EQ(dict.Entries(), 1u);
    QZ_TArray const& list = QZ_DynamicCastTo<QZ_TArray>(dict["list"]);
    ASSERT_EQ(list.Size(), 6u);
    EXPECT_TRUE(list[0] == QZ_TAny(1u));
    EXPECT_TRUE(list[1] == QZ_TAny(-2));
    EXPECT_TRUE(list[2] == QZ_TAny(2.5f));
    EXPECT_TRUE(list[3] == QZ_TAny(true));
    // A null keeps its place as a variant of kIllegal, so later elements don't shift: the text is
    // still element 5.
    EXPECT_EQ(list[4].Type(), QZ_TAny::kIllegal);
    EXPECT_STREQ(QZ_DynamicCastTo<QZ_TString>(list[5]).c_str(), "text");
}

TEST(JsonToAny, NarrowsLargeIntegersToTheirLow32Bits) {
    struct Case {
        char const* json;
        QZ_TAny expected;
    };
    // 4294967297 is 2^32 + 1, whose low 32 bits are 1. -4294967297 is -(2^32 + 1), whose low 32
    // bits are all ones, read as signed: -1. The small values show that each sign keeps its own
    // variant type.
    for (Case const& c : {Case{"4294967297", QZ_TAny(1u)}, Case{"5", QZ_TAny(5u)},
                          Case{"-5", QZ_TAny(-5)}, Case{"-4294967297", QZ_TAny(-1)}}) {
        SCOPED_TRACE(c.json);
        EXPECT_TRUE(jasonToAny(nlohmann::json::parse(c.json)) == c.expected);
    }
    // An empty object still gives a dictionary; the cast would raise if it became the illegal
    // variant.
    EXPECT_EQ(QZ_DynamicCastTo<QZ_TDict>(jasonToAny(nlohmann::json::object())).Entries(), 0u);
}

// A server's answer of nested brackets is refused past 256 levels, however deep it goes, instead
// of running the thread out of stack.
TEST(JsonToAny, NestingIsBoundedAt256Levels) {
    // Builds depth arrays, each inside the last: nested(2) parses "[[]]".
    auto const nested = [](std::size_t depth) {
        return nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
    };
    EXPECT_NO_THROW(jasonToAny(nested(256)));
    // 257 pins the edge just past the accepted 256; 1000000 shows that the limit is checked while
    // descending, not once the bottom is reached.
    for (std::size_t const depth : {257u, 1000000u}) {
        SCOPED_TRACE(depth);
        try {
            jasonToAny(nested(depth));
            ADD_FAILURE() << "accepted";
        } catch (QZ_EException const& error) {
            EXPECT_STREQ(error.QZ_Message().c_str(), "JSON nested deeper than 256 levels");
        }
    }
}

// Nothing is started in SetUp, so each test chooses its script and certificate, and a test can
// first call the host while no server listens.
class Endpoints : public aa_test::NetworkTest {
  protected:
    // May be called again within a test: the old pair is released first, because the new server
    // needs the same fixed port.
    void Start(AccountScript script = {},
               CorvaneTest::TestPki::Leaf leaf = CorvaneTest::TestPki::Leaf::Good) {
        services.reset();
        server.reset();
        server = std::make_unique<CorvaneTest::HttpsServer>(*aa_test::Pki(), leaf, "127.0.0.1",
                                                            QZM_TClient::kTunnelPort);
        // The proxy tests pass true here, where a locator runs for the services to register with;
        // this fixture has none.
        services = std::make_unique<AccountServices>(*server, std::move(script), false);
    }

    // Members are destroyed in reverse order, so the services go before the server they were built
    // on.
    std::unique_ptr<CorvaneTest::HttpsServer> server;
    std::unique_ptr<AccountServices> services;
};

TEST_F(Endpoints, ListsMethodsAndVersionFromJson) {
    Start();
    QZ_TArray const methods = ListAuthenticationMethodsTunnel(kTimeOut, kHost);
    ASSERT_EQ(methods.Size(), 3u);
    QZ_TDict const& nested = QZ_DynamicCastTo<QZ_TDict>(methods[2]);
    // The third method holds an object that holds an array, so these casts succeed only if inner
    // containers are converted too.
    QZ_TDict const& params = QZ_DynamicCastTo<QZ_TDict>(nested["params"]);
    EXPECT_EQ(QZ_DynamicCastTo<QZ_TArray>(params["scopes"]).Size(), 2u);
    QZ_TDict const version = GetServerVersionInfoTunnel(kTimeOut, kHost);
    EXPECT_STREQ(QZ_DynamicCastTo<QZ_TString>(version["version"]).c_str(), "9.4.1");
}

TEST_F(Endpoints, WrongJsonKindIsAnIllegalCast) {
    AccountScript script;
    // Valid JSON, but an array where a dictionary is expected: the error comes from the cast, not
    // from the parser.
    script.versionJson = "[1]";
    Start(script);
    EXPECT_THROW(GetServerVersionInfoTunnel(kTimeOut, kHost), QZ_EIllegalCast);
}

TEST_F(Endpoints, LoginTakesJsonOnlyForTheExactContentType) {
    using Kind = AccountScript::HttpsLogin;
    struct Case {
        Kind kind;
        std::string session;  // expected; "*" for the raw JSON body
    };
    // With a charset added the content type is no longer the exact one, so the body comes back
    // unparsed as the session text. An object without a session gives an empty text and no
    // exception; refusing that is left to the proxy.
    for (Case const& c : {Case{Kind::kJson, "S-1"}, Case{Kind::kPlainText, "S-1"},
                          Case{Kind::kEmptyObject, ""}, Case{Kind::kJsonCharset, "*"}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        AccountScript script;
        script.httpsLogin = c.kind;
        Start(script);
        std::string const session = LoginTunnel(kTimeOut, kHost, "alice", "s3cret").c_str();
        EXPECT_EQ(session, c.session == "*" ? R"({"AA-Session":"S-1"})" : c.session);
        server.reset();
    }
}

TEST_F(Endpoints, LoginSendsTheEncodedFormAndRaisesTheServersError) {
    AccountScript script;
    // The space and the ampersand have to be encoded, as "%20" and "%26"; a bare "&" would end the
    // user field early.
    script.user = "a b&c";
    Start(script);
    EXPECT_STREQ(LoginTunnel(kTimeOut, kHost, "a b&c", "s3cret").c_str(), "S-1");
    EXPECT_EQ(MessageOf([&] { LoginTunnel(kTimeOut, kHost, "alice", "wrong"); }),
              "EXC-LOGINFAILED");
    auto const calls = services->HttpsCalls();
    ASSERT_EQ(calls.size(), 2u);
    // rfind with position 0 tests for a prefix; what follows "apptag1=" is left open.
    EXPECT_EQ(calls[0].body.rfind("user=a%20b%26c&pw=s3cret&apptag1=", 0), 0u) << calls[0].body;
    EXPECT_NE(calls[0].head.find("Content-Type: application/x-www-form-urlencoded"),
              std::string::npos);
    EXPECT_NE(calls[0].head.find("Accept: application/json"), std::string::npos);
}

TEST_F(Endpoints, SingleSignOnPollAnswersAndRefusals) {
    AccountScript script;
    // One answer for each poll, in this order. Pending yields an empty text, while the refusals
    // raise HttpException.
    script.startSessionHttps = {HttpAnswer::Pending(), HttpAnswer::Session(),
                                HttpAnswer::Refused(401, "SSO_DENIED"),
                                HttpAnswer::Refused(500, ""), HttpAnswer::Status(404)};
    Start(script);
    QZ_TString const agent("TestAgent/1");
    auto const poll = [&] { return WhenLoginIDPSucceeded(kTimeOut, agent, kHost, "", "id-1"); };
    EXPECT_STREQ(poll().c_str(), "");
    EXPECT_STREQ(poll().c_str(), "S-1");
    struct Refusal {
        std::uint32_t status;
        char const* text;
    };
    // The server's own text wins when there is one; with an empty text, as for 500, the standard
    // reason phrase of the status is used.
    for (Refusal const& r : {Refusal{401, "SSO_DENIED"}, Refusal{500, "Internal Server Error"},
                             Refusal{404, "Not Found"}}) {
        try {
            poll();
            ADD_FAILURE() << "no refusal for " << r.status;
        } catch (HttpException const& refusal) {
            EXPECT_EQ(refusal.status, r.status);
            EXPECT_STREQ(refusal.what(), r.text);
        }
    }
    auto const calls = services->HttpsCalls();
    ASSERT_FALSE(calls.empty());
    // The empty fourth argument leaves nothing before the first comma of the state; "id-1" and
    // "tnl" follow it.
    EXPECT_EQ(calls[0].target.rfind("/cv/auth/startsession.idp?state=,id-1,tnl&apptag1=", 0), 0u)
        << calls[0].target;
    EXPECT_NE(calls[0].head.find("User-Agent: TestAgent/1"), std::string::npos);
}

TEST_F(Endpoints, UnregisterSendsTheSessionHeaderAndReadsTheBody) {
    Start();
    EXPECT_TRUE(UnregisterSession(kTimeOut, kHost, "S-9"));
    auto const calls = services->HttpsCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].target, "/cv/auth/logout.idp?ur=1");
    EXPECT_NE(calls[0].head.find("Corvane-Session: S-9"), std::string::npos);

    // Status 200 alone is no success: with another body the result is false, without an exception.
    server->Route(http::verb::get, "/cv/auth/logout.idp", CorvaneTest::Text(200, "busy"));
    EXPECT_FALSE(UnregisterSession(kTimeOut, kHost, "S-9"));
}

TEST_F(Endpoints, StatusOutsideSuccessNamesStatusAndReason) {
    Start();
    server->Route(http::verb::get, "/cv/auth/version.idp", CorvaneTest::Text(404, "gone"));
    EXPECT_EQ(MessageOf([&] { GetServerVersionInfoTunnel(kTimeOut, kHost); }),
              "Unexpected status code: 404\nNot Found");
    // Without a reason phrase the standard one stands in.
    server->Route(http::verb::get, "/cv/auth/version.idp", [](CorvaneTest::Exchange& exchange) {
        exchange.Write("HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n");
    });
    EXPECT_EQ(MessageOf([&] { GetServerVersionInfoTunnel(kTimeOut, kHost); }),
              "Unexpected status code: 503\nService Unavailable");
}

TEST_F(Endpoints, DeadlineCoversTheWholeExchange) {
    Start();
    // The expected "read" shows that resolving, connecting and the handshake had succeeded before
    // the time ran out.
    server->Route(http::verb::get, "/cv/auth/version.idp", CorvaneTest::Stall());
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(MessageOf([&] { GetServerVersionInfoTunnel(1500, kHost); }), "read");
    auto const elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound allows 100 ms of slack below the 1500 asked for; the upper one stays well
    // under kTimeOut.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
    EXPECT_LT(elapsed, std::chrono::milliseconds(5000));
    server->Stop();
}

TEST_F(Endpoints, EachNetworkStepFailsUnderItsName) {
    // These two calls have to come before the first Start(). The top-level domain "invalid" is
    // reserved and never resolves, and the second call needs port 443 without a listener.
    EXPECT_EQ(MessageOf([&] { GetServerVersionInfoTunnel(kTimeOut, "host.invalid"); }), "resolve");
    EXPECT_EQ(MessageOf([&] { GetServerVersionInfoTunnel(kTimeOut, kHost); }), "connect");
    // Three different defects of the certificate, one name for the failed step: the message
    // doesn't tell them apart.
    for (auto leaf : {CorvaneTest::TestPki::Leaf::Untrusted, CorvaneTest::TestPki::Leaf::WrongHost,
                      CorvaneTest::TestPki::Leaf::Expired}) {
        SCOPED_TRACE(static_cast<int>(leaf));
        Start({}, leaf);
        EXPECT_EQ(MessageOf([&] { GetServerVersionInfoTunnel(kTimeOut, kHost); }), "handshake");
        server.reset();
    }
}

}  // namespace

AA_TEST_MAIN()
