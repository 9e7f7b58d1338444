#pragma once
// The file side of the Corvane server on an HttpsServer: the REST operations on shared
// containers ("/cv/containers/<share>@<server>/<rest>") and typed resources
// ("/cv/resources/<type>/<path>") over an in-memory tree of real bytes and modification times.
// It admits only the sessions it issued and the sync agent's User-Agent, can be told to fail
// any route in the ways a real server or network does, and records every request so a test can
// assert its exact form.

#include "cvt_httpsserver.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace CorvaneTest {

class FileService {
  public:
    struct Entry {
        bool folder = false;
        std::string bytes;
        std::int64_t modifiedMs = 0;
    };

    // One request as it reached the service (before any fault was applied).
    struct Request {
        std::string method;
        std::string target;                          // path and query, as sent
        std::map<std::string, std::string> headers;  // names lower-cased
        std::uint64_t bodyLength = 0;
        std::chrono::steady_clock::time_point start;  // arrival
        std::chrono::steady_clock::time_point end;    // answer ready to be written
        std::string Header(std::string const& name) const;
    };

    enum class FaultKind {
        Status,    // answers status and body instead of the operation
        Delay,     // waits delay, then serves the request normally
        Drop,      // reads the request and drops the connection without an answer
        CutBody,   // serves the operation but drops the connection after cutAfter body bytes
        SlowBody,  // serves the operation with its body spread evenly over `delay`, in ten parts
        // holds each request it hits until `together` of them have arrived (at most `delay`),
        // then serves it normally: requests that can run at once are shown to, whatever the load
        Rendezvous,
    };
    struct Fault {
        FaultKind kind = FaultKind::Status;
        std::string method;                // empty: any method
        std::string pathPrefix;            // matched against the request's path (still encoded)
        std::optional<std::string> query;  // when set, the request's query must be this ("": none)
        unsigned status = 500;
        std::string body;
        std::chrono::milliseconds delay{0};
        std::size_t cutAfter = 0;
        std::size_t together = 2;  // Rendezvous
        int times = -1;            // how many requests it hits; -1: every one
    };

    static constexpr char const* kSyncerUserAgent = "CorvaneSyncer/26.0.0";

    // Registers the routes of both trees (and GET "/cv/containers/") on the server.
    explicit FileService(HttpsServer& server);
    // Stops the server (joining its connection threads), since its routes call into this
    // object: no request is served by a service that is gone.
    ~FileService();
    FileService(FileService const&) = delete;
    FileService& operator=(FileService const&) = delete;

    // A new session id that the service accepts from now on.
    std::string IssueSession();
    // Requests whose User-Agent differs get 403 "UPGRADE_TO_LATEST_SYNCER"; empty accepts any.
    void ExpectUserAgent(std::string userAgent);

    // Paths are decoded server paths below "/cv/", such as "containers/jobs@fs1/a/b.pdf" or
    // "resources/cms/p.icc"; missing parent folders are made (with the same time).
    void PutFile(std::string const& path, std::string bytes, std::int64_t modifiedMs);
    void PutFolder(std::string const& path, std::int64_t modifiedMs);
    std::optional<Entry> Find(std::string const& path) const;
    std::vector<std::string> Paths() const;

    void Inject(Fault fault);
    void ClearFaults();

    std::vector<Request> Requests() const;
    void ClearRequests();
    // Both at once: a request that arrives meanwhile is in this answer or in the next one.
    std::vector<Request> TakeRequests();

  private:
    struct Answer {
        unsigned status = 200;
        std::string body;
        std::string contentType = "application/json";
    };

    void serve(Exchange& ex);
    static void writeSlowly(Exchange& ex, Answer const& answer, std::chrono::milliseconds time);
    std::optional<Fault> takeFault(std::string const& method, std::string const& path,
                                   std::string const& query);
    Answer operate(std::string const& method, std::string const& path, std::string const& query,
                   std::string const& contentType, std::string const& body);
    Answer get(std::string const& path, std::string const& query) const;
    Answer listing(std::string const& path, std::size_t from, std::size_t size) const;
    Answer rename(std::string const& path, std::string const& newName);
    void makeParents(std::string const& path, std::int64_t modifiedMs);
    std::vector<std::string> children(std::string const& folder) const;

    HttpsServer& server_;
    mutable std::mutex mutex_;
    std::condition_variable rendezvous_;
    std::size_t arrived_ = 0;  // requests held by a Rendezvous fault since it was injected
    std::map<std::string, Entry> tree_;  // decoded path -> entry; the two roots always exist
    std::set<std::string> sessions_;
    std::string userAgent_ = kSyncerUserAgent;
    std::vector<Fault> faults_;
    std::vector<Request> requests_;
    std::size_t dropped_ = 0;  // records cleared or taken so far: a record's number less these
    std::uint64_t nextSession_ = 1;
};

}  // namespace CorvaneTest
