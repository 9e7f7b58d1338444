/*
 * Carries out the sync operations the HTTP server passes on, choosing one by path in Handle.
 * Operations that need a session start with Begin, which checks the request and fills in the error
 * reply itself. They then build a Syncer for this one request and run it inside Mapped, which
 * turns exceptions into HTTP statuses and log lines. Results go back as the response body, mostly
 * as short text. Exceptions thrown outside Mapped leave Handle and become the server's 500.
 */
#include "cs_requesthandler.h"
#include "cs_requestreading.h"

#include "cs_sessiongate.h"
#include "cs_utils.h"

#include "ExtraBoostFilesystem/FileNames.h"
#include "ExtraBoostFilesystem/URIs.h"
#include "logging/Logging.h"
#include "qz_eexception.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/system/system_error.hpp>

#include <nlohmann/json.hpp>

#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = boost::filesystem;
namespace http = boost::beast::http;
using ExtraBoostFilesystem::Uri;

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "RequestHandler";
// Beast compares field names without regard to case, so clients may spell it differently.
char const* const kSessionHeader = "Corvane-Session";

// Tells an absent parameter (nullopt) from one given without a value (empty string). Callers that
// want plain text pass the result through Decoded.
std::optional<std::string> Find(RequestHandler::Query const& query, char const* key) {
    auto const it = query.find(key);
    if (it == query.end()) {
        return std::nullopt;
    }
    return it->second;
}

using LocalRequest::Decoded;
using LocalRequest::ParseModified;
using LocalRequest::ParseSize;

// Only fills in the 400 reply, so the caller has to return afterwards. With key "resourceType" and
// what "empty" the body reads "resourceType query parameter is empty".
void Missing(RequestHandler::Response& response, std::string const& key,
             char const* what = "missing") {
    response.result(http::status::bad_request);
    response.body() = key + " query parameter is " + what;
}

std::string Target(RequestHandler::Request const& request) {
    return std::string(request.target());
}

// Empty when the client sends no User-Agent.
std::string Trigger(RequestHandler::Request const& request) {
    return std::string(request[http::field::user_agent]);
}

// The last "/"-separated piece of the URL's decoded path; empty when the path ends with "/".
fs::path FileNameOf(Uri const& url) {
    auto const path = Decoded(std::string(url.path_or_empty()));
    // For "/a/b.prt" rfind gives 2 and the name is "b.prt". Without a "/" it gives npos, and npos
    // + 1 wraps to 0, so the whole path is the name.
    return ExtraBoostFilesystem::FromUTF8String(path.substr(path.rfind('/') + 1));
}

Syncer::ProgressReporter ReporterOf(std::shared_ptr<RequestActivity> const& item) {
    // Captures the shared pointer by value, so the activity lives as long as the reporter does.
    return [item](SyncProgress const& progress) { item->progressFeedback(progress); };
}

// A network failure as the local caller should see it: the server refused or dropped the
// connection (502) or did not answer in time (504, also for the HTTPS client's own deadline).
void SetHttpResponseResult(boost::system::error_code const& code,
                           RequestHandler::Response& response) {
    namespace errc = boost::system::errc;
    // These are portable conditions, so a platform's own code for a refused or reset connection
    // matches too.
    if (code == errc::connection_refused || code == errc::connection_reset) {
        response.result(http::status::bad_gateway);
    } else if (code == errc::timed_out || code == boost::beast::condition::timeout) {
        response.result(http::status::gateway_timeout);
    } else {
        response.result(http::status::internal_server_error);
    }
    // Drops what the operation may have written before it failed; the caller gets the status
    // alone.
    response.body().clear();
}

// The log lines of one operation's failures: prefix + "HTTP status code ..." for an HttpException,
// prefix + message for other standard exceptions, printed prefix + printed form for QZ_EException.
struct FailureText {
    std::string http;
    std::string message;
    // Used only when Mapped is called with catchQz, so other operations may leave it empty.
    std::string printed;
};

void Failed(std::shared_ptr<RequestActivity> const& item) {
    // Operations that show no activity pass a null item.
    if (item) {
        item->setFailed(true);
    }
}

