#pragma once
// Serves the agent's local HTTP interface: every request whose target begins with "/syncer/"
// (but the stop request, which the server answers itself) is handed to Handle on a worker of the
// pool. It picks the operation from the target's path, reads the query, checks the caller's
// session header, offers the session for the server host, builds a Syncer for that session and
// host, runs one engine operation and fills in status and body. It keeps no state between
// requests; the services it is given do their own locking.
//
// The interface (path after "/syncer"; compared exactly; the method is not looked at):
//   "/download"           cvUrl, publicCVHost, [progress]          -> mirror path
//   "/getcvurl"           cacheUrl (no session)                    -> server URL
//   "/getCacheMap"        publicCVHost                             -> JSON (application/json)
//   "/syncResource"       publicCVHost, resourceType, [appName], resourcePath, [direction]
//                                                                  -> mirror path
//   "/getResourceRoot"    publicCVHost, resourceType               -> mirror path
//   "/getSyncLocations"   cacheUrl (no session)                    -> public "," private URL
//   "/isUpToDate"         cvUrl, publicCVHost, [mod], [size], [MD5Hash] -> "1", "0" or "-1"
//   "/isResourceUpToDate" publicCVHost, resourceType               -> "1" or "0"
//   "/delete"             cvUrl, publicCVHost                      -> "1" or "0"
//   "/exists"             cvUrl, publicCVHost                      -> "1" or "0"
// The session travels in the header "Corvane-Session" (401 without it); a missing key is a 400
// with the key's text; any other path is a 404 (text/plain) with the target as body.

#include "cs_requestactivities.h"
#include "cs_syncer.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <map>
#include <optional>
#include <string>

namespace CorvaneSyncer {

class CachePathHandler;
class ConnectionPool;
class Database;
class SessionGate;
class ThreadPool;
class WatcherNotifications;

class RequestHandler {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    using Query = std::map<std::string, std::string>;

    RequestHandler(WatcherNotifications& cacheWatcher, SessionGate& sessions,
                   ConnectionPool& connectionPool, ThreadPool& threadPool, Database& database,
                   TextSynchronizer& synchronizer, CachePathHandler& cachePathHandler,
                   RequestActivities& activities);
    RequestHandler(RequestHandler const&) = delete;
    RequestHandler& operator=(RequestHandler const&) = delete;

    // The response arrives as 200 with an empty body. Errors outside the engine's error mapping
    // escape to the caller (the server answers them 500).
    void Handle(Request const& request, Response& response) const;

    void download(Request const& request, Response& response) const;
    void getCVUrl(Request const& request, Response& response) const;
    void getCacheMap(Request const& request, Response& response) const;
    void syncResource(Request const& request, Response& response) const;
    void getResourceRoot(Request const& request, Response& response) const;
    void getSyncLocations(Request const& request, Response& response) const;
    void isUpToDate(Request const& request, Response& response) const;
    void isResourceUpToDate(Request const& request, Response& response) const;
    void deleteURL(Request const& request, Response& response) const;
    void existsURL(Request const& request, Response& response) const;

    // The query of a target: split at "&" and "=", pieces with no or several "=" ignored, the
    // last pair of a key wins, nothing decoded.
    static Query ParseQueryParameters(std::string const& target);
    // The direction of a resource sync: DOWNLOAD for the written-back types, else BOTH, unless
    // the text is exactly "UPLOAD", "DOWNLOAD" or "BOTH".
    static SyncDirection ResourceDirection(std::string const& type,
                                           std::optional<std::string> const& direction);

  private:
    // What every operation with a session reads first.
    struct Common {
        std::string session;
        Query query;
        std::string host;
        std::string cvUrl;  // for the operations on a URL
    };
    // The session (401), then, in the order of checking, "cvUrl" (withUrl) and the host (400);
    // nothing once one of these answers is given.
    std::optional<Common> Begin(Request const& request, Response& response, bool withUrl) const;
    // The session header, or nothing after answering 401.
    std::optional<std::string> RequireSession(Request const& request, Response& response) const;
    Syncer MakeSyncer(std::string const& session, std::string const& host) const;
    std::string GetPublicCVHost(Query const& query) const;

    WatcherNotifications& cacheWatcher_;
    SessionGate& sessions_;
    ConnectionPool& connectionPool_;
    ThreadPool& threadPool_;
    Database& database_;
    TextSynchronizer& synchronizer_;
    CachePathHandler& cachePathHandler_;
    RequestActivities& activities_;
};

}  // namespace CorvaneSyncer
