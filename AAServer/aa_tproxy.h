// The client side of the server's account service "AAServer": sign-in methods, sign-in by name
// and password, single sign-on in the browser, sign-out, the user of a session and the
// application tag of a session. The proxy keeps the session id of the sign-in it performed.
//
// Each call takes the tunnelled or the direct form after the transport that its messaging
// client fixed when it was built. The password goes to the server over HTTPS only, whichever
// the transport. A session id is a secret: the proxy never logs, prints or puts it into an
// error text.
//
// A proxy is used by one thread at a time; it has no lock of its own.
#ifndef AA_TPROXY_H
#define AA_TPROXY_H

#include <chrono>
#include <functional>

#include "aa_tuser.h"
#include "qz_tarray.h"
#include "qz_tdict.h"
#include "qz_tstring.h"
#include "qzm_tclient.h"

class A_TProxy {
  public:
    // Texts of the server's account failures; the proxy raises some of them itself, as plain
    // QZ_EException with the text as message.
    static constexpr char const* EXC_LOGIN_FAILED = "EXC-LOGINFAILED";
    static constexpr char const* EXC_LOGIN_NOT_ALLOWED = "EXC-LOGINNOTALLOWED";
    static constexpr char const* EXC_ALREADY_LOGGED_IN = "EXC-ALREADYLOGGEDIN";
    static constexpr char const* EXC_NOSESSION = "EXC-NOSESSION";
    static constexpr char const* EXC_MAX_SESSIONS_REACHED = "EXC-MAXSESSIONSREACHED";

    static constexpr int kLoginTimeOut = 70000;
    static constexpr int kSessionCallTimeOut = 30000;

    // The pacing of the single sign-on wait. Tests shorten it; the defaults are the product's.
    struct WaitTiming {
        std::chrono::milliseconds initialDelay{1000};
        std::chrono::milliseconds limit{180000};
        // Pause after an answer that was no long poll (quick, or not a success).
        std::chrono::milliseconds pause{1000};
        // Pause after a failed attempt.
        std::chrono::milliseconds errorPause{2000};
        // A successful empty answer that took at least this long was a long poll: poll again
        // at once.
        std::chrono::milliseconds longPoll{1000};
        int httpsTimeOut = 30000;
        int startSessionTimeOut = 40000;
        int loginIdpTimeOut = 120000;
    };

    // A null or empty host takes QZ_SERVER from the environment. Nothing connects here.
    explicit A_TProxy(char const* host);
    // As above, holding the given session and sending it with every tunnelled call.
    A_TProxy(char const* host, QZ_TString const& sessionId);
    ~A_TProxy();
    A_TProxy(A_TProxy const&) = delete;
    A_TProxy& operator=(A_TProxy const&) = delete;

    QZ_TArray ListAuthenticationMethods(int timeOut);
    QZ_TDict GetServerVersionInfo(int timeOut);
    // "session.id" and "user" of the new session; EXC-ALREADYLOGGEDIN while one is held.
    QZ_TDict Login(QZ_TString const& user, QZ_TString const& password);
    // Waits for the single sign-on named by the sign-in id: "session.id" and "user" on
    // success, "status" and "err" when the server refused, empty when cancel answered true.
    // QZ_ESocketTimeOutException once the time limit has passed.
    QZ_TDict WaitUntilLoggedIn(
        QZ_TString const& signInId, QZ_TString const& identityProvider,
        std::function<bool()> cancel = [] { return false; });
    // False without a session. The session is dropped even when signing out fails.
    bool Logout(int timeOut);
    A_TUser GetUserOfSession(QZ_TString const& sessionId);
    A_TUser GetUserOfCurrentSession();
    bool SetApplicationName(QZ_TString const& applicationName);

    QZM_TClient& Client() { return mClient; }
    bool HasSession() const { return !mSessionId.Empty(); }
    void SetWaitTimingForTesting(WaitTiming const& timing) { mTiming = timing; }

  private:
    void AdoptSession(QZ_TString const& sessionId);
    QZ_TDict WaitRounds(QZ_TString const& signInId, QZ_TString const& identityProvider,
                        std::function<bool()> const& cancel);

    QZM_TClient mClient;
    QZ_TString mSessionId;
    WaitTiming mTiming;
};

#endif
