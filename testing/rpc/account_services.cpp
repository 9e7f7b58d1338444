/*
 * Plays the account and tunnel services from one script over three ways in: plain HTTPS routes,
 * calls through the tunnel route and, on request, direct services. Tunnel and direct calls meet in
 * State::Answer, which picks the reply by service and by the method name in field M, while the
 * HTTPS routes have handlers of their own. Each call is recorded before it is answered. One State
 * is shared by all handlers, so a session issued on one way is known on the others.
 */
#include "account_services.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "qz_eexception.h"
#include "qz_tarray.h"
#include "qz_tclass.h"
#include "qz_ipackable.h"
#include "qz_ipacking.h"
#include "qz_tobject.h"
#include "qz_tstring.h"
#include "qz_ttime.h"
#include "qzm_tserver.h"

namespace corvane::testdouble {

namespace {

constexpr char const* kThisFile = "testing/rpc/account_services";
constexpr char const* kSessionHeader = "Corvane-Session";

}  // namespace

// Packs the fields in the user record's layout under the record's class name, so the reader
// makes a real record of it: the double never links the record's own code.
class CVT_UserBody : public QZ_TObject, public virtual QZ_IPackable {
    QZ_CLASS(CVT_UserBody)

    CVT_UserBody() = default;
    explicit CVT_UserBody(UserFields fields) : mFields(std::move(fields)) {}

    // The order of the fields is the layout the reader expects, so a field moved here is read as
    // another one. The version goes first.
    void QZ_Pack(QZ_IPacking& sink) const override {
        // Fixed times keep the packed record the same from run to run.
        QZ_TTime const created(1700000000ULL, 0);
        QZ_TTime const lastLogon(1750000000ULL, 0);
        sink << static_cast<short>(mFields.version) << Text(mFields.id) << mFields.number
             << Text(mFields.type) << Text(mFields.name) << created << Text(mFields.eMail)
             << Text(mFields.admin) << Text(mFields.displayName) << lastLogon
             << Text(mFields.description) << Text(mFields.language);
        // From version 2 on, two more values follow the known fields, so a reader can be tested on
        // a record longer than the one it knows.
        if (mFields.version >= 2) {
            sink << 42 << Text("from a later server");
        }
    }
    void QZ_Unpack(QZ_IUnpacking&) override {}
    QZ_IPackable* QZ_Clone(void*) const override { return new CVT_UserBody(mFields); }
    bool QZ_IsIdent(QZ_IPackable const&) const override { return false; }
    QZ_TClass const* QZ_PackClassObject() const override { return nullptr; }
    char const* QZ_PackTypeID() const override { return "A_TUser"; }

  private:
    // Goes through a C string, so text ends at its first null character.
    static QZ_TString Text(std::string const& text) { return QZ_TString(text.c_str()); }

