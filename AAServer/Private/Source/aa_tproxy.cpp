/*
 * Signs a user in and out of the account service and keeps the resulting session. Calls go either
 * through the HTTPS helpers or as RPCs on the messaging client, depending on whether that client
 * tunnels; the password login uses HTTPS in both cases. The session lives in two places,
 * mSessionId and the client's authenticator, and AdoptSession sets both together. A single sign-on
 * wait is a loop in WaitRounds over SignOnWait::Round, which ends with a session, a refusal, a
 * cancellation or the time limit.
 */
#include "aa_tproxy.h"

#include <boost/asio/ip/host_name.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "aa_authenticationutils.h"
#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qzm_tauthenticator.h"

namespace {

constexpr char const* kThisFile = "AAServer/Private/Source/aa_tproxy";
constexpr char const* kService = "AAServer";
constexpr char const* kTunnelService = "TunnelServer";
// The same number as the HTTP status that HttpsRound treats as final, so both transports report a
// used-up sign-in alike.
constexpr std::int32_t kCodeAlreadyConsumed = 410;

// An explicit host wins over the environment. With neither, the result is an empty text and no
// error is raised here.
QZ_TString HostOrEnvironment(char const* host) {
    if (host != nullptr && *host != '\0') {
        return QZ_TString(host);
    }
    char const* const fromEnvironment = std::getenv("QZ_SERVER");
    return fromEnvironment != nullptr ? QZ_TString(fromEnvironment) : QZ_TString();
}

QZ_TString LocalHostName() {
    return QZ_TString(boost::asio::ip::host_name().c_str());
}

QZ_TDict Request(char const* method) {
    QZ_TDict request;
    request.Add("M", QZ_TAny(method));
    return request;
}

[[noreturn]] void Raise(char const* text) {
    QZ_THROW_MSG(QZ_EException, text);
}

using Clock = std::chrono::steady_clock;

}  // namespace

A_TProxy::A_TProxy(char const* host) {
    mClient.SetConnectionAddress(HostOrEnvironment(host), kService, 0, 0);
}

// Delegates first, so the client already has its address when the session is attached.
A_TProxy::A_TProxy(char const* host, QZ_TString const& sessionId) : A_TProxy(host) {
    AdoptSession(sessionId);
}

A_TProxy::~A_TProxy() = default;

// Keeps the remembered id and the credentials of the client in step; the id alone would leave
// later calls without the session.
void A_TProxy::AdoptSession(QZ_TString const& sessionId) {
    mSessionId = sessionId;
    mClient.SetAuthenticator(std::make_shared<QZM_TSessionAuthenticator>(sessionId));
}

QZ_TArray A_TProxy::ListAuthenticationMethods(int timeOut) {
    if (mClient.IsTunnelingEnabled()) {
        return ListAuthenticationMethodsTunnel(timeOut, mClient.Host());
    }
    QZ_TAny const answer = mClient.RPC(timeOut, QZ_TString("aa.listAuthMeths"));
    return QZ_DynamicCastTo<QZ_TArray>(answer);
}

QZ_TDict A_TProxy::GetServerVersionInfo(int timeOut) {
    if (mClient.IsTunnelingEnabled()) {
        return GetServerVersionInfoTunnel(timeOut, mClient.Host());
    }
    QZ_TAny const answer = mClient.RPC(timeOut, QZ_TString("GetServerVersionEx"));
    return QZ_DynamicCastTo<QZ_TDict>(answer);
}

// The password goes over HTTPS whatever the transport: the direct transport is plain TCP. Only
// the calls that follow with the session use the client's own transport.
QZ_TDict A_TProxy::Login(QZ_TString const& user, QZ_TString const& password) {
    // Checked before any traffic, so a second login cannot replace a session that is still held.
    // Logout has to come first.
    if (!mSessionId.Empty()) {
        Raise(EXC_ALREADY_LOGGED_IN);
    }
    QZ_TString const session = LoginTunnel(kLoginTimeOut, mClient.Host(), user, password);
    if (session.Empty()) {
        QZ_THROW_DATA(QZ_EException, EXC_LOGIN_FAILED, user);
    }
    // Must precede the user lookup, so that this RPC already goes out with the new session.
    mClient.SetAuthenticator(std::make_shared<QZM_TSessionAuthenticator>(session));
    A_TUser user_ = GetUserOfSession(session);
    QZ_TDict answer;
    answer.Add("session.id", QZ_TAny(session));
    answer.Add("user", QZ_TAny(std::move(user_)));
    // Stored last: if the user lookup throws, HasSession stays false and Login can be called
    // again.
    mSessionId = session;
    return answer;
}

QZ_TDict A_TProxy::WaitUntilLoggedIn(QZ_TString const& signInId, QZ_TString const& identityProvider,
                                     std::function<bool()> cancel) {
    return WaitRounds(signInId, identityProvider, cancel);
}

