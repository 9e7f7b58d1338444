// The account proxy against the account services of the test double, in a private network
// namespace: the locator on 8088 with "AAServer" and "TunnelServer" registered for the direct
// transport, and the HTTPS server on 443 with the tunnel route and the "/cv/auth/..." routes.
// Each test runs the proxy in both transports where both exist.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "aa_test_support.h"
#include "aa_tproxy.h"
#include "account_services.h"
#include "cvt_httpsserver.h"
#include "locator_server.h"
#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qzm_tclient.h"

namespace {

using aa_test::MessageOf;
using corvane::testdouble::AccountCall;
using corvane::testdouble::AccountScript;
using corvane::testdouble::AccountServices;
using corvane::testdouble::HttpAnswer;
using corvane::testdouble::LocatorServer;
using Leaf = CorvaneTest::TestPki::Leaf;
using namespace std::chrono_literals;

// Short pacing, so the wait's rules show within a second or two.
A_TProxy::WaitTiming FastTiming() {
    A_TProxy::WaitTiming timing;
    timing.initialDelay = 20ms;
    // Five times the pause, so a wait that is never answered makes only a handful of polls before
    // it gives up.
    timing.limit = 1500ms;
    // The unit behind the least times in the wait tests: two paced rounds take at least 600 ms,
    // one takes 300 ms.
    timing.pause = 300ms;
    timing.errorPause = 100ms;
    // Separates a quick empty answer, which is followed by the pause, from a long poll, which is
    // followed by the next poll at once. The tests stay clear of the edge: they use an undelayed
    // answer and one of 400 ms.
    timing.longPoll = 250ms;
    return timing;
}

// The parameter is the transport: true for the tunnel, false for direct. SetUp only brings up the
// locator; a test calls Start() for the rest, with the script it needs.
class Proxy : public aa_test::NetworkTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        NetworkTest::SetUp();
        // GTEST_SKIP in the base class returns only from the base SetUp, so without this check the
        // locator would be started outside the private network.
        if (IsSkipped()) {
            return;
        }
        // Replaces an inherited value and stays set for the whole process; each SetUp writes the
        // same one.
        setenv("QZ_QZMD", "127.0.0.1", 1);
        locator = std::make_unique<LocatorServer>();
    }
    void TearDown() override {
        // Users go before what they use: the proxy first, the locator last. This also runs after a
        // skipped SetUp, when the pointers are still null and reset() does nothing.
        proxy.reset();
        services.reset();
        server.reset();
        locator.reset();
        // Puts the process-wide transport default back to direct, so the next test doesn't inherit
        // the tunnel.
        NetworkTest::TearDown();
    }

    bool Tunnelled() const { return GetParam(); }

    // For the next case of a table: a fresh locator, so the services register anew.
    void Restart() {
        proxy.reset();
        services.reset();
        server.reset();
        locator.reset();
        locator = std::make_unique<LocatorServer>();
    }

    // Brings up server, services and proxy in that order. The reference returned is to the
    // fixture's own proxy and is valid until Restart() or TearDown().
    A_TProxy& Start(AccountScript script = {}, Leaf leaf = Leaf::Good) {
        // The assignment would build a new server while the old one still held the fixed port, so
        // a test that starts again in a loop has to call Restart() in between.
        server = std::make_unique<CorvaneTest::HttpsServer>(*aa_test::Pki(), leaf, "127.0.0.1",
                                                            QZM_TClient::kTunnelPort);
        // The services register with the locator over the direct transport.
        QZM_TClient::SetDefaultTunneling(false);
        services = std::make_unique<AccountServices>(*server, std::move(script), true);
        // Set before the proxy is built, so that it, and any further proxy a test builds itself,
        // is created under the transport of the parameter.
        QZM_TClient::SetDefaultTunneling(Tunnelled());
        proxy = std::make_unique<A_TProxy>("127.0.0.1");
        // Has to precede the first wait of a test, whose time bounds are worked out from these
        // values.
        proxy->SetWaitTimingForTesting(FastTiming());
        return *proxy;
    }

    // Gives copies in the order of Calls(), so tests can tell the first call from the second by
    // index. Requests to the "/cv/auth/..." routes are not in there; those are read from
    // HttpsCalls().
    std::vector<AccountCall> CallsOf(std::string const& method) const {
        std::vector<AccountCall> found;
        for (auto const& call : services->Calls()) {
            if (call.method == method) {
                found.push_back(call);
            }
        }
        return found;
    }

    std::unique_ptr<LocatorServer> locator;
    std::unique_ptr<CorvaneTest::HttpsServer> server;
    std::unique_ptr<AccountServices> services;
    std::unique_ptr<A_TProxy> proxy;
};

