/*
 * Runs the entry points of a sync and the server queries they rest on. A sync locks the URL's
 * text, turns the URL into its public https form, asks the server for metadata and then hands over
 * to the folder or the file sync. A modification time of 0 stands for "not on the server"
 * throughout. Because a name may be stored in another Unicode form than the one asked for, fstat
 * can rewrite the URLs it is given, and later steps must use the rewritten ones.
 */
#include "cs_syncer.h"

#include "cs_syncer_internal.h"

#include "ExtraBoostFilesystem/FileNames.h"
#include "ExtraBoostFilesystem/URIs.h"
#include "logging/Logging.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include <nlohmann/json.hpp>

#include <QString>

#include <stdexcept>

namespace fs = boost::filesystem;
namespace http = boost::beast::http;
using ExtraBoostFilesystem::Uri;
using json = nlohmann::json;

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "Syncer";
using internal::kRequestTimeoutMs;

std::int64_t millisecondsSince(std::chrono::system_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                                 start)
        .count();
}

// The decoded text in the given normalisation form, encoded and parsed again.
Uri normalised(std::string const& decoded, QString::NormalizationForm form) {
    auto const text = QString::fromUtf8(decoded).normalized(form).toUtf8();
    return Uri(ExtraBoostFilesystem::ToPercentEncoding(std::string(text.constData(), text.size())));
}

}  // namespace

std::string GetUserAgent() {
    static std::string const userAgent = std::string("CorvaneSyncer") + "/" + "26.0" + ".0";
    return userAgent;
}

Uri ToPublicURI(Uri const& url, std::string const& host) {
    std::string const scheme(url.scheme().value_or(""));
    std::string const encodedHost = ExtraBoostFilesystem::ComponentToPercentEncoding(host);
    if (scheme == "https") {
        if (boost::algorithm::iequals(url.host_or_empty(), host)) {
            return url;
        }
        throw std::runtime_error("The host of the URL '" + url.string() + "' should be '" + host);
    }
    std::string path(url.path_or_empty());
    if (scheme == "file") {
        // The search starts behind the leading slash, so share is "/share" and the server name
        // goes in before the rest of the path. A share that already contains "@" keeps its own
        // server.
        auto const slash = path.size() < 2 ? std::string::npos : path.find('/', 1);
        auto const share = path.substr(0, slash);
        if (share.find('@') == std::string::npos) {
            path = share + "@" + std::string(url.host_or_empty()) +
                   (slash == std::string::npos ? "" : path.substr(slash));
        }
        return Uri("https://" + encodedHost + "/cv/containers" + path);
    }
    return Uri("https://" + encodedHost + "/cv/resources/" +
               ExtraBoostFilesystem::ComponentToPercentEncoding(scheme) + "/" + path);
}

Syncer::Syncer(ConnectionPool& connectionPool, ThreadPool& threadPool,
               TextSynchronizer& synchronizer, WatcherNotifications& cacheWatcher,
               CachePathHandler& cachePathHandler, Database& database, std::string sessionId,
               std::string host)
    : connectionPool_(connectionPool),
      threadPool_(threadPool),
      synchronizer_(synchronizer),
      cacheWatcher_(&cacheWatcher),
      cachePathHandler_(cachePathHandler),
      database_(database),
      sessionId_(std::move(sessionId)),
      host_(std::move(host)),
      lastProgressReport_(std::chrono::steady_clock::now()) {}

// Without a watcher the pointer stays null, so code that reports mirror deletions must test it
// first, as DeleteURL does.
Syncer::Syncer(ConnectionPool& connectionPool, ThreadPool& threadPool,
               TextSynchronizer& synchronizer, Database& database,
               CachePathHandler& cachePathHandler, std::string sessionId, std::string host)
    : connectionPool_(connectionPool),
      threadPool_(threadPool),
      synchronizer_(synchronizer),
      cacheWatcher_(nullptr),
      cachePathHandler_(cachePathHandler),
      database_(database),
      sessionId_(std::move(sessionId)),
      host_(std::move(host)),
      lastProgressReport_(std::chrono::steady_clock::now()) {}

ConnectionPool::HttpsClientPool::Lent Syncer::GetHttpsClient(std::string const& host) const {
    auto client = connectionPool_.GetHttpsClient(host);
    // Set on every loan, even when empty, so that the pooled client reports to this object during
    // its requests.
    client->SetProgressReporter(progressReporter_);
    return client;
}

fs::path Syncer::sync(Uri const& url, SyncDirection direction) const {
    // Held across the metadata request, the decision and the transfer, so that no other holder of
    // this key acts between them.
    SyncLock const lock(synchronizer_, url.string());
    LOG_LINE(10, "Syncing " << url.string());
    auto const start = std::chrono::system_clock::now();
    auto result = syncNoLog(url, direction);
    LOG_LINE(10, "Synced " << url.string() << " in " << millisecondsSince(start) << " ms");
    return result;
}