namespace {

// The rounds of one single sign-on wait: the HTTPS poll, and for a direct client the
// "startSession" poll on the tunnel service after the first failed HTTPS attempt.
class SignOnWait {
  public:
    // Stores references to the client, the timing and both texts, so the object must not outlive
    // the WaitRounds call that supplies them.
    SignOnWait(QZM_TClient& client, A_TProxy::WaitTiming const& timing, QZ_TString const& signInId,
               QZ_TString const& identityProvider)
        : mClient(client),
          mTiming(timing),
          mSignInId(signInId),
          mIdentityProvider(identityProvider),
          mTunnels(client.IsTunnelingEnabled()) {}

    // Null once a session arrived (in Session()); else the refusal to return.
    std::optional<QZ_TDict> Round(bool& first) {
        try {
            if (first || mTunnels) {
                return HttpsRound();
            }
            first = false;
            return DirectRound();
        } catch (QZ_EException const& error) {
            error.PrintOn(std::cout) << std::endl;
        } catch (std::exception const& error) {
            std::cout << error.what() << std::endl;
        }
        // From here on a direct client uses DirectRound; a tunnelling client returns to HTTPS
        // regardless of the flag.
        first = false;
        std::this_thread::sleep_for(mTiming.errorPause);
        // Null also means "nothing yet"; the loop in WaitRounds tells the two cases apart by
        // looking at Session().
        return std::nullopt;
    }

    QZ_TString const& Session() const { return mSession; }
    A_TUser const& User() const { return mUser; }
    // The HTTPS poll yields a session id without a user, so WaitRounds has to fetch the record
    // itself unless this is true.
    bool HasUser() const { return !mUser.GetID().Empty(); }

  private:
    std::optional<QZ_TDict> HttpsRound() {
        // Measures how long the server held the request, which decides below whether a pause is
        // needed.
        auto const start = Clock::now();
        try {
            mSession =
                WhenLoginIDPSucceeded(mTiming.httpsTimeOut, QZM_TClient::GetDefaultUserAgent(),
                                      mClient.Host(), mIdentityProvider, mSignInId);
        } catch (HttpException const& refusal) {
            std::cout << refusal.status << " : " << refusal.what() << std::endl;
            // These two statuses end the wait and are handed to the caller as a result, not as an
            // exception.
            if (refusal.status == 401 || refusal.status == 410) {
                QZ_TDict answer;
                answer.Add("status", QZ_TAny(static_cast<unsigned int>(refusal.status)));
                answer.Add("err", QZ_TAny(refusal.what()));
                return answer;
            }
            // Another status is no answer to the wait: pause, so a broken server is not
            // asked again at once for the whole wait.
            std::this_thread::sleep_for(mTiming.pause);
            return std::nullopt;
        }
        // With the default timing, an empty answer after 200 ms is followed by a pause of 1 s,
        // while one after 25 s leads straight to the next poll. Without the pause, a server that
        // answers at once would be polled in a tight loop.
        if (mSession.Empty() && Clock::now() - start < mTiming.longPoll) {
            std::this_thread::sleep_for(mTiming.pause);
        }
        return std::nullopt;
    }

    // Created on first use, because a wait that succeeds over HTTPS never needs a second client.
    // It is then kept for the remaining rounds.
    QZM_TClient& TunnelClient() {
        if (!mTunnelClient) {
            mTunnelClient = std::make_unique<QZM_TClient>();
            mTunnelClient->SetConnectionAddress(mClient.Host(), kTunnelService, 0, 0);
        }
        return *mTunnelClient;
    }

    std::optional<QZ_TDict> DirectRound() {
        QZ_TDict start = Request("startSession");
        start.Add("P1", QZ_TAny(mIdentityProvider));
        start.Add("P2", QZ_TAny(mSignInId));
        QZ_TAny const answer = TunnelClient().RPC(mTiming.startSessionTimeOut, start);
        // The type of the answer carries its meaning: no text means the sign-in is still pending,
        // an empty text that the code was already used, and any other text is the code to exchange
        // for a session.
        auto const* code = QZ_CastTo<QZ_TString>(&answer);
        if (code == nullptr) {
            std::this_thread::sleep_for(mTiming.pause);
            return std::nullopt;
        }
        if (code->Empty()) {
            QZ_TDict refusal;
            refusal.Add("status", QZ_TAny(kCodeAlreadyConsumed));
            refusal.Add("err", QZ_TAny("CODE_ALREADY_CONSUMED"));
            return refusal;
        }
        QZ_TDict login = Request("aa.loginidp");
        login.Add("P1", QZ_TAny(*code));
        login.Add("P2", QZ_TAny("tnl"));
        login.Add("P4", QZ_TAny(mIdentityProvider));
        login.Add("P5", QZ_TAny(LocalHostName()));
        // The code came from the tunnel service, but it is redeemed at the account service through
        // the proxy's own client.
        QZ_TAny const signedIn = mClient.RPC(mTiming.loginIdpTimeOut, login);
        auto const* result = QZ_CastTo<QZ_TDict>(&signedIn);
        if (result == nullptr) {
            // Raised inside Round's try block, so it is printed and counts as a failed attempt;
            // the wait goes on after errorPause.
            Raise(A_TProxy::EXC_LOGIN_FAILED);
        }
        QZ_TString const session = QZ_DynamicCastTo<QZ_TString>((*result)["session.id"]);
        if (result->HasKey("user")) {
            mUser = QZ_DynamicCastTo<A_TUser>((*result)["user"]);
        }
        // Assigned after the user has been read: if that cast throws, the session stays empty and
        // the loop does not end with half a result.
        mSession = session;
        return std::nullopt;
    }