// A value that holds no text makes the cast raise, which fails the test instead of comparing as an
// empty text.
std::string Text(QZ_TAny const& value) {
    return QZ_DynamicCastTo<QZ_TString>(value).c_str();
}

// Each TEST_P of Proxy runs twice, named for example
// "Transport/Proxy.SessionCallsNeedASession/Direct" and the same with "/Tunnel".
INSTANTIATE_TEST_SUITE_P(Transport, Proxy, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "Tunnel" : "Direct"; });

TEST_P(Proxy, LoginSendsThePasswordOverHttpsOnly) {
    A_TProxy& p = Start();
    QZ_TDict const answer = p.Login("alice", "s3cret");
    EXPECT_EQ(Text(answer["session.id"]), "S-1");
    EXPECT_STREQ(QZ_DynamicCastTo<A_TUser>(answer["user"]).GetName().c_str(), "alice");

    auto const https = services->HttpsCalls();
    // One entry in both transports: calls sent through the tunnel are recorded in Calls(), not
    // here.
    ASSERT_EQ(https.size(), 1u);
    EXPECT_EQ(https[0].target, "/cv/auth/login.idp");
    EXPECT_NE(https[0].body.find("pw=s3cret"), std::string::npos);
    for (auto const& call : services->Calls()) {
        // Searches the printed form of each recorded call, so the password would be found in
        // whatever field it travelled.
        EXPECT_EQ(call.printed.find("s3cret"), std::string::npos) << call.method;
        EXPECT_EQ(call.transport, Tunnelled() ? "tunnel" : "direct");
    }
    EXPECT_TRUE(CallsOf("aa.login").empty());
    // The user is read with the new session; tunnelled, the header is already on that call.
    auto const getUser = CallsOf("aa.getuser");
    ASSERT_EQ(getUser.size(), 1u);
    EXPECT_EQ(Text(getUser[0].request["P1"]), "S-1");
    EXPECT_EQ(getUser[0].sessionHeader, Tunnelled() ? "S-1" : "");
}

TEST_P(Proxy, LoginRefusesWhileASessionIsHeld) {
    A_TProxy& p = Start();
    p.Login("alice", "s3cret");
    // The count is taken before the second login to show that the refusal is made locally: no
    // request leaves the proxy.
    auto const before = services->HttpsCalls().size();
    EXPECT_EQ(MessageOf([&] { p.Login("alice", "s3cret"); }), "EXC-ALREADYLOGGEDIN");
    EXPECT_EQ(services->HttpsCalls().size(), before);
    EXPECT_TRUE(p.Logout(5000));
    // Logging out clears the way for a new login, and the services hand out the next session, S-2
    // after S-1.
    EXPECT_EQ(Text(p.Login("alice", "s3cret")["session.id"]), "S-2");
}

TEST_P(Proxy, LoginWithoutASessionFails) {
    using Kind = AccountScript::HttpsLogin;
    // The two ways to answer without a session: a JSON object that lacks it, and a plain text that
    // is empty. Both have to end in an exception, not in a proxy that holds an empty session.
    for (Kind kind : {Kind::kEmptyObject, Kind::kPlainEmpty}) {
        SCOPED_TRACE(static_cast<int>(kind));
        AccountScript script;
        script.httpsLogin = kind;
        A_TProxy& p = Start(script);
        try {
            p.Login("alice", "s3cret");
            ADD_FAILURE() << "signed in without a session";
        } catch (QZ_EException const& error) {
            EXPECT_STREQ(error.QZ_Message().c_str(), "EXC-LOGINFAILED");
            // The exception's data names the user, which the message alone doesn't.
            EXPECT_EQ(Text(error.QZ_Data()), "alice");
        }
        EXPECT_FALSE(p.HasSession());
        EXPECT_TRUE(services->Calls().empty()) << "nothing is asked with an empty session";
        // The next round calls Start() again, which needs the port free and a locator without the
        // old registrations.
        Restart();
    }
}