// Runs an operation's engine work inside the error mapping. QZ_EException is caught only where
// catchQz says so; elsewhere it leaves to the server's 500.
template <class Work>
void Mapped(RequestHandler::Response& response, FailureText const& text,
            std::shared_ptr<RequestActivity> const& item, bool catchQz, Work&& work) {
    // The handlers run from the specific to the general: std::exception is a base of the system
    // errors, so placed earlier it would hide their 502 and 504 mapping. Nothing is rethrown, so
    // the operation returns normally with the error in the response.
    auto const mapped = [&] {
        try {
            work();
        } catch (HttpException const& e) {
            LOG_LINE(1, text.http << "HTTP status code " << e.status << " " << e.what());
            // Hands the remote status to the local caller unchanged, so a 404 stays a 404. The
            // number form also takes codes Beast has no name for, but throws above 999.
            response.result(static_cast<unsigned>(e.status));
            response.body() = e.what();
            if (item) {
                item->setFailed(true);
                // Of the failures handled here only this kind is shown to the user; the others
                // just mark the activity as failed.
                item->ShowHttpExceptionToUser(e);
            }
        } catch (boost::system::system_error const& e) {
            LOG_LINE(1, text.message << e.what());
            SetHttpResponseResult(e.code(), response);
            Failed(item);
        } catch (std::system_error const& e) {
            LOG_LINE(1, text.message << e.what());
            // Converted to the Boost type so that both kinds of system error share one mapping.
            SetHttpResponseResult(boost::system::error_code(e.code()), response);
            Failed(item);
        } catch (std::exception const& e) {
            LOG_LINE(1, text.message << e.what());
            response.result(http::status::internal_server_error);
            response.body().clear();
            Failed(item);
        }
    };
    if (!catchQz) {
        mapped();
        return;
    }
    try {
        mapped();
    } catch (QZ_EException const& e) {
        // PrintOn writes to a stream, so the text is collected first and logged as one line.
        std::ostringstream printed;
        e.PrintOn(printed);
        LOG_LINE(1, text.printed << printed.str());
        response.result(http::status::internal_server_error);
        response.body().clear();
        Failed(item);
    }
}

// For operations whose three log prefixes do not differ.
FailureText Same(std::string prefix) {
    return {prefix, prefix, prefix};
}

}  // namespace

// Keeps references only, so the objects passed in must outlive the handler.
RequestHandler::RequestHandler(WatcherNotifications& cacheWatcher, SessionGate& sessions,
                               ConnectionPool& connectionPool, ThreadPool& threadPool,
                               Database& database, TextSynchronizer& synchronizer,
                               CachePathHandler& cachePathHandler, RequestActivities& activities)
    : cacheWatcher_(cacheWatcher),
      sessions_(sessions),
      connectionPool_(connectionPool),
      threadPool_(threadPool),
      database_(database),
      synchronizer_(synchronizer),
      cachePathHandler_(cachePathHandler),
      activities_(activities) {}

RequestHandler::Query RequestHandler::ParseQueryParameters(std::string const& target) {
    return LocalRequest::ParseQueryParameters(target);
}

// An explicit direction wins over the type's default. The match is exact: "upload" in lower case
// counts as not given, like an absent value, and then write-back types get DOWNLOAD and others
// BOTH.
SyncDirection RequestHandler::ResourceDirection(std::string const& type,
                                                std::optional<std::string> const& direction) {
    if (direction == "UPLOAD") {
        return UPLOAD;
    }
    if (direction == "DOWNLOAD") {
        return DOWNLOAD;
    }
    if (direction == "BOTH") {
        return BOTH;
    }
    return CachePathHandler::isWriteBackResource(type) ? DOWNLOAD : BOTH;
}

// Returns an empty string for an absent host, which Begin treats the same as an empty one.
// Lower-casing follows the cache path handler's setting, so the host given to the session gate and
// the syncer has the same spelling as the cache uses.
std::string RequestHandler::GetPublicCVHost(Query const& query) const {
    auto const value = Find(query, "publicCVHost");
    if (!value) {
        return {};
    }
    auto host = Decoded(*value);
    return cachePathHandler_.IsLowerCaseHost() ? Utils::str_tolower(std::move(host)) : host;
}

// Checks the session first (401), then cvUrl if wanted, then the host (both 400). On nullopt the
// response is already complete and the caller only returns. Without withUrl the cvUrl member stays
// empty and must not be used.
std::optional<RequestHandler::Common> RequestHandler::Begin(Request const& request,
                                                            Response& response,
                                                            bool withUrl) const {
    auto const session = RequireSession(request, response);
    if (!session) {
        return std::nullopt;
    }
    Common common{*session, ParseQueryParameters(Target(request)), {}, {}};
    if (withUrl) {
        auto const cvUrl = Find(common.query, "cvUrl");
        if (!cvUrl) {
            Missing(response, "cvUrl");
            return std::nullopt;
        }
        // Kept as the query gives it, without Decoded: it is parsed as a URL later, and FileNameOf
        // decodes just the path.
        common.cvUrl = *cvUrl;
    }
    common.host = GetPublicCVHost(common.query);
    if (common.host.empty()) {
        Missing(response, "publicCVHost");
        return std::nullopt;
    }
    return common;
}