    QZM_TClient& mClient;
    A_TProxy::WaitTiming const& mTiming;
    QZ_TString const& mSignInId;
    QZ_TString const& mIdentityProvider;
    bool const mTunnels;
    std::unique_ptr<QZM_TClient> mTunnelClient;
    QZ_TString mSession;
    A_TUser mUser;
};

}  // namespace

QZ_TDict A_TProxy::WaitRounds(QZ_TString const& signInId, QZ_TString const& identityProvider,
                              std::function<bool()> const& cancel) {
    // Taken before the initial delay, so the delay counts towards the limit.
    auto const start = Clock::now();
    std::this_thread::sleep_for(mTiming.initialDelay);
    SignOnWait wait(mClient, mTiming, signInId, identityProvider);
    bool first = true;
    while (wait.Session().Empty()) {
        // Limit and cancellation are looked at between rounds and do not interrupt one. With the
        // defaults, a round begun at 179 s whose HTTPS poll uses its full 30 s ends near 209 s.
        if (Clock::now() - start > mTiming.limit) {
            QZ_THROW(QZ_ESocketTimeOutException);
        }
        if (cancel()) {
            return QZ_TDict();
        }
        if (auto refusal = wait.Round(first)) {
            return std::move(*refusal);
        }
    }
    // Comes before the possible user lookup, which needs the authenticator. Unlike in Login, the
    // session is therefore already held if that lookup throws.
    AdoptSession(wait.Session());
    A_TUser const user = wait.HasUser() ? wait.User() : GetUserOfSession(mSessionId);
    QZ_TDict answer;
    answer.Add("session.id", QZ_TAny(mSessionId));
    answer.Add("user", QZ_TAny(user));
    return answer;
}

bool A_TProxy::Logout(int timeOut) {
    if (mSessionId.Empty()) {
        return false;
    }
    // The id is taken out before the network calls, so the proxy has no session any more even if
    // one of them throws. The explicit reset avoids relying on the state a move leaves behind.
    QZ_TString const session = std::move(mSessionId);
    mSessionId = QZ_TString();
    QZ_TDict request = Request("aa.logout");
    request.Add("P1", QZ_TAny(session));
    request.Add("P2", QZ_TAny(true));
    mClient.RPC(timeOut, request);
    if (mClient.IsTunnelingEnabled()) {
        // Reached when the RPC did not throw; its result does not affect the return value.
        UnregisterSession(timeOut, mClient.Host(), session);
    }
    return true;
}

// Takes any session id, not just the held one, which lets Login ask for the user before mSessionId
// is set.
A_TUser A_TProxy::GetUserOfSession(QZ_TString const& sessionId) {
    QZ_TAny const answer =
        mClient.RPC(kSessionCallTimeOut, QZ_TString("aa.getuser"), QZ_TAny(sessionId));
    return QZ_DynamicCastTo<A_TUser>(answer);
}

A_TUser A_TProxy::GetUserOfCurrentSession() {
    if (mSessionId.Empty()) {
        Raise(EXC_NOSESSION);
    }
    return GetUserOfSession(mSessionId);
}

bool A_TProxy::SetApplicationName(QZ_TString const& applicationName) {
    if (mSessionId.Empty()) {
        Raise(EXC_NOSESSION);
    }
    QZ_TDict request = Request("aa.setSessionAttr");
    request.Add("P1", QZ_TAny(mSessionId));
    request.Add("P2", QZ_TAny("app-name"));
    request.Add("P3", QZ_TAny(applicationName));
    QZ_TAny const answer = mClient.RPC(kSessionCallTimeOut, request);
    // By class name, as the proxy's other answers are read: another answer is QZ_EIllegalCast.
    return *static_cast<bool const*>(answer.DynamicCast("QZ_TBool"));
}
