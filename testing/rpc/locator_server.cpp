/*
 * Acts as the locator that services register with and clients ask for a port or URL, and runs
 * small services beside it. Requests arrive on the server's thread, are recorded, and go to the
 * test's script first; the standard answer is used only when the script declines. Registrations
 * are kept along with their original requests, because a request leads back to the connection over
 * which SendCommand and SendDebugLevel later push bytes to that service. Tests read from other
 * threads, so the recorded lists are guarded by mMutex, which is released before a script runs or
 * a write is waited for.
 */
#include "locator_server.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <utility>

#include "qz_eexception.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "peer_support.h"
#include "qzm_exceptions.h"

namespace corvane::testdouble {

namespace {

constexpr char const* kThisFile = "testing/rpc/locator_server";
constexpr auto kWriteLimit = std::chrono::seconds(5);

std::string Text(QZ_TDict const& request, char const* key) {
    return static_cast<char const*>(request[key]);
}

// Each row of keys lists the parameters as name, port, asked instance, process id and host. For
// "Register" the port is thus read from "P2", for "RegisterEx" from "P3"; the empty last key of
// the first row is never looked up.
Registration Parse(QZ_TDict const& request, bool extended) {
    // "RegisterEx" puts the host first; "Register" starts with the name.
    char const* const keys[2][5] = {{"P1", "P2", "P3", "P4", ""}, {"P2", "P3", "P4", "P5", "P1"}};
    auto const& k = keys[extended ? 1 : 0];
    Registration r;
    r.method = extended ? "RegisterEx" : "Register";
    if (extended) {
        r.host = Text(request, k[4]);
    }
    r.service = Text(request, k[0]);
    r.port = static_cast<unsigned short>(request[k[1]]);
    r.askedInstance = static_cast<unsigned short>(request[k[2]]);
    r.processId = static_cast<std::uint32_t>(request[k[3]]);
    return r;
}

// Packs the command, followed by the level only when the pointer is not null. The result is built
// with an explicit size, since packed bytes may contain zeros that would end a C string early.
std::string Packed(std::string const& command, std::int32_t const* level) {
    QZ_TMemoryStream buffer;
    QZ_TDataStream packer(buffer);
    packer << QZ_TString(command.c_str());
    if (level != nullptr) {
        packer << *level;
    }
    return std::string(reinterpret_cast<char const*>(buffer.Data()), buffer.Size());
}

}  // namespace

// --- LocatorServer ---------------------------------------------------------------------------

LocatorServer::LocatorServer(LocatorOptions options, Script script)
    : mScript(std::move(script)), mServer(std::make_unique<QZM_TServer>(options.port, true)) {
    // A locator outlives every test that uses it; it never ends for want of calls.
    mServer->SetTimeOut(0);
    // Handlers are in place before the thread starts, so the first request already finds them.
    RegisterHandlers(options);
    mThread = std::make_unique<ServerThread>(*mServer);
}

LocatorServer::~LocatorServer() {
    // Stopped first because the clear below takes no lock and must not meet a handler that is
    // still appending.
    mThread->Stop();
    // The kept requests hold connections of this server: they go before it does.
    mRegistrationRequests.clear();
}

unsigned short LocatorServer::Port() const {
    return mServer->Port();
}

std::vector<QZ_TDict> LocatorServer::Requests() const {
    std::lock_guard const lock(mMutex);
    return mRequests;
}

std::vector<Registration> LocatorServer::Registrations() const {
    std::lock_guard const lock(mMutex);
    return mRegistrations;
}

// Counts every registration so far, so a service that registers twice counts as two. Returns false
// if the limit passes with fewer than count.
bool LocatorServer::WaitForRegistrations(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mMutex);
    return mRegistered.wait_for(lock, limit, [&] { return mRegistrations.size() >= count; });
}