// An absent and an empty header both give 401. The value is copied, so the result does not depend
// on the request's storage.
std::optional<std::string> RequestHandler::RequireSession(Request const& request,
                                                          Response& response) const {
    auto const it = request.find(kSessionHeader);
    if (it == request.end() || it->value().empty()) {
        response.result(http::status::unauthorized);
        response.body().clear();
        return std::nullopt;
    }
    return std::string(it->value());
}

// Ties the shared services to one session and host. Callers make a new one per request, so the
// progress reporter and trigger they set do not reach other requests.
Syncer RequestHandler::MakeSyncer(std::string const& session, std::string const& host) const {
    return Syncer(connectionPool_, threadPool_, synchronizer_, cacheWatcher_, cachePathHandler_,
                  database_, session, host);
}

// Runs on pool threads. The table is built once, on the first call, and only read after that, so
// it needs no lock.
void RequestHandler::Handle(Request const& request, Response& response) const {
    using Operation = void (RequestHandler::*)(Request const&, Response&) const;
    static std::map<std::string, Operation, std::less<>> const operations = {
        {"/download", &RequestHandler::download},
        {"/getcvurl", &RequestHandler::getCVUrl},
        {"/getCacheMap", &RequestHandler::getCacheMap},
        {"/syncResource", &RequestHandler::syncResource},
        {"/getResourceRoot", &RequestHandler::getResourceRoot},
        {"/getSyncLocations", &RequestHandler::getSyncLocations},
        {"/isUpToDate", &RequestHandler::isUpToDate},
        {"/isResourceUpToDate", &RequestHandler::isResourceUpToDate},
        {"/delete", &RequestHandler::deleteURL},
        {"/exists", &RequestHandler::existsURL},
    };
    std::string_view const target = request.target();
    // Keys must match exactly, including case: "/getcvurl" is all lower case, unlike the name of
    // its method.
    if (auto const it = operations.find(LocalRequest::OperationPath(target));
        it != operations.end()) {
        (this->*(it->second))(request, response);
        return;
    }
    // Plain text: the echoed target is never rendered as a page.
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(target);
}

// Syncs one file and answers with the local path as UTF-8. The session is offered before any
// engine work starts.
void RequestHandler::download(Request const& request, Response& response) const {
    auto const common = Begin(request, response, true);
    if (!common) {
        return;
    }
    auto const& [session, query, host, cvUrl] = *common;
    auto const progress = Find(query, "progress");
    sessions_.Offer(host, session);
    // Outside Mapped: an exception thrown here reaches the server, which answers 500 with its
    // message.
    Uri const url(cvUrl);
    auto const item = activities_.createFileActivity(FileNameOf(url), ACTIVITY_SYNC);
    // Only the exact value "0" prevents the call; an absent parameter also counts as a user
    // request.
    if (progress != "0") {
        item->setUserRequest();
    }
    Mapped(response, Same("ERROR: Sync failed for " + cvUrl + " : "), item, false, [&] {
        auto syncer = MakeSyncer(session, host);
        syncer.SetProgressReporter(ReporterOf(item));
        syncer.SetTrigger(Trigger(request));
        auto const path = syncer.sync(url, BOTH);
        response.body() = ExtraBoostFilesystem::ToUTF8String(path);
        item->setPath(path);
        // Reached only on success. If sync throws, Mapped calls setFailed instead, so the activity
        // is told of one outcome.
        item->setFinished(false);
    });
}

// Answered by the cache path handler alone, without a Syncer, so neither session nor host is asked
// for.
void RequestHandler::getCVUrl(Request const& request, Response& response) const {
    auto const query = ParseQueryParameters(Target(request));
    auto const cacheUrl = Find(query, "cacheUrl");
    if (!cacheUrl) {
        return Missing(response, "cacheUrl");
    }
    auto const path = ExtraBoostFilesystem::FromUTF8String(Decoded(*cacheUrl));
    response.body() = cachePathHandler_.GetCVUrl(path).first.string();
}

