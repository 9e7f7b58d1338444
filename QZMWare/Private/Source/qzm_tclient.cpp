/*
 * This client sends calls to a server over one socket, either directly, with the port optionally
 * found through a locator, or through a TLS tunnel. The RPC overloads take mMutex and end in
 * RPCNoLock, which connects if needed, lets Exchange write the request and read the reply, resends
 * after transport failures, and reports to the listeners. ReconnectNoLock repeats ConnectOnce
 * until the right service answers, then identifies the client through RPCNoLock itself, with a
 * flag that stops the two from recursing. Methods ending in NoLock expect mMutex to be held.
 * Process-wide defaults are copied when a client is made.
 */
#include "qzm_tclient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "qz_exceptions.h"
#include "qz_tdict.h"
#include "qz_tsocket.h"
#include "qz_tsslsocket.h"
#include "qzm_exceptions.h"
#include "qzm_wire.h"

QZ_IMPLEMENT_CLASS_HOOK(QZM_TClient, QZ_TObject)

namespace {

constexpr char const* kThisFile = "QZMWare/Private/Source/qzm_tclient";

// The process-wide defaults a client copies when it is made; a sign-in may change them while
// pooled clients are being constructed on other threads.
struct Defaults {
    // Guards both fields below.
    std::mutex mutex;
    bool tunneling = false;
    QZ_TString userAgent;
};

// A local static is built on first use and its construction is thread-safe, so it does not depend
// on the order of static initialization.
Defaults& ProcessDefaults() {
    static Defaults defaults;
    return defaults;
}

// One list serves the whole process: a listener hears the calls of all clients and tells them
// apart by event.client.
std::vector<std::shared_ptr<QZM_TClient::InvocationListener>>& Listeners() {
    static std::vector<std::shared_ptr<QZM_TClient::InvocationListener>> listeners;
    return listeners;
}

// While this is empty, GetOSVersionString asks uname.
std::function<QZ_TString()>& OSReleaseSource() {
    static std::function<QZ_TString()> source;
    return source;
}

// System clock time in microseconds; callers divide differences by 1000 to get milliseconds.
std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// readlink does not terminate its result, so the returned length builds the string. Without a
// slash rfind gives npos, and npos + 1 is 0, which keeps the whole text. Failure gives an empty
// name.
std::string ProgramName() {
    char path[PATH_MAX];
    ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    std::string const full(path, static_cast<std::size_t>(n));
    return full.substr(full.rfind('/') + 1);
}

// Sets the socket's read time-out and puts the previous one back when it goes.
class ReadTimeOutScope {
  public:
    // The scope keeps a reference, so the socket object must outlive it. Reconnecting inside a
    // scope is fine, because ResetSocket resets the object and does not replace it.
    ReadTimeOutScope(QZ_TSocket& socket, int ms) : mSocket(socket) {
        int const previous = socket.SetReadTimeOut(ms);
        // A previous value of 0 is put back as -1.
        mPrevious = previous == 0 ? -1 : previous;
    }
    ~ReadTimeOutScope() { mSocket.SetReadTimeOut(mPrevious); }
    ReadTimeOutScope(ReadTimeOutScope const&) = delete;
    ReadTimeOutScope& operator=(ReadTimeOutScope const&) = delete;

  private:
    QZ_TSocket& mSocket;
    int mPrevious = -1;
};

// ReconnectNoLock throws these on without using its remaining tries. QZ_Cast looks the class up by
// name and gives null when the exception is not of it.
bool IsPassedOnAtOnce(QZ_EException const& e) {
    return e.QZ_Cast("QZM_EServerStartFailed") != nullptr ||
           e.QZ_Cast("QZM_EServerCouldNotStart") != nullptr ||
           e.QZ_Cast("QZM_EShutdownInProgress") != nullptr ||
           e.QZ_Cast("QZM_EVersionConflict") != nullptr;
}

// The call stores only pointers, so the method and arguments must outlive it. The RPC overloads
// meet this by using the result within the same full expression. There must be no more arguments
// than call.arguments has room for.
QZM_Call MakeCall(QZ_TString const& method, std::initializer_list<QZ_TAny const*> args) {
    QZM_Call call;
    call.method = &method;
    std::copy(args.begin(), args.end(), call.arguments.begin());
    call.count = args.size();
    return call;
}

class DefaultInvocationListener : public QZM_TClient::InvocationListener {
  public:
    explicit DefaultInvocationListener(std::function<void(QZ_TString const&)> callback)
        : mCallback(std::move(callback)) {}