TEST_P(Proxy, WrongPasswordIsTheServersRefusal) {
    A_TProxy& p = Start();
    EXPECT_EQ(MessageOf([&] { p.Login("alice", "wrong"); }), "EXC-LOGINFAILED");
    // A refused login leaves no state behind, so the same proxy can try again without a logout.
    EXPECT_FALSE(p.HasSession());
}

TEST_P(Proxy, SessionCallsNeedASession) {
    A_TProxy& p = Start();
    // Without a session the first two calls raise, while Logout() reports false. All three are
    // decided in the proxy: the services have recorded nothing afterwards.
    EXPECT_EQ(MessageOf([&] { p.SetApplicationName("Corvane Syncer"); }), "EXC-NOSESSION");
    EXPECT_EQ(MessageOf([&] { p.GetUserOfCurrentSession(); }), "EXC-NOSESSION");
    EXPECT_FALSE(p.Logout(5000));
    EXPECT_TRUE(services->Calls().empty());

    p.Login("alice", "s3cret");
    EXPECT_TRUE(p.SetApplicationName("Corvane Syncer"));
    auto const tag = CallsOf("aa.setSessionAttr");
    ASSERT_EQ(tag.size(), 1u);
    // The name travels as a pair: the attribute's key in P2, its value in P3.
    EXPECT_EQ(Text(tag[0].request["P2"]), "app-name");
    EXPECT_EQ(Text(tag[0].request["P3"]), "Corvane Syncer");
    EXPECT_STREQ(p.GetUserOfCurrentSession().GetEMail().c_str(), "alice@example.test");

    EXPECT_TRUE(p.Logout(5000));
    auto const logout = CallsOf("aa.logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_TRUE(logout[0].request["P2"] == QZ_TAny(true));
    // The login is among the HTTPS calls as well, so the whole list is searched. Only a tunnelled
    // logout also unregisters the session at the HTTPS endpoint; a direct one stops at
    // "aa.logout".
    bool unregistered = false;
    for (auto const& call : services->HttpsCalls()) {
        unregistered = unregistered || call.target == "/cv/auth/logout.idp?ur=1";
    }
    EXPECT_EQ(unregistered, Tunnelled());
    EXPECT_FALSE(p.HasSession());
}

TEST_P(Proxy, ApplicationNameAnswerIsReadAsABoolean) {
    struct Case {
        char const* name;
        QZ_TAny answer;
        bool accepted;
        bool result;
    };
    // Only a real boolean is accepted. The integer 1 and the text "true" are not converted but
    // raise, so an unexpected answer can't pass for success.
    Case const cases[] = {
        {"true", QZ_TAny(true), true, true},
        {"false", QZ_TAny(false), true, false},
        {"an integer", QZ_TAny(1), false, false},
        {"a text", QZ_TAny("true"), false, false},
        {"the illegal variant", QZ_TAny(), false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        AccountScript script;
        script.sessionAttrAnswer = c.answer;
        A_TProxy& p = Start(script);
        p.Login("alice", "s3cret");
        if (c.accepted) {
            EXPECT_EQ(p.SetApplicationName("Corvane Syncer"), c.result);
        } else {
            EXPECT_THROW(p.SetApplicationName("Corvane Syncer"), QZ_EIllegalCast);
        }
        // Neither a false answer nor a failed cast costs the proxy its session.
        EXPECT_TRUE(p.HasSession());
        Restart();
    }
}

TEST_P(Proxy, FailedLogoutStillDropsTheSessionAndKeepsItOutOfTheError) {
    AccountScript script;
    script.logoutFails = true;
    A_TProxy& p = Start(script);
    p.Login("alice", "s3cret");
    // The server's refusal is still raised, but the proxy has given up its session by then. Were
    // it kept, the next Login() would end in "EXC-ALREADYLOGGEDIN".
    std::string const message = MessageOf([&] { p.Logout(5000); });
    EXPECT_NE(message.find("EXC-NOSESSION"), std::string::npos);
    // S-1 is the session of the login above; an error text may end up in a log, so the ID must not
    // be in it.
    EXPECT_EQ(message.find("S-1"), std::string::npos);
    EXPECT_FALSE(p.HasSession());
}

TEST_P(Proxy, MethodListAndVersionComeInBothForms) {
    A_TProxy& p = Start();
    QZ_TArray const methods = p.ListAuthenticationMethods(5000);
    ASSERT_EQ(methods.Size(), 3u);
    // The same nested shape is expected from the packed answer and from the converted JSON, so
    // callers needn't know the transport.
    QZ_TDict const& nested = QZ_DynamicCastTo<QZ_TDict>(methods[2]);
    EXPECT_EQ(Text(nested["name"]), "nested");
    EXPECT_TRUE(QZ_DynamicCastTo<QZ_TDict>(nested["params"]).HasKey("scopes"));
    EXPECT_EQ(Text(p.GetServerVersionInfo(5000)["version"]), "9.4.1");
    // Tunnelled, the list comes from the HTTPS endpoint, so the service method isn't called at
    // all.
    EXPECT_EQ(CallsOf("aa.listAuthMeths").size(), Tunnelled() ? 0u : 1u);
}

TEST_P(Proxy, GivenSessionTravelsWithEveryTunnelledCall) {
    Start();
    A_TProxy& p = *proxy;
    p.Login("alice", "s3cret");
    // This proxy never logs in: it takes over S-1, the first session the fresh services gave out,
    // from its constructor.
    A_TProxy second("127.0.0.1", "S-1");
    EXPECT_STREQ(second.GetUserOfCurrentSession().GetName().c_str(), "alice");
    auto const getUser = CallsOf("aa.getuser");
    // The first "aa.getuser" belongs to the login of p, the second to the proxy that was given its
    // session.
    ASSERT_EQ(getUser.size(), 2u);
    EXPECT_EQ(getUser[1].sessionHeader, Tunnelled() ? "S-1" : "");
}

TEST_P(Proxy, EmptyHostTakesTheEnvironment) {
    setenv("QZ_SERVER", "server.example.test", 1);
    A_TProxy const fromEnvironment("");
    A_TProxy const fromNull(nullptr);
    // The first two proxies still answer with the server's name below, so the host is read when a
    // proxy is built, not when it is asked for. Null and the empty text are treated alike.
    unsetenv("QZ_SERVER");
    A_TProxy const unset("");
    EXPECT_STREQ(const_cast<A_TProxy&>(fromEnvironment).Client().Host().c_str(),
                 "server.example.test");
    EXPECT_STREQ(const_cast<A_TProxy&>(fromNull).Client().Host().c_str(), "server.example.test");
    EXPECT_STREQ(const_cast<A_TProxy&>(unset).Client().Host().c_str(), "");
}

// --- the single sign-on wait ----------------------------------------------------------------

struct WaitCase {
    char const* name;
    // One answer for each poll, in order. The test also takes their number as the exact count of
    // polls expected.
    std::vector<HttpAnswer> answers;
    // Expected: a session, or the refusal's status and text.
    bool signedIn;
    // Looked at only when signedIn is false; the successful cases put 0 and an empty text here.
    std::uint32_t status;
    char const* err;
    // Least time the wait takes (the pauses it must make).
    std::chrono::milliseconds atLeast;
};

// A suite of its own, since instances are tied to the class: tests written for Proxy would run in
// both transports.
class Wait : public Proxy {};
INSTANTIATE_TEST_SUITE_P(Tunnel, Wait, ::testing::Values(true));

TEST_P(Wait, AnswersOfTheHttpsPoll) {
    // 401 and 410 end the wait; 404, 500 and an empty answer don't. Each of those costs one pause
    // of 300 ms, so two 404s before the session give at least 600 ms and a single 500 gives 300
    // ms.
    std::vector<WaitCase> const cases = {
        {"session at once", {HttpAnswer::Session()}, true, 0, "", 0ms},
        {"401 refuses", {HttpAnswer::Refused(401, "SSO_DENIED")}, false, 401, "SSO_DENIED", 0ms},
        {"410 refuses", {HttpAnswer::Refused(410, "CODE_GONE")}, false, 410, "CODE_GONE", 0ms},
        {"404 polls again after a pause",
         {HttpAnswer::Status(404), HttpAnswer::Status(404), HttpAnswer::Session()},
         true,
         0,
         "",
         600ms},
        {"500 polls again after a pause",
         {HttpAnswer::Refused(500, ""), HttpAnswer::Session()},
         true,
         0,
         "",
         300ms},
        {"a quick empty answer is paced",
         {HttpAnswer::Pending(), HttpAnswer::Pending(), HttpAnswer::Session()},
         true,
         0,
         "",
         600ms},
    };
    for (WaitCase const& c : cases) {
        SCOPED_TRACE(c.name);
        AccountScript script;
        script.startSessionHttps = c.answers;
        A_TProxy& p = Start(script);
        auto const start = std::chrono::steady_clock::now();
        // The result has one of two shapes: "session.id" with "user" after success, "status" with
        // "err" after a refusal. A refusal is returned, not raised.
        QZ_TDict const answer = p.WaitUntilLoggedIn("id-1", "corp");
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
        if (c.signedIn) {
            EXPECT_FALSE(Text(answer["session.id"]).empty());
            EXPECT_STREQ(QZ_DynamicCastTo<A_TUser>(answer["user"]).GetName().c_str(), "alice");
            EXPECT_TRUE(p.HasSession());
        } else {
            EXPECT_TRUE(answer["status"] == QZ_TAny(static_cast<unsigned>(c.status)));
            EXPECT_EQ(Text(answer["err"]), c.err);
            EXPECT_FALSE(p.HasSession());
        }
        // Equal, not just at least: no poll may follow the answer that settled the wait.
        EXPECT_EQ(services->HttpsCalls().size(), c.answers.size());
        Restart();
    }
}

TEST_P(Wait, LongPollIsAnsweredAtOnce) {
    AccountScript script;
    // 400 ms is above the longPoll of 250 ms. With a pause after each, the run would take 400 +
    // 300 + 400 + 300 = 1400 ms and miss the limit of 1300 checked below.
    script.startSessionHttps = {HttpAnswer::Pending(400), HttpAnswer::Pending(400),
                                HttpAnswer::Session()};
    A_TProxy& p = Start(script);
    auto const start = std::chrono::steady_clock::now();
    p.WaitUntilLoggedIn("id-1", "");
    // Two long polls of 400 ms and no pause of 300 ms after either.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1300ms);
    EXPECT_EQ(services->HttpsCalls().size(), 3u);
}

TEST_P(Wait, CancelAndTimeLimit) {
    AccountScript script;
    // The single pending answer serves all polls of this test, so a wait can end only by
    // cancelling or by the time limit.
    script.startSessionHttps = {HttpAnswer::Pending()};
    A_TProxy& p = Start(script);
    // The callback is asked before the first poll, so cancelling at once sends no request.
    EXPECT_EQ(p.WaitUntilLoggedIn("id-1", "", [] { return true; }).Entries(), 0u);
    EXPECT_TRUE(services->HttpsCalls().empty());

    int rounds = 0;
    // Asked once a round, ahead of the poll: rounds 1 and 2 poll, round 3 cancels, which makes two
    // requests.
    EXPECT_EQ(p.WaitUntilLoggedIn("id-1", "", [&] { return ++rounds == 3; }).Entries(), 0u);
    EXPECT_EQ(services->HttpsCalls().size(), 2u);

    auto const start = std::chrono::steady_clock::now();
    // Running out of time raises, which keeps it apart from cancelling, whose mark is the empty
    // dictionary.
    EXPECT_THROW(p.WaitUntilLoggedIn("id-1", ""), QZ_ESocketTimeOutException);
    auto const elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LT(elapsed, 3000ms);
    // Paced: about one poll per pause, not thousands.
    EXPECT_LE(services->HttpsCalls().size(), 2u + 7u);
    EXPECT_FALSE(p.HasSession());
}

TEST_P(Wait, SessionIdIsNeverPrinted) {
    AccountScript script;
    // The 404 and the 500 make the wait write to stdout before the session arrives, so there is
    // output to search.
    script.startSessionHttps = {HttpAnswer::Status(404), HttpAnswer::Refused(500, "busy"),
                                HttpAnswer::Session()};
    A_TProxy& p = Start(script);
    ::testing::internal::CaptureStdout();
    QZ_TDict const answer = p.WaitUntilLoggedIn("id-1", "");
    // Ends the capture before the checks, so that their own messages reach the console.
    std::string const printed = ::testing::internal::GetCapturedStdout();
    std::string const session = Text(answer["session.id"]);
    // An empty text is found in any string, so the search below would mean nothing without a real
    // session ID.
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(printed.find(session), std::string::npos) << printed;
    EXPECT_NE(printed.find("500 : busy"), std::string::npos) << printed;
}

// A direct proxy whose HTTPS attempt fails (a certificate nobody trusts) polls "startSession"
// on the tunnel service from then on.
class DirectWait : public Proxy {};
// Direct only: a tunnelled proxy has no such second way to poll.
INSTANTIATE_TEST_SUITE_P(Direct, DirectWait, ::testing::Values(false));

TEST_P(DirectWait, PollsTheTunnelServiceAfterTheHttpsAttemptFailed) {
    AccountScript script;
    // Only a text counts as a code. The integer and the illegal variant are passed over, each with
    // a pause, and "C-9" ends the polling.
    script.startSession = {QZ_TAny(5), QZ_TAny(), QZ_TAny("C-9")};
    // The login answer then lacks the user, which makes the proxy read it in a call of its own.
    script.loginIdpWithUser = false;
    A_TProxy& p = Start(script, Leaf::Untrusted);
    auto const start = std::chrono::steady_clock::now();
    QZ_TDict const answer = p.WaitUntilLoggedIn("id-7", "corp");
    // Not the code itself: "C-9" is exchanged for this session through "aa.loginidp".
    EXPECT_EQ(Text(answer["session.id"]), "S-1");
    // Two answers that were no code, each followed by a pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);

    auto const polls = CallsOf("startSession");
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(polls[0].service, "TunnelServer");
    EXPECT_EQ(Text(polls[0].request["P1"]), "corp");
    EXPECT_EQ(Text(polls[0].request["P2"]), "id-7");
    auto const login = CallsOf("aa.loginidp");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(Text(login[0].request["P1"]), "C-9");
    EXPECT_EQ(Text(login[0].request["P2"]), "tnl");
    // The parameter is left out altogether, and those after it keep their numbers, P4 and P5.
    EXPECT_FALSE(login[0].request.HasKey("P3"));
    EXPECT_EQ(Text(login[0].request["P4"]), "corp");
    EXPECT_FALSE(Text(login[0].request["P5"]).empty());
    // The answer carried no user: it is read with the new session.
    auto const getUser = CallsOf("aa.getuser");
    ASSERT_EQ(getUser.size(), 1u);
    EXPECT_EQ(Text(getUser[0].request["P1"]), "S-1");
    EXPECT_STREQ(QZ_DynamicCastTo<A_TUser>(answer["user"]).GetName().c_str(), "alice");
}

TEST_P(DirectWait, EmptyCodeMeansConsumed) {
    AccountScript script;
    script.startSession = {QZ_TAny("")};
    A_TProxy& p = Start(script, Leaf::Untrusted);
    QZ_TDict const answer = p.WaitUntilLoggedIn("id-7", "");
    // An empty text is final, unlike an answer that is no text: it is reported in the shape of an
    // HTTPS refusal, and no login is tried with it.
    EXPECT_TRUE(answer["status"] == QZ_TAny(410));
    EXPECT_EQ(Text(answer["err"]), "CODE_ALREADY_CONSUMED");
    EXPECT_TRUE(CallsOf("aa.loginidp").empty());
}

}  // namespace

AA_TEST_MAIN()
