// The server's account services for sign-in tests: "AAServer" and "TunnelServer" on the
// messaging server framework (direct, found through the locator double), the same services
// behind the tunnel route ("POST /cv/rpc/<service>"), and the HTTPS authentication routes
// "/cv/auth/...". Every route and method records what it received; the test's script decides
// what goes back.
//
// Sessions are issued by the double ("S-1", "S-2", ...) on every successful sign-in;
// "aa.getuser" knows only those and answers "EXC-NOSESSION" for any other.
#ifndef CORVANE_TESTDOUBLE_ACCOUNT_SERVICES_H
#define CORVANE_TESTDOUBLE_ACCOUNT_SERVICES_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cvt_httpsserver.h"
#include "locator_server.h"
#include "qz_tany.h"
#include "qz_tdict.h"
#include "tunnel_route.h"

namespace corvane::testdouble {

// The fields of the user record the double packs by hand, in the record's own layout.
struct UserFields {
    std::string id = "u-1";
    std::int32_t number = 7;
    std::string type = "local";
    std::string name = "alice";
    std::string eMail = "alice@example.test";
    std::string admin = "Y";
    std::string displayName = "Alice";
    std::string description = "first user";
    std::string language;
    // 2 appends two values (an integer and a text) that a reader of version 1 does not know.
    std::int16_t version = 1;
};

// A packed "A_TUser" made from the fields, for replies.
QZ_TAny PackedUser(UserFields const& fields);

// One answer of an HTTPS route.
struct HttpAnswer {
    unsigned status = 200;
    std::string body;
    // Sent as "X-CV-ERR" when withCvErr (empty text included).
    bool withCvErr = false;
    std::string cvErr;
    int delayMs = 0;
    // The body is a new session id of the double (body is then ignored).
    bool newSession = false;

    static HttpAnswer Session() { return {200, {}, false, {}, 0, true}; }
    static HttpAnswer Pending(int delayMs = 0) { return {200, {}, false, {}, delayMs, false}; }
    static HttpAnswer Refused(unsigned status, std::string cvErr) {
        return {status, {}, true, std::move(cvErr), 0, false};
    }
    static HttpAnswer Status(unsigned status) { return {status, {}, false, {}, 0, false}; }
};

struct AccountScript {
    std::string user = "alice";
    std::string password = "s3cret";
    UserFields userRecord;

    // "aa.login" over the direct transport.
    enum class DirectLogin { kSession, kIllegal, kFailure };
    DirectLogin directLogin = DirectLogin::kSession;
    std::string directLoginFailure = "EXC-LOGINFAILED";

    // "/cv/auth/login.idp" for the right user and password (a wrong one: {"Error":
    // "EXC-LOGINFAILED"}).
    enum class HttpsLogin {
        kJson,         // application/json {"AA-Session": session}
        kJsonCharset,  // "application/json; charset=utf-8" with the same object
        kPlainText,    // text/plain, the session as the body
        kEmptyObject,  // application/json {}
        kPlainEmpty,   // text/plain, empty body
    };
    HttpsLogin httpsLogin = HttpsLogin::kJson;
    // "/cv/auth/login.idp" answers this late (a sign-in that is still being checked).
    int loginDelayMs = 0;

    // "startSession" answers in order, the last one repeating; a text that is not empty is a
    // one-time code that "aa.loginidp" takes.
    std::vector<QZ_TAny> startSession;
    bool loginIdpWithUser = true;
    // "/cv/auth/startsession.idp" answers in order, the last one repeating.
    std::vector<HttpAnswer> startSessionHttps = {HttpAnswer::Session()};

    // "aa.setSessionAttr" for a known session.
    QZ_TAny sessionAttrAnswer = QZ_TAny(true);
    bool logoutFails = false;
    // The single sign-on's authentication request (GET kAuthRequestPath): its body is the
    // identity provider's sign-in page that the client opens in the browser.
    HttpAnswer authRequest = {200, "https://idp.example.test/authorize", false, {}, 0, false};
    // "POST /cv/auth/forgotpw.idp".
    HttpAnswer forgotPassword = HttpAnswer::Status(200);
    std::string authMethodsJson =
        R"([{"type":"usr-pw"},{"type":"oidc","name":"corp","label":"Corp SSO"},)"
        R"({"type":"oidc","name":"nested","params":{"scopes":["openid","email"],"max":3}}])";
    std::string versionJson = R"({"version":"9.4.1","build":1234,"api":[1,2]})";
};

struct AccountCall {
    std::string transport;  // "direct" or "tunnel"
    std::string service;
    std::string method;
    QZ_TDict request;
    // The request as printed, to look for texts that must not be there.
    std::string printed;
    // The value of "Corvane-Session" in a tunnelled call, empty when absent.
    std::string sessionHeader;
};

struct HttpsCall {
    std::string method;
    std::string target;
    std::string head;
    std::string body;
};

class AccountServices {
  public:
    static constexpr char const* kAuthRequestPath = "/cv/auth/oidc/authrequest.idp";

    // Routes on the HTTPS server (the tunnel and "/cv/auth/..."); with direct, also the two
    // services on the server framework, which register with the locator that QZ_QZMD names.
    AccountServices(CorvaneTest::HttpsServer& server, AccountScript script, bool direct);
    ~AccountServices();
    AccountServices(AccountServices const&) = delete;
    AccountServices& operator=(AccountServices const&) = delete;

    std::vector<AccountCall> Calls() const;
    std::vector<HttpsCall> HttpsCalls() const;
    std::vector<std::string> IssuedSessions() const;
    // A session issued elsewhere (by the file service, say), known to "aa.getuser" from now on.
    void AdmitSession(std::string const& session);
    // A session that "aa.getuser" answers with this user's record (a session id issued by
    // another part of the double, such as the file routes, so both accept it).
    void AddSession(std::string const& session, UserFields const& user);

    struct State;

  private:
    std::shared_ptr<State> mState;
    std::unique_ptr<TunnelRoute> mTunnel;
    std::unique_ptr<GreetingService> mAccountService;
    std::unique_ptr<GreetingService> mTunnelService;
};

}  // namespace corvane::testdouble

#endif