    // Builds one line of elapsed milliseconds, reply size, service, port and method. The size is
    // cut to whole thousands, so 3999 bytes show as 3KB.
    void MethodInvoked(QZM_TClient::InvocationEvent const& event) override {
        if (!mCallback) {
            return;
        }
        std::string line = "ZWRPC time:" + std::to_string(event.elapsed) + " - " +
                           std::to_string(event.replySize / 1000) + "KB - ";
        line += "QZM_TClient-";
        line += event.client->Server().c_str();
        line += ':';
        line += std::to_string(event.client->Port());
        line += ':';
        QZ_TAny const& method = (*event.request)["M"];
        // The dictionary may come straight from a caller, so the method is converted only if it
        // really is a string, and is left out otherwise.
        if (method.QZ_Cast("QZ_TString") != nullptr) {
            line += static_cast<char const*>(method);
        }
        if (event.resends > 1) {
            line += ' ';
            line += std::to_string(event.resends);
            line += " attempts";
        }
        line += "\n";
        mCallback(QZ_TString(line.c_str()));
    }

  private:
    std::function<void(QZ_TString const&)> mCallback;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and settings.

bool QZM_TClient::QZ_Initialize() {
    // Called for its effect: it fixes the identification when the class is initialized.
    ClientIdentification();
    return true;
}

// Computed once as program name and process id, for example "tool-4711". A process forked later
// keeps the parent's text.
QZ_TString const& QZM_TClient::ClientIdentification() {
    static QZ_TString const identification = [] {
        std::string name = ProgramName();
        if (name.empty()) {
            name = "unknown";
        }
        return QZ_TString((name + "-" + std::to_string(getpid())).c_str());
    }();
    return identification;
}

QZM_TClient::QZM_TClient() : mMaxReplySize(kQZM_DefaultMaxReplySize) {
    Init();
}

// The delegated constructor has finished when Connect runs, so if Connect throws, the destructor
// still runs and closes the socket.
QZM_TClient::QZM_TClient(QZ_TString const& host, unsigned short port) : QZM_TClient() {
    Connect(host, port);
}

QZM_TClient::QZM_TClient(QZ_TString const& host, unsigned short port,
                         std::uint32_t connectionAttempts)
    : QZM_TClient() {
    // Set before Connect, or the first connection would still use the default number of tries.
    mConnectionAttempts = connectionAttempts;
    Connect(host, port);
}

QZM_TClient::QZM_TClient(QZ_TString const& host, QZ_TString const& serviceName,
                         unsigned short instance, TLocationMode locationMode)
    : QZM_TClient() {
    Connect(host, serviceName, instance, locationMode);
}

QZM_TClient::~QZM_TClient() {
    if (mSocket) {
        mSocket->Close();
    }
}

void QZM_TClient::Init() {
    {
        // The inner block releases the lock before the socket is made.
        Defaults& defaults = ProcessDefaults();
        std::lock_guard const lock(defaults.mutex);
        mTunneling = defaults.tunneling;
        mUserAgent = defaults.userAgent;
    }
    if (mTunneling) {
        // The socket's type follows mTunneling, and ConnectOnce relies on this when it casts to
        // QZ_TSSLSocket without a check.
        mSocket = std::make_unique<QZ_TSSLSocket>();
        mIdleTimeOut = kTunnelIdleTimeOut;
    } else {
        mSocket = std::make_unique<QZ_TSocket>();
        // Every call sets its time-out and puts the old one back; deferred, an unchanged
        // time-out costs no system call.
        mSocket->SetReadTimeOutDeferred(true);
    }
}

bool QZM_TClient::IsTunnelingEnabled() const {
    return mTunneling;
}
std::shared_ptr<QZM_TAuthenticator> QZM_TClient::GetAuthenticator() const {
    return mAuthenticator;
}
void QZM_TClient::SetAuthenticator(std::shared_ptr<QZM_TAuthenticator> authenticator) {
    mAuthenticator = std::move(authenticator);
}
std::int32_t QZM_TClient::GetDefaultTimeOut() const {
    return mDefaultTimeOut;
}
void QZM_TClient::SetDefaultTimeOut(std::int32_t ms) {
    mDefaultTimeOut = ms;
}
QZ_TString const& QZM_TClient::Host() const {
    return mHost;
}
std::uint32_t QZM_TClient::HostIP() const {
    return mSocket->RemoteHost();
}
QZ_TString const& QZM_TClient::Server() const {
    return mServiceName;
}
unsigned short QZM_TClient::Instance() const {
    return mInstance;
}
unsigned short QZM_TClient::Port() const {
    return mPort;
}
QZM_TClient::TLocationMode QZM_TClient::LocationMode() const {
    return mLocationMode;
}
// Returns the old mode; the new one is used the next time a service is located.
QZM_TClient::TLocationMode QZM_TClient::SetLocationMode(TLocationMode mode) {
    return std::exchange(mLocationMode, mode);
}
// Hands out the socket without taking mMutex, so the caller must keep its use apart from running
// calls.
QZ_TSocket& QZM_TClient::Socket() {
    return *mSocket;
}
std::uint32_t QZM_TClient::ConnectionAttempts() const {
    return mConnectionAttempts;
}
// Counts tries in all, so 0 and 1 both mean a single one.
void QZM_TClient::SetConnectionAttempts(std::uint32_t n) {
    mConnectionAttempts = n;
}
std::uint32_t QZM_TClient::ConnectionInterval() const {
    return mConnectionInterval;
}
void QZM_TClient::SetConnectionInterval(std::uint32_t ms) {
    mConnectionInterval = ms;
}
std::uint32_t QZM_TClient::RPCAttempts() const {
    return mRPCAttempts;
}
// Counts resends after the first send: 0 sends once, 2 sends at most three times. Restarts for a
// "try again" answer are not counted here.
void QZM_TClient::SetRPCAttempts(std::uint32_t n) {
    mRPCAttempts = n;
}

// Only stores the address; the open connection stays until Reconnect. The empty service name makes
// ConnectOnce skip the locator and accept whatever service greets.
void QZM_TClient::SetConnectionAddress(QZ_TString const& host, unsigned short port) {
    mHost = host;
    mConnectedHost = host;
    mServiceName = QZ_TString();
    mInstance = 0;
    mPort = port;
    mLocationMode = 0;
}

// The port stays 0 until Locate fills it in.
void QZM_TClient::SetConnectionAddress(QZ_TString const& host, QZ_TString const& serviceName,
                                       unsigned short instance, TLocationMode locationMode) {
    mHost = host;
    mConnectedHost = host;
    mServiceName = serviceName;
    mInstance = instance;
    mPort = 0;
    mLocationMode = locationMode;
}

void QZM_TClient::Connect(QZ_TString const& host, unsigned short port) {
    SetConnectionAddress(host, port);
    Reconnect();
}

void QZM_TClient::Connect(QZ_TString const& host, QZ_TString const& serviceName,
                          unsigned short instance, TLocationMode locationMode) {
    SetConnectionAddress(host, serviceName, instance, locationMode);
    Reconnect();
}

void QZM_TClient::Reconnect() {
    std::lock_guard const lock(mMutex);
    ReconnectNoLock();
}

bool QZM_TClient::Close() {
    std::lock_guard const lock(mMutex);
    // Bytes read ahead belong to the connection being closed and must not be taken for a reply on
    // the next one.
    mReadAhead.Clear();
    // A socket that has no descriptor counts as closed, so closing again still gives true.
    return mSocket->Close() || mSocket->FileDescriptor() < 0;
}

bool QZM_TClient::WaitForDisconnect(std::int32_t) {
    return !mSocket || mSocket->HasFailed();
}

// ---------------------------------------------------------------------------------------------
// Connection sequence.

void QZM_TClient::ResetSocket() {
    // The two go together: leftover bytes would put the next connection out of step.
    mSocket->Reset();
    mReadAhead.Clear();
}

void QZM_TClient::Locate() {
    // The locator is asked on the same host by a client of its own, with one try. If it fails, the
    // exception counts as one failed try of this client. Having no service name, the inner client
    // does not call Locate in turn.
    QZM_TClient locator(mHost, kLocatorPort, 1);
    QZ_TAny const service(mServiceName);
    QZ_TAny const instance(mInstance);
    QZ_TAny const mode(static_cast<unsigned char>(mLocationMode));
    QZ_TAny answer;
    try {
        answer = locator.RPC(QZ_TString("LocateEx"), service, instance, mode);
    } catch (QZM_ENoSuchServerMethod const&) {
        // A server without "LocateEx" is asked again with "Locate", whose answer is a bare port on
        // the same host.
        answer = locator.RPC(QZ_TString("Locate"), service, instance, mode);
        mPort = static_cast<unsigned short>(answer);
        mConnectedHost = mHost;
        return;
    }
    if (answer.QZ_Cast("QZ_TString") == nullptr) {
        QZ_THROW_MSG(QZ_EException, "Locator answer is not a text");
    }
    std::string const url = static_cast<char const*>(answer);
    std::size_t const slashes = url.find("//");
    std::size_t const colon = url.find(':', slashes == std::string::npos ? 0 : slashes + 2);
    if (slashes == std::string::npos || colon == std::string::npos) {
        QZ_THROW_MSG(QZ_EException, QZ_TString::Format("Invalid locator answer: %s", url.c_str()));
    }
    std::string const host = url.substr(slashes + 2, colon - slashes - 2);
    std::string const port = url.substr(colon + 1, url.find('/', colon) - colon - 1);
    unsigned long value = 0;
    // The length and digit tests come first, so stoul cannot throw. Five digits can still exceed
    // the range, as 70000 does, hence the last comparison.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos ||
        (value = std::stoul(port)) > 65535) {
        QZ_THROW_MSG(QZ_EException, QZ_TString::Format("Invalid locator answer: %s", url.c_str()));
    }
    // Stored only after the checks, so a bad answer leaves the previous host and port in place.
    mConnectedHost = QZ_TString(host.c_str());
    mPort = static_cast<unsigned short>(value);
}

// Returns false only when the greeting names another service; other failures throw. The locator is
// asked again on each try, so a service that has moved to a new port is found.
bool QZM_TClient::ConnectOnce() {
    ResetSocket();
    if (mTunneling) {
        // The tunnel has a fixed port and needs no locator: the service name travels in the head
        // of each request instead.
        mPort = kTunnelPort;
        mConnectedHost = mHost;
    } else if (mServiceName.Length() > 0) {
        Locate();
    } else {
        mConnectedHost = mHost;
    }
    // A connection that cannot be opened fails at the greeting or the handshake that follows.
    mSocket->Connect(mConnectedHost, mPort);
    // The greeting time-out covers the handshake or the greeting only and is undone on return.
    ReadTimeOutScope const timeOut(*mSocket, kGreetingTimeOut);
    if (mTunneling) {
        static_cast<QZ_TSSLSocket&>(*mSocket).Handshake();
        return true;
    }
    QZM_Greeting const greeting =
        QZM_ReadGreeting(*mSocket, mBuffer, mPacker, mMaxReplySize, mReadAhead);
    // A client connected by port has no service name to compare and accepts any greeting.
    return mServiceName.Length() == 0 || greeting.service == mServiceName;
}

void QZM_TClient::ReconnectNoLock() {
    // Two limits apply. A wrong service is retried at once, up to kMaxRestarts times; after that
    // each further mismatch throws into the handler below and counts as a failure. With
    // mConnectionAttempts at 3, two failures are each followed by a pause and the third is thrown.
    std::uint32_t failures = 0;
    std::uint32_t restarts = 0;
    for (;;) {
        try {
            if (ConnectOnce()) {
                break;
            }
            // The located port greets as another service; past the limit this counts as a
            // failed try like any other.
            if (++restarts > kMaxRestarts) {
                QZ_THROW_MSG(QZ_EException, QZ_TString::Format("Service %s not found at %s:%u",
                                                               mServiceName.c_str(),
                                                               mConnectedHost.c_str(), mPort));
            }
        } catch (QZ_EException const& e) {
            if (IsPassedOnAtOnce(e) || ++failures >= mConnectionAttempts) {
                // A bare throw keeps the exception's own class, which callers test for.
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(mConnectionInterval));
        }
    }
    if (!mTunneling) {
        Identify();
    }
}

// Sent once, without resends or "try again" restarts: a resend would run this sequence again.
void QZM_TClient::Identify() {
    QZ_TAny const identification(ClientIdentification());
    QZ_TString const method("SetClientIdentification");
    QZ_TAny result;
    try {
        // Zero resends and the identifying flag keep this call from reconnecting. Whatever goes
        // wrong is swallowed, so a server that refuses the identification can still be used.
        RPCNoLock(mDefaultTimeOut, MakeCall(method, {&identification}), result, 0, true);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Calls.

QZ_TAny QZM_TClient::RPC(QZ_TDict const& request) {
    QZ_TAny result;
    RPC(request, result);
    return result;
}

QZ_TAny QZM_TClient::RPC(std::int32_t timeOut, QZ_TDict const& request) {
    QZ_TAny result;
    RPC(timeOut, request, result);
    return result;
}

QZ_TAny QZM_TClient::RPC(QZ_TString const& method) {
    return Call(mDefaultTimeOut, MakeCall(method, {}));
}

QZ_TAny QZM_TClient::RPC(std::int32_t timeOut, QZ_TString const& method) {
    return Call(timeOut, MakeCall(method, {}));
}

QZ_TAny QZM_TClient::RPC(QZ_TString const& method, QZ_TAny const& a1) {
    return Call(mDefaultTimeOut, MakeCall(method, {&a1}));
}

QZ_TAny QZM_TClient::RPC(std::int32_t timeOut, QZ_TString const& method, QZ_TAny const& a1) {
    return Call(timeOut, MakeCall(method, {&a1}));
}

QZ_TAny QZM_TClient::RPC(QZ_TString const& method, QZ_TAny const& a1, QZ_TAny const& a2) {
    return Call(mDefaultTimeOut, MakeCall(method, {&a1, &a2}));
}

QZ_TAny QZM_TClient::RPC(QZ_TString const& method, QZ_TAny const& a1, QZ_TAny const& a2,
                         QZ_TAny const& a3) {
    return Call(mDefaultTimeOut, MakeCall(method, {&a1, &a2, &a3}));
}

QZ_TAny QZM_TClient::RPC(QZ_TString const& method, QZ_TAny const& a1, QZ_TAny const& a2,
                         QZ_TAny const& a3, QZ_TAny const& a4) {
    return Call(mDefaultTimeOut, MakeCall(method, {&a1, &a2, &a3, &a4}));
}

QZ_TAny QZM_TClient::RPC(QZ_TString const& method, QZ_TAny const& a1, QZ_TAny const& a2,
                         QZ_TAny const& a3, QZ_TAny const& a4, QZ_TAny const& a5) {
    return Call(mDefaultTimeOut, MakeCall(method, {&a1, &a2, &a3, &a4, &a5}));
}

void QZM_TClient::RPC(QZ_TDict const& request, QZ_TAny& result) {
    RPC(mDefaultTimeOut, request, result);
}

void QZM_TClient::RPC(std::int32_t timeOut, QZ_TDict const& request, QZ_TAny& result) {
    // The lock is held through reconnects, resends and the listeners, so a client carries one call
    // at a time.
    std::lock_guard const lock(mMutex);
    RPCNoLock(timeOut, QZM_Call{&request}, result, mRPCAttempts, false);
}

QZ_TAny QZM_TClient::Call(std::int32_t timeOut, QZM_Call const& call) {
    QZ_TAny result;
    std::lock_guard const lock(mMutex);
    RPCNoLock(timeOut, call, result, mRPCAttempts, false);
    return result;
}

// Returns true for a result and false when the server answered with a failure, which is then in
// result. Transport errors are thrown.
bool QZM_TClient::Exchange(std::int32_t timeOut, QZM_Call const& call, QZ_TAny& result) {
    mLastReplySize = 0;
    try {
        if (mTunneling) {
            QZM_TunnelHead head;
            head.service = mServiceName;
            head.host = mHost;
            head.userAgent = mUserAgent;
            head.timeOut = timeOut;
            // The client's own authenticator goes before the process-wide one. The local
            // shared_ptr keeps it alive while its header is fetched, and with neither set the
            // request carries no authorization.
            std::shared_ptr<QZM_TAuthenticator> const auth =
                mAuthenticator ? mAuthenticator : QZM_TAuthenticator::GetInstance();
            if (auth) {
                QZM_TBasicHeader header = auth->GetAuthorizationHeader();
                head.authorization.emplace(std::move(header.name), std::move(header.value));
            }
            QZM_WriteTunnelRequest(*mSocket, mBuffer, mPacker, call, head);
            mLastReplySize = QZM_ReadTunnelResponse(*mSocket, mBuffer, mPacker, mMaxReplySize);
        } else {
            QZM_WriteDirectRequest(*mSocket, mBuffer, mPacker, call);
            mLastReplySize =
                QZM_ReadDirectFrame(*mSocket, mBuffer, mPacker, mMaxReplySize, mReadAhead);
        }
    } catch (QZ_EStreamException const&) {
        // Stream and socket errors leave the socket as it is, because RPCNoLock decides what
        // follows: a reset after a time-out, or a reconnect, which resets first.
        throw;
    } catch (QZ_ESocketException const&) {
        throw;
    } catch (QZ_EException const&) {
        // A refused reply (too large, no length) leaves its body unread on the connection:
        // nothing more can be read from it in step.
        ResetSocket();
        throw;
    }
    // Decoding stands outside the try, so a failure in it does not reset the connection.
    return QZM_DecodeReply(mBuffer, mPacker, result, mMaxReplySize);
}

void QZM_TClient::Notify(std::int64_t startUs, std::int32_t timeOut, QZM_Call const& call,
                         QZ_TAny const& result, std::uint32_t replySize, std::int32_t resends) {
    // With no listeners the request dictionary is never built.
    if (Listeners().empty()) {
        return;
    }
    // Listeners see a request dictionary; a call of method and arguments has none until here.
    std::optional<QZ_TDict> built;
    if (call.request == nullptr) {
        built.emplace(QZM_CallDictionary(call));
    }
    // The event holds plain pointers to this request and to the result, so they are good only
    // while MethodInvoked runs.
    QZ_TDict const& request = built ? *built : *call.request;
    InvocationEvent event;
    event.client = this;
    event.timeOut = timeOut;
    event.request = &request;
    event.result = &result;
    // Microseconds become whole milliseconds, rounded down: 1999 gives 1.
    event.elapsed = (NowMicros() - startUs) / 1000;
    event.replySize = replySize;
    event.resends = resends;
    // A listener's exception must not replace the outcome of the call, least of all while
    // RPCNoLock is handling an error and is about to rethrow it.
    try {
        FireInvocationListeners(event);
    } catch (...) {
    }
}

// The caller must hold mMutex. A failure sent by the server comes back from Exchange as a value
// and is turned into an exception only at the end.
void QZM_TClient::RPCNoLock(std::int32_t timeOut, QZM_Call const& call, QZ_TAny& result,
                            std::uint32_t rpcAttempts, bool identifying) {
    std::int64_t const start = NowMicros();
    std::int32_t resends = 0;
    bool success = false;
    try {
        // Stamps this use and fetches the one before; 0 means there was none. A connection idle
        // for longer than mIdleTimeOut milliseconds is dropped before sending, not found dead
        // halfway through the call.
        std::int64_t const previous = std::exchange(mLastUse, start);
        if (mIdleTimeOut > 0 && previous > 0 && (start - previous) / 1000 > mIdleTimeOut) {
            ResetSocket();
        }
        if (mSocket->RemotePort() == 0) {
            // ReconnectNoLock runs the identification through this method, so reconnecting here
            // would start an endless circle.
            if (identifying) {
                QZ_THROW_MSG(QZ_EException, "Connection lost before identification");
            }
            ReconnectNoLock();
        }
        ReadTimeOutScope const restore(*mSocket, timeOut);
        std::uint32_t restarts = 0;
        for (;;) {
            try {
                success = Exchange(timeOut, call, result);
            } catch (QZ_ESocketTimeOutException const&) {
                // A late reply could otherwise arrive on this connection and be read as the answer
                // to the next call. A time-out is not resent. This handler must stand before the
                // QZ_EException one, because the first match wins.
                ResetSocket();
                throw;
            } catch (QZ_EException const& e) {
                bool const transport = e.QZ_Cast("QZ_EStreamException") != nullptr ||
                                       e.QZ_Cast("QZ_ESocketException") != nullptr;
                // Only transport errors are worth a resend; others, such as a refused reply, go
                // straight to the caller. With rpcAttempts at 2 the third transport failure is
                // thrown.
                if (!transport || static_cast<std::uint32_t>(resends) >= rpcAttempts) {
                    throw;
                }
                ++resends;
                ReconnectNoLock();
                // The reconnect runs its own time-outs on the same socket, so the caller's is set
                // again before the request is resent.
                mSocket->SetReadTimeOut(timeOut);
                continue;
            }
            // A "try again" answer is a failure carried in result, not a thrown exception. It
            // leads to a fresh connection at most kMaxRestarts times, after which it is passed to
            // the caller like any other failure.
            bool const tryAgain = !success && result.QZ_Cast("QZM_ETryAgain") != nullptr;
            if (!tryAgain || identifying || ++restarts > kMaxRestarts) {
                break;
            }
            ReconnectNoLock();
            mSocket->SetReadTimeOut(timeOut);
        }
    } catch (...) {
        // Listeners also hear of calls that threw, with an illegal value as the result and a reply
        // size of 0.
        Notify(start, timeOut, call, QZ_TAny::Illegal(), 0, resends);
        throw;
    }
    // This stands outside the try, as does the rethrow below; inside it, a server failure would be
    // caught above and reported a second time.
    Notify(start, timeOut, call, result, mLastReplySize, resends);
    if (!success) {
        QZM_RethrowReplyFailure(result);
    }
}

// ---------------------------------------------------------------------------------------------
// Process-wide settings.

void QZM_TClient::SetDefaultTunneling(bool on) {
    Defaults& defaults = ProcessDefaults();
    std::lock_guard const lock(defaults.mutex);
    // Clients that already exist keep the setting they copied in Init.
    defaults.tunneling = on;
}

bool QZM_TClient::IsDefaultTunneling() {
    Defaults& defaults = ProcessDefaults();
    std::lock_guard const lock(defaults.mutex);
    return defaults.tunneling;
}

void QZM_TClient::SetDefaultUserAgent(QZ_TString const& userAgent) {
    Defaults& defaults = ProcessDefaults();
    std::lock_guard const lock(defaults.mutex);
    defaults.userAgent = userAgent;
}

QZ_TString QZM_TClient::GetDefaultUserAgent() {
    Defaults& defaults = ProcessDefaults();
    std::lock_guard const lock(defaults.mutex);
    // Returns a copy made under the lock; a reference would be read after the lock is gone.
    return defaults.userAgent;
}

void QZM_TClient::SetOSReleaseSourceForTesting(std::function<QZ_TString()> source) {
    // An empty function brings uname back.
    OSReleaseSource() = std::move(source);
}

QZ_TString QZM_TClient::GetOSVersionString() {
    std::string text;
    if (OSReleaseSource()) {
        text = OSReleaseSource()().c_str();
    } else {
        utsname names{};
        if (uname(&names) == 0) {
            text = std::string(names.sysname) + " " + names.release;
        }
    }
    std::size_t const blank = text.find(' ');
    // The text is cut at the first blank: "Linux 5.15.0-91-generic" gives the system "Linux" and
    // the rest for the numbers. With no blank, as after a failed uname, the result is "Linux
    // 0.0.0".
    std::string const system = blank == std::string::npos ? "Linux" : text.substr(0, blank);
    int major = 0;
    int minor = 0;
    int patch = 0;
    if (blank != std::string::npos) {
        // sscanf stops at the first thing that does not fit and leaves the remaining numbers at 0,
        // so "6.1" gives 6.1.0 and a suffix such as "-91-generic" is ignored.
        std::sscanf(text.c_str() + blank + 1, "%d.%d.%d", &major, &minor, &patch);
    }
    return QZ_TString::Format("%s %d.%d.%d", system.c_str(), major, minor, patch);
}

QZ_TString QZM_TClient::BuildDefaultUserAgent(QZ_TString const& product,
                                              QZ_TString const& program) {
    std::string text = product.Length() > 0 ? product.c_str() : "QuarnelCorvane";
    text += "/.145 ";
    // An empty program name is replaced by that of the running executable. The system version
    // follows after a slash, for example "tool/Linux 5.15.0".
    text += program.Length() > 0 ? std::string(program.c_str()) : ProgramName();
    text += "/";
    text += GetOSVersionString().c_str();
    return QZ_TString(text.c_str());
}

// True as soon as one of the host's addresses is in a private IPv4 range or the IPv6 site-local
// range. A name that does not resolve gives false, and the lookup can block.
bool QZM_TClient::IsSiteLocal(QZ_TString const& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return false;
    }
    // Frees the list on each way out, including the returns from within the loop.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> const guard(found, freeaddrinfo);
    for (addrinfo const* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            auto const* in = reinterpret_cast<sockaddr_in const*>(a->ai_addr);
            std::uint32_t const ip = ntohl(in->sin_addr.s_addr);
            if ((ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8) {
                return true;
            }
        } else if (a->ai_family == AF_INET6) {
            auto const* in6 = reinterpret_cast<sockaddr_in6 const*>(a->ai_addr);
            unsigned char const* b = in6->sin6_addr.s6_addr;
            // This matches fec0::/10. Link-local fe80:: does not pass, since 0x80 & 0xC0 is 0x80.
            if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) {
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Invocation listeners.

void QZM_TClient::AddInvocationListener(std::shared_ptr<InvocationListener> listener) {
    Listeners().push_back(std::move(listener));
}

void QZM_TClient::InstallDefaultInvocationListener(std::function<void(QZ_TString const&)> callback,
                                                   bool install) {
    // Clears the whole list, including listeners added through AddInvocationListener, and does so
    // even when install is false.
    Listeners().clear();
    if (install) {
        Listeners().push_back(std::make_shared<DefaultInvocationListener>(std::move(callback)));
    }
}

// Listeners run in the order they were added, on the calling thread. One that throws ends the
// round, so those after it miss the event.
void QZM_TClient::FireInvocationListeners(InvocationEvent const& event) {
    for (auto const& listener : Listeners()) {
        listener->MethodInvoked(event);
    }
}