    UserFields mFields;
};

QZ_IMPLEMENT_CLASS(CVT_UserBody, QZ_TObject, QZ_IPackable)

namespace {

// A value that is not a string gives empty text instead of an error, so callers treat a parameter
// of the wrong type like an empty one.
std::string TextOf(QZ_TAny const& value) {
    auto const* text = QZ_CastTo<QZ_TString>(&value);
    return text != nullptr ? std::string(text->c_str()) : std::string();
}

std::string Printed(QZ_TDict const& request) {
    std::ostringstream out;
    request.PrintOn(out);
    return out.str();
}

// Ends a call with a failure: TunnelAnswer turns the exception into a failure reply, while on the
// direct way it leaves the handler. Being noreturn, it lets AccountMethod and TunnelMethod end a
// branch without a return.
[[noreturn]] void Refuse(std::string const& text) {
    QZ_THROW_MSG(QZ_EException, text.c_str());
}

// Returns the value of the first line whose name matches exactly, without its leading spaces. In
// "Corvane-Session: S-1" the colon is at 15 and the value starts at 17. A missing header and an
// empty value both give empty text.
std::string HeaderValue(std::vector<std::string> const& head, std::string const& name) {
    for (auto const& line : head) {
        auto const colon = line.find(':');
        if (colon != std::string::npos && line.compare(0, colon, name) == 0) {
            auto const start = line.find_first_not_of(' ', colon + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

QZ_TDict Entry(char const* type, char const* name) {
    QZ_TDict entry;
    entry.Add("type", QZ_TAny(type));
    // A null name leaves the key out altogether, which differs from an empty name.
    if (name != nullptr) {
        entry.Add("name", QZ_TAny(name));
    }
    return entry;
}

// A password method, a single sign-on provider and one whose parameters nest.
QZ_TArray MethodList() {
    QZ_TDict nested = Entry("oidc", "nested");
    QZ_TDict params;
    params.Add("scopes", QZ_TAny(QZ_TArray{QZ_TAny("openid"), QZ_TAny("email")}));
    nested.Add("params", QZ_TAny(std::move(params)));
    return QZ_TArray{QZ_TAny(Entry("usr-pw", nullptr)), QZ_TAny(Entry("oidc", "corp")),
                     QZ_TAny(std::move(nested))};
}

// Gives the answer for a call by its index and repeats the last one when the script runs out:
// three answers serve calls 0 to 4 as 0, 1, 2, 2, 2. The list must hold at least one answer, or at
// throws.
template <class T>
T const& Step(std::vector<T> const& answers, std::size_t index) {
    return answers.at(std::min(index, answers.size() - 1));
}

}  // namespace

QZ_TAny PackedUser(UserFields const& fields) {
    QZ_TAny value;
    value.Assign(new CVT_UserBody(fields));
    return value;
}

// The handlers hold this by shared_ptr and run on several threads. The script is constant and read
// without a lock; the mutex guards the other fields. It is not recursive, so a method holding it
// must not call another that locks, which is why SessionAnswer takes no lock around NewSession.
struct AccountServices::State {
    explicit State(AccountScript s) : script(std::move(s)) {}

    std::string NewSession() {
        std::lock_guard lock(mutex);
        // The number is the list's length plus one, and sessions added by a test count too: after
        // one admitted session the first issued here is S-2.
        sessions.push_back("S-" + std::to_string(sessions.size() + 1));
        return sessions.back();
    }

    // Covers issued sessions and those added by a test. Logging out removes nothing from the list,
    // so a session stays known afterwards.
    bool Known(std::string const& session) const {
        std::lock_guard lock(mutex);
        return std::find(sessions.begin(), sessions.end(), session) != sessions.end();
    }

    // The user of a session added by a test, else the script's user.
    UserFields UserOf(std::string const& session) const {
        std::lock_guard lock(mutex);
        auto const it = sessionUsers.find(session);
        // Returns a copy, made while the lock is held, so later changes to the map do not reach
        // the caller.
        return it == sessionUsers.end() ? script.userRecord : it->second;
    }

    void Record(AccountCall call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    void Record(HttpsCall call) {
        std::lock_guard lock(mutex);
        httpsCalls.push_back(std::move(call));
    }

    // Returns the value before the increment, so the first call gets 0. The counter has to be a
    // field of this State, since that is what the mutex guards; two calls at once then get
    // different steps.
    std::size_t NextIndex(std::size_t& counter) {
        std::lock_guard lock(mutex);
        return counter++;
    }

    // Issues a new session on each call. The user entry is the script's own record, as a session
    // just issued has no user of its own.
    QZ_TDict SessionAnswer(bool withUser) {
        QZ_TDict answer;
        answer.Add("session.id", QZ_TAny(NewSession().c_str()));
        if (withUser) {
            answer.Add("user", PackedUser(script.userRecord));
        }
        return answer;
    }

    // Reads its parameters by position from P1 and P2 and refuses unknown method names. A method
    // added here must also be listed in the AccountServices constructor to be reachable directly.
    QZ_TAny AccountMethod(std::string const& method, QZ_TDict const& request) {
        if (method == "aa.listAuthMeths") {
            return QZ_TAny(MethodList());
        }
        if (method == "GetServerVersionEx") {
            QZ_TDict version;
            version.Add("version", QZ_TAny("9.4.1"));
            return QZ_TAny(std::move(version));
        }
        if (method == "aa.login") {
            // The illegal and failure cases are settled before the credentials are looked at, so
            // they come out the same for a right and a wrong password. An illegal answer is an
            // empty value, not a refusal.
            switch (script.directLogin) {
                case AccountScript::DirectLogin::kIllegal:
                    return QZ_TAny();
                case AccountScript::DirectLogin::kFailure:
                    Refuse(script.directLoginFailure);
                case AccountScript::DirectLogin::kSession:
                    break;
            }
            if (TextOf(request["P1"]) != script.user || TextOf(request["P2"]) != script.password) {
                Refuse("EXC-LOGINFAILED");
            }
            return QZ_TAny(SessionAnswer(true));
        }
        if (method == "aa.loginidp") {
            // Any text that is not empty is accepted here; its content is not compared with the
            // script.
            if (TextOf(request["P1"]).empty()) {
                Refuse("EXC-LOGINFAILED");
            }
            return QZ_TAny(SessionAnswer(script.loginIdpWithUser));
        }
        if (method == "aa.getuser") {
            auto const session = TextOf(request["P1"]);
            if (!Known(session)) {
                Refuse("EXC-NOSESSION");
            }
            return PackedUser(UserOf(session));
        }
        if (method == "aa.setSessionAttr") {
            if (!Known(TextOf(request["P1"]))) {
                Refuse("EXC-NOSESSION");
            }
            // The attribute itself is not stored; a test finds it in the recorded call.
            return script.sessionAttrAnswer;
        }
        if (method == "aa.logout") {
            // The outcome depends on the script alone: the session in the request is not looked
            // up.
            if (script.logoutFails) {
                Refuse("EXC-NOSESSION");
            }
            return QZ_TAny(true);
        }
        Refuse("no such method: " + method);
    }

    QZ_TAny TunnelMethod(std::string const& method) {
        if (method != "startSession") {
            Refuse("no such method: " + method);
        }
        // Without a script every call gets the same text and the counter stays where it is.
        if (script.startSession.empty()) {
            return QZ_TAny("C-1");
        }
        return Step(script.startSession, NextIndex(startSessionCalls));
    }

    // Any service name but TunnelServer is treated as the account service.
    QZ_TAny Answer(std::string const& service, QZ_TDict const& request) {
        std::string const method = TextOf(request["M"]);
        return service == "TunnelServer" ? TunnelMethod(method) : AccountMethod(method, request);
    }

    AccountScript const script;
    mutable std::mutex mutex;
    std::vector<std::string> sessions;
    // Filled by AddSession only; sessions without an entry fall back to the script's user.
    std::map<std::string, UserFields> sessionUsers;
    std::vector<AccountCall> calls;
    std::vector<HttpsCall> httpsCalls;
    // Counted apart from the HTTPS requests, so the two scripts for starting a session advance
    // independently.
    std::size_t startSessionCalls = 0;
    std::size_t startSessionHttpsCalls = 0;
};

namespace {

using State = AccountServices::State;
using CorvaneTest::Exchange;
namespace http = boost::beast::http;

// Takes the body as an argument, so the caller has read it from the connection by then. The target
// is stored as it came, including a query.
void RecordHttps(State& state, Exchange& exchange, std::string const& body) {
    auto const& request = exchange.Request();
    state.Record(HttpsCall{std::string(request.method_string()), std::string(request.target()),
                           exchange.Head(), body});
}

// Answers with status 200 whatever the body says, and leaves the connection open. The type can be
// replaced, so plain text goes through here too.
void Json(Exchange& exchange, std::string const& body,
          std::string const& type = "application/json") {
    exchange.Respond(200, body, false, "Content-Type: " + type + "\r\n");
}

// Undoes form encoding: a%40b+c becomes a@b c. A percent sign with fewer than two characters after
// it is copied as it stands.
std::string Decoded(std::string const& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            plain += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            plain += text[i] == '+' ? ' ' : text[i];
        }
    }
    return plain;
}

// Compares only at the start of a field and with the equals sign included, so pw matches neither
// oldpw= nor pwd=. For pw in user=joe&pw=a%2Bb the first field ends at 8, the search goes on at 9
// and the result is a+b. A missing field gives empty text.
std::string FormField(std::string const& form, std::string const& name) {
    std::string const key = name + "=";
    std::size_t at = 0;
    while (at <= form.size()) {
        // The last field has no ampersand after it; min turns the npos of find into the end of the
        // form.
        auto const end = std::min(form.find('&', at), form.size());
        if (form.compare(at, key.size(), key) == 0) {
            return Decoded(form.substr(at + key.size(), end - at - key.size()));
        }
        at = end + 1;
    }
    return {};
}

// Records the request before the scripted delay, so a test can see the attempt while the client
// still waits. Wrong credentials win over the scripted kind of answer and are reported in the body
// under status 200.
void Login(State& state, Exchange& exchange) {
    std::string const body = exchange.ReadBody();
    RecordHttps(state, exchange, body);
    if (state.script.loginDelayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(state.script.loginDelayMs));
    }
    if (FormField(body, "user") != state.script.user ||
        FormField(body, "pw") != state.script.password) {
        Json(exchange, R"({"Error":"EXC-LOGINFAILED"})");
        return;
    }
    using Kind = AccountScript::HttpsLogin;
    // Only the first three kinds issue a session; the two empty ones leave the list as it was, so
    // IssuedSessions shows no session the client was not told about.
    switch (state.script.httpsLogin) {
        case Kind::kJson:
            // For session S-1 the body is {"AA-Session":"S-1"}.
            Json(exchange, R"({"AA-Session":")" + state.NewSession() + "\"}");
            return;
        case Kind::kJsonCharset:
            Json(exchange, R"({"AA-Session":")" + state.NewSession() + "\"}",
                 "application/json; charset=utf-8");
            return;
        case Kind::kPlainText:
            Json(exchange, state.NewSession(), "text/plain");
            return;
        case Kind::kEmptyObject:
            Json(exchange, "{}");
            return;
        case Kind::kPlainEmpty:
            Json(exchange, "", "text/plain");
            return;
    }
}

// The body comes separately from the answer because StartSession may put a new session in its
// place. With withCvErr set and cvErr empty the header is still sent, which a client can tell from
// a missing one.
void SendAnswer(Exchange& exchange, HttpAnswer const& answer, std::string const& body) {
    if (answer.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
    }
    exchange.Respond(answer.status, body, false,
                     answer.withCvErr ? "X-CV-ERR: " + answer.cvErr + "\r\n" : std::string());
}

// Each request takes one step of the script, whatever its content. With newSession set, the body
// is a session issued now and the scripted body is not used.
void StartSession(State& state, Exchange& exchange) {
    RecordHttps(state, exchange, exchange.ReadBody());
    HttpAnswer const& answer =
        Step(state.script.startSessionHttps, state.NextIndex(state.startSessionHttpsCalls));
    SendAnswer(exchange, answer, answer.newSession ? state.NewSession() : answer.body);
}

// The scripted answers of the routes that answer the same every time.
void Scripted(State& state, Exchange& exchange, HttpAnswer const& answer) {
    RecordHttps(state, exchange, exchange.ReadBody());
    SendAnswer(exchange, answer, answer.body);
}

// Each handler captures its own shared_ptr, so the State lives as long as the server keeps the
// routes, even when the AccountServices object has gone.
void AddRoutes(CorvaneTest::HttpsServer& server, std::shared_ptr<State> const& state) {
    server.Route(http::verb::get, "/cv/auth/auth-methods.idp", [state](Exchange& exchange) {
        RecordHttps(*state, exchange, exchange.ReadBody());
        Json(exchange, state->script.authMethodsJson);
    });
    server.Route(http::verb::get, "/cv/auth/version.idp", [state](Exchange& exchange) {
        RecordHttps(*state, exchange, exchange.ReadBody());
        Json(exchange, state->script.versionJson);
    });
    server.Route(http::verb::post, "/cv/auth/login.idp",
                 [state](Exchange& exchange) { Login(*state, exchange); });
    server.Route(http::verb::get, "/cv/auth/logout.idp", [state](Exchange& exchange) {
        RecordHttps(*state, exchange, exchange.ReadBody());
        // The same answer each time: logoutFails acts on the aa.logout method, not on this route.
        exchange.Respond(200, "");
    });
    server.Route(http::verb::get, "/cv/auth/startsession.idp",
                 [state](Exchange& exchange) { StartSession(*state, exchange); });
    server.Route(http::verb::get, AccountServices::kAuthRequestPath, [state](Exchange& exchange) {
        Scripted(*state, exchange, state->script.authRequest);
    });
    server.Route(http::verb::post, "/cv/auth/forgotpw.idp", [state](Exchange& exchange) {
        Scripted(*state, exchange, state->script.forgotPassword);
    });
}

// A refusal still travels under status 200, as a failure inside the reply, so the client meets it
// as an error of the service and not of the transport. The call is recorded outside the try block,
// before the outcome is known.
TunnelReply TunnelAnswer(State& state, TunnelRequest const& call) {
    state.Record(AccountCall{"tunnel", call.service, TextOf(call.request["M"]), call.request,
                             Printed(call.request), HeaderValue(call.head, kSessionHeader)});
    try {
        return TunnelReply{200, TunnelReply::Length::kNormal,
                           Reply::Value(state.Answer(call.service, call.request))};
    } catch (QZ_EException const& refusal) {
        return TunnelReply{200, TunnelReply::Length::kNormal, Reply::Failure(QZ_TAny(refusal))};
    }
}

// Every method of the service goes to one handler, which records the call first.
class DirectService {
  public:
    // Returns a function that registers the handlers once it is given a server. The method names
    // are kept as bare pointers, so they must outlive that function; the string literals passed by
    // the constructor do.
    static std::function<void(QZM_TServer&)> Setup(std::shared_ptr<State> const& state,
                                                   std::string const& service,
                                                   std::vector<char const*> const& methods) {
        return [state, service, methods](QZM_TServer& server) {
            for (char const* method : methods) {
                server.RegisterHandler(
                    QZ_TString(method),
                    [state, service](QZ_TDict const& request, QZ_TAny& result) {
                        QZ_TDict const sent = AsSent(request);
                        // The last field stays empty because a direct call has no HTTP head to
                        // take a session header from.
                        state->Record(AccountCall{
                            "direct", service, TextOf(sent["M"]), sent, Printed(sent), {}});
                        result = state->Answer(service, request);
                    },
                    false);
            }
        };
    }
};

}  // namespace

// The HTTPS routes and the tunnel are set up in either case, the two direct services only on
// request. The callbacks capture the State and not this object.
AccountServices::AccountServices(CorvaneTest::HttpsServer& server, AccountScript script,
                                 bool direct)
    : mState(std::make_shared<State>(std::move(script))) {
    AddRoutes(server, mState);
    mTunnel = std::make_unique<TunnelRoute>(
        server,
        [state = mState](TunnelRequest const& call, int) { return TunnelAnswer(*state, call); });
    if (direct) {
        mAccountService = std::make_unique<GreetingService>(
            "AAServer", 0, 0,
            DirectService::Setup(mState, "AAServer",
                                 {"aa.listAuthMeths", "GetServerVersionEx", "aa.login",
                                  "aa.loginidp", "aa.getuser", "aa.setSessionAttr", "aa.logout"}));
        mTunnelService = std::make_unique<GreetingService>(
            "TunnelServer", 0, 0, DirectService::Setup(mState, "TunnelServer", {"startSession"}));
    }
}

AccountServices::~AccountServices() = default;

// Returns a copy taken under the lock, so a test can go through it while further calls arrive.
std::vector<AccountCall> AccountServices::Calls() const {
    std::lock_guard lock(mState->mutex);
    return mState->calls;
}

std::vector<HttpsCall> AccountServices::HttpsCalls() const {
    std::lock_guard lock(mState->mutex);
    return mState->httpsCalls;
}

// Makes a session known without giving it a user, so aa.getuser answers with the script's record.
void AccountServices::AdmitSession(std::string const& session) {
    std::lock_guard lock(mState->mutex);
    mState->sessions.push_back(session);
}

// Both entries are made under one lock, so a call that finds the session known also finds its
// user. Adding a session again lists it twice and replaces the user.
void AccountServices::AddSession(std::string const& session, UserFields const& user) {
    std::lock_guard lock(mState->mutex);
    mState->sessions.push_back(session);
    mState->sessionUsers[session] = user;
}

// Includes the sessions a test admitted or added, in the order they joined the list.
std::vector<std::string> AccountServices::IssuedSessions() const {
    std::lock_guard lock(mState->mutex);
    return mState->sessions;
}

}  // namespace corvane::testdouble