Uri Syncer::sync(fs::path const& mirrorPath) const {
    auto const url = cachePathHandler_.GetCVUrl(mirrorPath).first;
    // The key is the URL, not the path, so this sync and one started by the same URL exclude each
    // other.
    SyncLock const lock(synchronizer_, url.string());
    auto const shown = ExtraBoostFilesystem::ToUTF8String(mirrorPath);
    LOG_LINE(10, "Syncing " << shown);
    auto const start = std::chrono::system_clock::now();
    syncNoLog(url, BOTH);
    LOG_LINE(10, "Synced " << shown << " in " << millisecondsSince(start) << " ms");
    return url;
}

fs::path Syncer::syncNoLog(Uri const& url, SyncDirection direction) const {
    auto publicUrl = ToPublicURI(url, host_);
    // A copy, because fstat may change it to the Unicode form the server uses; the mirror path is
    // then derived from that form.
    auto serverUrl = url;
    auto const info = fstat(publicUrl, serverUrl);
    return sync(serverUrl, info, direction);
}

fs::path Syncer::sync(Uri const& url, FileInfo const& info, SyncDirection direction) const {
    if (info.type == 'D') {
        return syncFolder(url, info, direction);
    }
    auto const mirrorPath = cachePathHandler_.ToCacheURL(url, host_);
    boost::system::error_code ec;
    // A missing mirror path counts as a file here, which leaves downloads and deletions to
    // syncFile.
    if (!fs::is_directory(mirrorPath, ec)) {
        return syncFile(url, mirrorPath, info, direction);
    }
    // No name means the server answered 404, so the mirror folder has no counterpart and the
    // folder sync decides. With a name, a server file meets a mirror folder: that is logged and
    // neither side is touched.
    if (info.name.empty()) {
        return syncFolder(url, info, direction);
    }
    LOG_LINE(1, "ERROR: " << ToPublicURI(url, host_).string() << " is a file while "
                          << ExtraBoostFilesystem::ToUTF8String(mirrorPath) << " is a folder");
    return mirrorPath;
}

Syncer::FileInfo Syncer::do_fstat(Uri const& publicUrl) const {
    FileInfo info;
    auto client = GetHttpsClient(std::string(publicUrl.host_or_empty()));
    auto const response =
        client->send(serverRequest(http::verb::get, publicUrl, "?meta=1"), kRequestTimeoutMs);
    auto const status = response.result_int();
    // Absence is an answer and not a failure: the untouched FileInfo is returned, and callers test
    // its modified for 0. Other statuses outside 200 to 299 throw.
    if (status == 404) {
        return info;
    }
    if (status < 200 || status > 299) {
        throw HttpException(static_cast<int>(status), response.body());
    }
    return fromMetadataJson(json::parse(response.body()));
}

// If the URL is not found as given, the other Unicode form is tried: an "é" may be one code point
// (form C) or an "e" with a combining accent (form D).
Syncer::FileInfo Syncer::fstat(Uri& publicUrl, Uri& url) const {
    auto info = do_fstat(publicUrl);
    if (info.modified != 0) {
        return info;
    }
    auto const decoded = ExtraBoostFilesystem::FromPercentEncoding(publicUrl.string());
    auto const text = QString::fromUtf8(decoded);
    auto const composed = text.normalized(QString::NormalizationForm_C);
    // Text that is the same in both forms, such as plain ASCII, has no other spelling, which saves
    // a second request.
    if (composed == text.normalized(QString::NormalizationForm_D)) {
        return info;
    }
    auto const form =
        text == composed ? QString::NormalizationForm_D : QString::NormalizationForm_C;
    auto other = normalised(decoded, form);
    info = do_fstat(other);
    // Both URLs change together and only after a hit; otherwise the caller keeps the ones it
    // passed.
    if (info.modified != 0) {
        publicUrl = std::move(other);
        url = normalised(ExtraBoostFilesystem::FromPercentEncoding(url.string()), form);
    }
    return info;
}

Syncer::FileInfo Syncer::fstat(Uri& publicUrl) const {
    Uri ignored;
    return fstat(publicUrl, ignored);
}

bool Syncer::isEmpty(Uri const& url) const {
    auto const publicUrl = ToPublicURI(url, host_);
    auto client = GetHttpsClient(std::string(publicUrl.host_or_empty()));
    // One entry is enough, as the answer is read from "total" and not from the entries.
    auto const response = client->send(serverRequest(http::verb::get, publicUrl, "?from=0&size=1"),
                                       kRequestTimeoutMs);
    auto const status = response.result_int();
    if (status != 404 && (status < 200 || status > 299)) {
        throw HttpException(static_cast<int>(status), response.body());
    }
    json body;
    if (status != 404) {
        body = json::parse(response.body());
    }
    // A 404 leaves body null and so ends in this exception too: a missing folder is not reported
    // as empty.
    if (!body.is_object() || !body.contains("total")) {
        throw std::runtime_error("isEmpty: 'total' not found in http response body");
    }
    return body["total"] == 0;
}

}  // namespace CorvaneSyncer