void RequestHandler::getCacheMap(Request const& request, Response& response) const {
    auto const common = Begin(request, response, false);
    if (!common) {
        return;
    }
    auto const& [session, query, host, cvUrl] = *common;
    sessions_.Offer(host, session);
    response.set(http::field::content_type, "application/json");
    // The third text stays empty because Mapped is called without catchQz and does not read it.
    FailureText const text{"ERROR: GetCacheMap failed: ", "ERROR: GetCacheMap failed:", {}};
    Mapped(response, text, nullptr, false, [&] {
        auto syncer = MakeSyncer(session, host);
        syncer.SetTrigger(Trigger(request));
        response.body() = syncer.GetCacheMap().dump();
    });
}

// Checks resourceType and resourcePath before the session is offered and the activity created, so
// an incomplete request has no effect beyond its 400 reply.
void RequestHandler::syncResource(Request const& request, Response& response) const {
    auto const common = Begin(request, response, false);
    if (!common) {
        return;
    }
    auto const& [session, query, host, cvUrl] = *common;
    auto const encodedType = Find(query, "resourceType");
    if (!encodedType) {
        return Missing(response, "resourceType");
    }
    auto const type = Decoded(*encodedType);
    if (type.empty()) {
        return Missing(response, "resourceType", "empty");
    }
    auto const appName = Find(query, "appName");
    // Optional: an absent name is passed on as an empty string.
    auto const applicationName = appName ? Decoded(*appName) : std::string();
    auto const resourcePath = Find(query, "resourcePath");
    if (!resourcePath) {
        return Missing(response, "resourcePath");
    }
    auto const direction = ResourceDirection(type, Find(query, "direction"));
    sessions_.Offer(host, session);
    auto const shownPath = Decoded(*resourcePath);
    // The decoded path serves for display only, and just its last piece: "prefs/ui.xml" is shown
    // as "ui.xml". The syncer below gets the parameter as it came in the query.
    auto const item =
        activities_.createResourceActivity(type, shownPath.substr(shownPath.rfind('/') + 1));
    FailureText const text{"ERROR: SyncResource failed: ", "ERROR: SyncResource failed:",
                           "ERROR: SyncResource failed:"};
    Mapped(response, text, item, true, [&] {
        auto syncer = MakeSyncer(session, host);
        syncer.SetProgressReporter(ReporterOf(item));
        syncer.SetTrigger(Trigger(request));
        // Write-back calibration resources take a call of their own that also needs the
        // application name; for other types appName has no effect.
        auto const path =
            CachePathHandler::isWriteBackCalibrationResource(type)
                ? syncer.syncCalibrationResource(type, *resourcePath, direction, applicationName)
                : syncer.syncResource(type, *resourcePath, direction);
        response.body() = ExtraBoostFilesystem::ToUTF8String(path);
        item->setFinished(true);
    });
}

// Reports where a resource type is kept. It creates no activity, so a failure shows only in the
// log and the status.
void RequestHandler::getResourceRoot(Request const& request, Response& response) const {
    auto const common = Begin(request, response, false);
    if (!common) {
        return;
    }
    auto const& [session, query, host, cvUrl] = *common;
    auto const type = Find(query, "resourceType");
    if (!type) {
        return Missing(response, "resourceType");
    }
    sessions_.Offer(host, session);
    FailureText const text{"ERROR: GetResourceRoot failed: ", "ERROR: GetResourceRoot failed:", {}};
    Mapped(response, text, nullptr, false, [&] {
        auto syncer = MakeSyncer(session, host);
        syncer.SetTrigger(Trigger(request));
        response.body() =
            ExtraBoostFilesystem::ToUTF8String(syncer.GetResourceRoot(Decoded(*type)));
    });
}

// Works from a cache path alone, so the Syncer is built with an empty session and host. It runs
// outside Mapped: a failure becomes the server's 500.
void RequestHandler::getSyncLocations(Request const& request, Response& response) const {
    auto const query = ParseQueryParameters(Target(request));
    auto const cacheUrl = Find(query, "cacheUrl");
    if (!cacheUrl) {
        return Missing(response, "cacheUrl");
    }
    auto syncer = MakeSyncer({}, {});
    syncer.SetTrigger(Trigger(request));
    auto const locations =
        syncer.GetSyncLocations(ExtraBoostFilesystem::FromUTF8String(Decoded(*cacheUrl)));
    if (locations.empty()) {
        // No locations is not an error: the reply is 200 with an empty body, without the comma.
        return;
    }
    auto const text = [&](char const* key) {
        auto const it = locations.find(key);
        return it == locations.end() ? std::string() : it->second.string();
    };
    // The comma is written even if one side is missing: with only a PublicURI of "x" the body is
    // "x,".
    response.body() = text("PublicURI") + "," + text("PrivateURI");
}