void LocatorServer::RegisterHandlers(LocatorOptions const& options) {
    auto const add = [this](char const* method, bool extended, bool registration) {
        mServer->RegisterHandler(
            QZ_TString(method),
            [this, extended, registration](QZ_TDict const& request, QZ_TAny& answer) {
                if (registration) {
                    Register(request, answer, extended);
                } else {
                    Answer(request, answer, [this, extended](QZ_TDict const& r, QZ_TAny& a) {
                        a = Locate(r, extended);
                    });
                }
            },
            false);
    };
    // Methods this locator does not know are recorded too, then refused as the framework does.
    mServer->SetProcessor(&LocatorServer::Unknown, this);
    add("Register", false, true);
    add("Locate", false, false);
    // With an option off, the method stays unregistered and ends in Unknown, which lets a test
    // play a locator without the extended calls.
    if (options.registerEx) {
        add("RegisterEx", true, true);
    }
    if (options.locateEx) {
        add("LocateEx", true, false);
    }
}

// The script is not asked here: the request is recorded and the exception is the answer. The void
// pointer is the this that was given to SetProcessor.
void LocatorServer::Unknown(QZM_TServer&, QZ_TDict const& request, QZ_TAny&, void* locator) {
    auto& self = *static_cast<LocatorServer*>(locator);
    {
        std::lock_guard const lock(self.mMutex);
        self.mRequests.push_back(AsSent(request));
    }
    QZ_THROW_MSG(QZM_ENoSuchServerMethod, Text(request, "M").c_str());
}

// The lock covers only the recording. Locate, run as the standard answer, takes the same
// non-recursive mutex and would deadlock if it were still held.
void LocatorServer::Answer(QZ_TDict const& request, QZ_TAny& answer,
                           std::function<void(QZ_TDict const&, QZ_TAny&)> const& standard) {
    {
        std::lock_guard const lock(mMutex);
        mRequests.push_back(AsSent(request));
    }
    if (!mScript || !mScript(request, answer)) {
        standard(request, answer);
    }
}

void LocatorServer::Register(QZ_TDict const& request, QZ_TAny& answer, bool extended) {
    Registration registration = Parse(request, extended);
    // An asked instance of 0 is granted as 1, and any other is granted as asked, so 3 stays 3.
    Answer(request, answer, [&registration](QZ_TDict const&, QZ_TAny& a) {
        a = QZ_TAny(static_cast<unsigned short>(
            registration.askedInstance == 0 ? 1 : registration.askedInstance));
    });
    // Taken from the answer rather than from the request, so an instance chosen by the script is
    // the one that Locate later matches. If the script throws, nothing is registered, though the
    // request stays recorded.
    registration.instance = static_cast<unsigned short>(answer);
    std::lock_guard const lock(mMutex);
    // Both lists grow under one lock, so the same index means the same registration in each; Write
    // depends on that. The request is kept whole, not through AsSent, because SocketOf needs its
    // connection handle.
    mRegistrations.push_back(std::move(registration));
    mRegistrationRequests.push_back(request);
    mRegistered.notify_all();
}

QZ_TAny LocatorServer::Locate(QZ_TDict const& request, bool extended) const {
    std::string const service = Text(request, "P1");
    auto const instance = static_cast<unsigned short>(request["P2"]);
    std::lock_guard const lock(mMutex);
    // Searched from the newest, so after registrations on ports 4001 and 4002 under one name,
    // instance 0, which matches any, yields 4002. The URL is built with the loopback address, not
    // with the host a "RegisterEx" gave.
    for (auto it = mRegistrations.rbegin(); it != mRegistrations.rend(); ++it) {
        if (it->service == service && (instance == 0 || it->instance == instance)) {
            if (!extended) {
                return QZ_TAny(it->port);
            }
            std::string const url =
                "tcp://127.0.0.1:" + std::to_string(it->port) + "/" + it->service;
            return QZ_TAny(QZ_TString(url.c_str()));
        }
    }
    QZ_THROW_MSG(QZM_EServerNotFound, service.c_str());
}

