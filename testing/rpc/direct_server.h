// A scripted server of the messaging protocol's direct transport, on loopback only. It greets
// each connection, answers "SetClientIdentification" itself, and hands every other request to
// the test's script, whose answer says what goes back: a value, a failure, a compressed reply,
// a dropped connection (at once or after some bytes of the reply), after an optional delay.
// Connections are served one at a time on the server's own thread.
#ifndef CORVANE_TESTDOUBLE_DIRECT_SERVER_H
#define CORVANE_TESTDOUBLE_DIRECT_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_tsocket.h"
#include "qz_tstring.h"

namespace corvane::testdouble {

struct Reply {
    enum class Kind { kValue, kFailure, kCompressed, kDrop, kRaw };
    Kind kind = Kind::kValue;
    QZ_TAny value;
    // kDrop: bytes of the (plain) reply frame sent before the connection is closed.
    std::uint32_t dropAfterBytes = 0;
    // kRaw: sent as they are, instead of a reply frame.
    std::string raw;
    int delayMs = 0;

    static Reply Value(QZ_TAny v) { return {Kind::kValue, std::move(v), 0, {}, 0}; }
    static Reply Failure(QZ_TAny exception) {
        return {Kind::kFailure, std::move(exception), 0, {}, 0};
    }
    static Reply Compressed(QZ_TAny v) { return {Kind::kCompressed, std::move(v), 0, {}, 0}; }
    static Reply Drop(std::uint32_t afterBytes = 0) { return {Kind::kDrop, {}, afterBytes, {}, 0}; }
    static Reply Raw(std::string bytes) { return {Kind::kRaw, {}, 0, std::move(bytes), 0}; }
};

struct Greeting {
    unsigned short major = 1;
    unsigned short minor = 0;
    std::string service;  // empty: "QZMD"
};

class DirectServer {
  public:
    // index counts the script's calls from 0.
    using Script = std::function<Reply(QZ_TDict const& request, int index)>;

    // Port 0: one the system picks. A fixed port needs a private network namespace.
    DirectServer(Greeting greeting, Script script, unsigned short port = 0);
    ~DirectServer();
    DirectServer(DirectServer const&) = delete;
    DirectServer& operator=(DirectServer const&) = delete;

    unsigned short Port() const { return mPort; }
    int Connections() const { return mConnections.load(); }
    // Requests the script saw, and the identifications received, in order.
    std::vector<QZ_TDict> Requests() const;
    std::vector<std::string> Identifications() const;

  private:
    void Run();
    void Serve(QZ_TSocket& connection);

    Greeting mGreeting;
    Script mScript;
    QZ_TSocket mListener;
    unsigned short mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<int> mConnections{0};
    int mCalls = 0;
    mutable std::mutex mMutex;
    std::vector<QZ_TDict> mRequests;
    std::vector<std::string> mIdentifications;
    std::thread mThread;
};

}  // namespace corvane::testdouble

#endif