// Compares what the caller knows of its copy with the server's state; mod, size and MD5Hash may
// each be left out.
void RequestHandler::isUpToDate(Request const& request, Response& response) const {
    auto const common = Begin(request, response, true);
    if (!common) {
        return;
    }
    auto const& [session, query, host, cvUrl] = *common;
    Uri const url(cvUrl);
    // Read before the session is offered: a request the handler cannot read changes nothing.
    auto const modified = ParseModified(Find(query, "mod"));
    auto const size = ParseSize(Find(query, "size"));
    auto const encodedHash = Find(query, "MD5Hash");
    // An absent hash stays nullopt instead of becoming an empty string, so the syncer can tell the
    // two apart.
    auto const hash = encodedHash ? std::optional(Decoded(*encodedHash)) : std::nullopt;
    sessions_.Offer(host, session);
    auto const item = activities_.createFileActivity(FileNameOf(url), ACTIVITY_SYNC);
    Mapped(response, Same("ERROR: IsUpToDate failed for " + cvUrl + " : "), item, true, [&] {
        auto syncer = MakeSyncer(session, host);
        syncer.SetProgressReporter(ReporterOf(item));
        syncer.SetTrigger(Trigger(request));
        auto const upToDate = syncer.isUpToDate(url, modified, size, hash);
        // Three answers: "1" for up to date, "0" for not, and "-1" when the syncer returns no
        // verdict. All come with status 200, so a caller has to read the body.
        response.body() = !upToDate ? "-1" : *upToDate ? "1" : "0";
        item->setFinished(false);
    });
}

// Asks about a resource type as a whole, without a path. The null item means that no activity is
// shown.
void RequestHandler::isResourceUpToDate(Request const& request, Response& response) const {
    auto const common = Begin(request, response, false);
    if (!common) {
        return;
    }
    auto const& [session, query, host, cvUrl] = *common;
    auto const encodedType = Find(query, "resourceType");
    if (!encodedType) {
        return Missing(response, "resourceType");
    }
    auto const type = Decoded(*encodedType);
    Mapped(response, Same("ERROR: IsResourceUpToDate failed for " + type + " : "), nullptr, true,
           [&] {
               auto syncer = MakeSyncer(session, host);
               syncer.SetTrigger(Trigger(request));
               // The "0" here is a real answer; a failed check gives an error status instead.
               response.body() = syncer.IsCalibrationResourceUpToDate(type) ? "1" : "0";
           });
}

// Deletes by URL and reports whether it happened. A false result is still a 200 with body "0";
// only exceptions give an error status.
void RequestHandler::deleteURL(Request const& request, Response& response) const {
    auto const common = Begin(request, response, true);
    if (!common) {
        return;
    }
    auto const& [session, query, host, cvUrl] = *common;
    sessions_.Offer(host, session);
    Uri const url(cvUrl);
    // The local path of the file, worked out here to name the activity; DeleteURL itself gets the
    // URL.
    auto const mirrorPath = cachePathHandler_.ToCacheURL(url, host);
    auto const item = activities_.createFileActivity(mirrorPath, ACTIVITY_REMOVE);
    Mapped(response, Same("ERROR: Failed to delete " + cvUrl + " : "), item, true, [&] {
        auto syncer = MakeSyncer(session, host);
        syncer.SetTrigger(Trigger(request));
        bool const deleted = syncer.DeleteURL(url);
        // Passes the result on, so a deletion that did not happen is still finished, not failed.
        item->setFinished(deleted);
        response.body() = deleted ? "1" : "0";
    });
}

// A missing file is a normal answer, "0" with status 200. Failing to find out goes through Mapped,
// so the caller can tell the two apart by status.
void RequestHandler::existsURL(Request const& request, Response& response) const {
    auto const common = Begin(request, response, true);
    if (!common) {
        return;
    }
    auto const& [session, query, host, cvUrl] = *common;
    sessions_.Offer(host, session);
    Uri const url(cvUrl);
    std::string const prefix = "ERROR: Failed to check if " + cvUrl + " exists";
    FailureText const text{prefix + ": ", prefix + ": ", prefix + " : "};
    Mapped(response, text, nullptr, true, [&] {
        auto syncer = MakeSyncer(session, host);
        syncer.SetTrigger(Trigger(request));
        response.body() = syncer.Exists(url) ? "1" : "0";
    });
}

}  // namespace CorvaneSyncer
