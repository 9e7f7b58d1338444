// The locator "QZMD" and two plain services, built on the messaging server framework, for
// tests of servers that register themselves and obey the locator's commands.
//
// LocatorServer answers "LocateEx" / "Locate" from the registrations it received (or from the
// test's script) and records every "RegisterEx" / "Register". It keeps each registration's
// request, which holds the registration connection, so that a test can send that server a
// command (a packed text, "DEBUGLEVEL" with a packed integer after it) at any time.
//
// GreetingService is a named server ("QZCMS", "pvxserver", ...) that registers with the
// locator and answers the framework's built-in methods and the handlers its set-up registers;
// it runs its EventLoop on a thread of its own until a command, a call of Stop or its
// destruction ends it.
//
// Both bind to loopback on the fixed ports (8088, 8105..8999): use them inside a private
// network namespace only, with QZ_QZMD pointing at 127.0.0.1.
#ifndef CORVANE_TESTDOUBLE_LOCATOR_SERVER_H
#define CORVANE_TESTDOUBLE_LOCATOR_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qz_tany.h"
#include "qz_tdict.h"
#include "qzm_tserver.h"
#include "server_thread.h"

namespace corvane::testdouble {

struct Registration {
    std::string method;  // "RegisterEx" or "Register"
    std::string host;    // "RegisterEx" only
    std::string service;
    unsigned short port = 0;
    unsigned short askedInstance = 0;
    std::uint32_t processId = 0;
    unsigned short instance = 0;  // the instance answered
};

struct LocatorOptions {
    unsigned short port = 8088;
    // False: an older locator without "RegisterEx" / "LocateEx"; the framework answers those
    // with QZM_ENoSuchServerMethod.
    bool registerEx = true;
    bool locateEx = true;
};

class LocatorServer {
  public:
    // Sees each locator request first: true when it set the answer (or it throws the failure
    // to send); false for the standard answer. Runs on the locator's I/O thread.
    using Script = std::function<bool(QZ_TDict const& request, QZ_TAny& answer)>;

    explicit LocatorServer(LocatorOptions options = {}, Script script = {});
    ~LocatorServer();
    LocatorServer(LocatorServer const&) = delete;
    LocatorServer& operator=(LocatorServer const&) = delete;

    unsigned short Port() const;
    // Every request but the framework's built-in ones, without the keys the framework adds.
    std::vector<QZ_TDict> Requests() const;
    std::vector<Registration> Registrations() const;
    // True once count registrations have arrived within the limit.
    bool WaitForRegistrations(std::size_t count, std::chrono::milliseconds limit) const;

    // Writes the command on the connection of the latest registration of the service; raises
    // when there is none or the write fails.
    void SendCommand(std::string const& service, std::string const& command);
    // "DEBUGLEVEL" and the level.
    void SendDebugLevel(std::string const& service, std::int32_t level);

  private:
    void RegisterHandlers(LocatorOptions const& options);
    void Answer(QZ_TDict const& request, QZ_TAny& answer,
                std::function<void(QZ_TDict const&, QZ_TAny&)> const& standard);
    void Register(QZ_TDict const& request, QZ_TAny& answer, bool extended);
    QZ_TAny Locate(QZ_TDict const& request, bool extended) const;
    void Write(std::string const& service, std::string const& bytes);
    static void Unknown(QZM_TServer& server, QZ_TDict const& request, QZ_TAny& answer,
                        void* locator);

    Script mScript;
    std::unique_ptr<QZM_TServer> mServer;
    mutable std::mutex mMutex;
    mutable std::condition_variable mRegistered;
    std::vector<QZ_TDict> mRequests;
    std::vector<Registration> mRegistrations;
    // The registering requests themselves: their connection handles keep each registration
    // connection open for commands.
    std::vector<QZ_TDict> mRegistrationRequests;
    std::vector<std::shared_ptr<std::string>> mPendingWrites;
    std::unique_ptr<ServerThread> mThread;
};

// A request a server received as the caller sent it, without the keys the framework adds.
QZ_TDict AsSent(QZ_TDict const& request);

class GreetingService {
  public:
    // Gets the server's handlers before its loop starts.
    using SetUp = std::function<void(QZM_TServer& server)>;

    // Binds (port 0: the first free one from 8105) and registers; raises what Bind raises.
    // setup (handlers of the service's own methods) runs before the event loop starts.
    explicit GreetingService(std::string const& name, unsigned short instance = 0,
                             unsigned short port = 0, SetUp setUp = {});
    ~GreetingService();
    GreetingService(GreetingService const&) = delete;
    GreetingService& operator=(GreetingService const&) = delete;

    QZM_TServer& Server();
    unsigned short Port() const;
    ServerThread& Thread() { return *mThread; }

  private:
    class LoopedServer;

    std::unique_ptr<LoopedServer> mServer;
    std::unique_ptr<ServerThread> mThread;
};

}  // namespace corvane::testdouble

#endif
