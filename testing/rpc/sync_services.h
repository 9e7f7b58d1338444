// The server's services that the sync agent's proxies call, on the server framework: the
// calibration-database service "QZCMS" with a scriptable flag state, and the stamp-check
// service "pvxserver" with a scripted answer. Each is a GreetingService (it registers with the
// locator found through QZ_QZMD and runs its loop on a thread of its own), so clients reach it
// directly through the locator; ServiceTunnel puts the same handlers behind the messaging
// tunnel of an HttpsServer. Fixed ports: inside a private network namespace only.
//
// "QZCMS" keeps read flags (any number), one write flag and one edit session; a holder is known
// by its "Name", "HostName", "ApplicationName" and "CreationTimestamp":
//   SetDatabaseReadFlag(P1 holder)     -> {"Result": true}, or while another holds the write flag
//                                         {"Result": false, "ExistingWriteFlag": writer}
//   SetDatabaseWriteFlag(P1 holder)    -> {"Result": true}, or while others hold flags
//                                         {"Result": false[, "ExistingWriteFlag": writer]
//                                          [, "ExistingReadFlags": QZ_TArray of readers]}
//   RemoveDatabaseReadFlag(P1 holder)  -> bool: it held one
//   RemoveDatabaseWriteFlag(P1 holder) -> {"Result": bool: it held it}
//   KeepDatabaseFlagAlive(P1 holder)   -> bool: it holds a flag (which is then kept by Expire)
//   IsDatabaseBeingEdited()            -> {"Result": bool[, "ExistingEditFlag": editor]}
// A holder dictionary that lacks a key of these, or holds another type, fails the call with
// the object model's cast error.
#ifndef CORVANE_TESTDOUBLE_SYNC_SERVICES_H
#define CORVANE_TESTDOUBLE_SYNC_SERVICES_H

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cvt_httpsserver.h"
#include "locator_server.h"
#include "qz_tdict.h"
#include "tunnel_route.h"

namespace corvane::testdouble {

class CmsService {
  public:
    struct Flags {
        std::vector<QZ_TDict> readers;
        std::optional<QZ_TDict> writer;
        std::optional<QZ_TDict> editor;
    };

    explicit CmsService(unsigned short port = 0);

    // Other clients, as if they had called.
    void InjectReader(QZ_TDict const& holder);
    void InjectWriter(QZ_TDict const& holder);
    void OpenEditSession(QZ_TDict const& holder);
    void CloseEditSession();
    // The flags' lifetime ends: every flag not set or kept alive since the previous Expire goes.
    void Expire();

    Flags Current() const;
    // Every call but the framework's built-in ones, as sent.
    std::vector<QZ_TDict> Requests() const;
    QZM_TServer& Server() { return mService->Server(); }

  private:
    struct Flag {
        QZ_TDict holder;
        bool alive = true;
    };
    void Register(QZM_TServer& server);
    void Record(QZ_TDict const& request);
    QZ_TDict SetReadFlag(QZ_TDict const& holder);
    QZ_TDict SetWriteFlag(QZ_TDict const& holder);
    bool RemoveReadFlag(QZ_TDict const& holder);
    QZ_TDict RemoveWriteFlag(QZ_TDict const& holder);
    bool KeepAlive(QZ_TDict const& holder);
    QZ_TDict Edited() const;

    mutable std::mutex mMutex;
    std::vector<Flag> mReaders;
    std::optional<Flag> mWriter;
    std::optional<QZ_TDict> mEditor;
    std::vector<QZ_TDict> mRequests;
    std::unique_ptr<GreetingService> mService;
};

class PvxService {
  public:
    // Sees each "CheckStamps" request (its "P1" is a QZ_TURL, "P2".."P4" texts, or the call
    // fails with the cast error) and gives the answer. Runs on the service's I/O thread or a
    // tunnel thread.
    using Script = std::function<bool(QZ_TDict const& request)>;

    explicit PvxService(Script script, unsigned short port = 0);

    std::vector<QZ_TDict> Requests() const;
    QZM_TServer& Server() { return mService->Server(); }

  private:
    Script mScript;
    mutable std::mutex mMutex;
    std::vector<QZ_TDict> mRequests;
    std::unique_ptr<GreetingService> mService;
};

// "POST /cv/rpc/<service>" answered by the handlers of the service of that name (a failure
// reply carries what they raise; an unknown service fails with QZM_EServerNotFound).
class ServiceTunnel {
  public:
    ServiceTunnel(CorvaneTest::HttpsServer& server, std::vector<QZM_TServer*> services);

    std::vector<TunnelRequest> Requests() const { return mRoute.Requests(); }

  private:
    TunnelRoute mRoute;
};

}  // namespace corvane::testdouble

#endif