void LocatorServer::SendCommand(std::string const& service, std::string const& command) {
    Write(service, Packed(command, nullptr));
}

void LocatorServer::SendDebugLevel(std::string const& service, std::int32_t level) {
    Write(service, Packed("DEBUGLEVEL", &level));
}

// Sends to the newest registration of the service and throws std::runtime_error if there is none
// or the bytes are not fully written in time.
void LocatorServer::Write(std::string const& service, std::string const& bytes) {
    auto const data = std::make_shared<std::string>(bytes);
    QZ_TDict registration;
    {
        std::lock_guard const lock(mMutex);
        // Here i is one past the candidate: with three registrations and the match at index 1, it
        // goes from 3 to 2 and stops. Reaching 0 means that no name matched.
        std::size_t i = mRegistrations.size();
        while (i > 0 && mRegistrations[i - 1].service != service) {
            --i;
        }
        if (i == 0) {
            throw std::runtime_error("no registration of " + service);
        }
        // Copied so that the mutex can be released before the wait; handlers need it, and holding
        // it could stall the server for up to kWriteLimit.
        registration = mRegistrationRequests[i - 1];
        // The write may still be under way when the wait below gives up.
        mPendingWrites.push_back(data);
    }
    // On the locator's I/O thread, so it cannot interleave with the locator's own replies.
    std::future<std::size_t> written =
        mServer->SocketOf(registration).AsyncWrite(data->data(), data->size());
    if (written.wait_for(kWriteLimit) != std::future_status::ready) {
        throw std::runtime_error("command to " + service + " not written");
    }
    std::size_t count = 0;
    try {
        count = written.get();
    } catch (...) {
        // The locator stopped, or the service's connection failed: nothing is written.
        throw std::runtime_error("command to " + service + " not written: connection ended");
    }
    if (count != data->size()) {
        throw std::runtime_error("command to " + service + " written in part");
    }
}

// The framework's connection handle and client URL are this process's own and cannot be
// compared or packed; the handle would also keep the connection alive past its server.
QZ_TDict AsSent(QZ_TDict const& request) {
    // Works on a copy, so the caller's request keeps its handle, which Register still needs after
    // Answer has recorded it.
    QZ_TDict copy(request);
    copy.Remove("QZM_ASYNC");
    copy.Remove("QZM_CLIENT_URL");
    return copy;
}

// --- GreetingService -------------------------------------------------------------------------

class GreetingService::LoopedServer : public QZM_TServer {
  public:
    LoopedServer(std::string const& name, unsigned short instance, unsigned short port)
        : QZM_TServer(QZ_TString(name.c_str()), instance, port, true) {}

    // The first event wait shows that EventLoop has begun: a shutdown from now on is final.
    bool HandleEvent(std::int32_t milliseconds) override {
        // Set before the base class call, which may block for the whole wait.
        mLooping = true;
        return QZM_TServer::HandleEvent(milliseconds);
    }

    // Atomic because the thread running the event loop sets it while the predicate given to
    // ServerThread may read it from another.
    std::atomic<bool> mLooping{false};
};

GreetingService::GreetingService(std::string const& name, unsigned short instance,
                                 unsigned short port, SetUp setUp)
    : mServer(std::make_unique<LoopedServer>(name, instance, port)) {
    mServer->SetTimeOut(0);
    // Runs before the thread exists, so handlers can be added without meeting a call in progress.
    // An empty function is skipped.
    if (setUp) {
        setUp(*mServer);
    }
    mThread = std::make_unique<ServerThread>(*mServer, [this] { return mServer->mLooping.load(); });
}

GreetingService::~GreetingService() {
    // The thread works on *mServer, so it has to stop before the members are destroyed.
    mThread->Stop();
}

// The reference is valid only while this service lives, and the server behind it is already
// running on its own thread.
QZM_TServer& GreetingService::Server() {
    return *mServer;
}

unsigned short GreetingService::Port() const {
    return mServer->Port();
}

}  // namespace corvane::testdouble
