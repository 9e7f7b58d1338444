// The engine's requests that move or change content on the server. Each borrows one pooled
// client of the public URL's host for its one request and sends the engine's three headers:
//
//   Host: <the public URL's host>
//   User-Agent: CorvaneSyncer/26.0.0
//   Corvane-Session: <the session id>
//
// The target is the public URL's path (never its query) and the operation's own query; times on
// the wire ("lmdf") are milliseconds since 1970.
//
//   download                GET    path                  -                      7200000 ms
//   upload                  POST   path?lmdf=ms          octet-stream, the file 7200000 ms
//   updateModificationDate  POST   path?lmdf=ms          form type, Content-Length 0
//   create_dc_dir           PUT    path?lmdf=ms          form type, no Content-Length
//   Delete                  DELETE path                  -
//   GetDirectoryListing     GET    path?from=n&size=500  -  (2xx and 404 accepted)
//
// A download is written to a file of its own in TEMP and renamed over the mirror copy only after
// a complete 2xx answer, so the mirror path holds the old copy or the whole new one, never a
// part; whatever fails on the way removes the temporary file. The file is not flushed before the
// rename: after a power cut the new copy may be empty, and the next sync sees it differ. The
// server's time is set on the temporary file, so a copy that took its place before the agent was
// killed reads as in step with the server. A download for a file decision replaces only the copy
// that the decision saw: the user may save it while the body arrives, and that save wins.
#include "cs_syncer.h"

#include "cs_syncer_internal.h"

#include "ExtraBoostFilesystem/FileNames.h"
#include "logging/Logging.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <stdio.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>

namespace fs = boost::filesystem;
namespace http = boost::beast::http;
using ExtraBoostFilesystem::Uri;
using json = nlohmann::json;

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "Syncer";
using internal::kRequestTimeoutMs;
constexpr int kTransferTimeoutMs = 7200000;
constexpr std::size_t kListingPage = 500;

// Counts every download of the process; with the random part it makes temporary names unique.
std::atomic<std::uint64_t> sDownloadCounter{0};

template <class Message>
void setEngineHeaders(Message& request, Uri const& publicUrl, std::string const& sessionId) {
    request.set(http::field::host, publicUrl.host_or_empty());
    request.set(http::field::user_agent, GetUserAgent());
    request.set("Corvane-Session", sessionId);
}

std::string lmdf(std::time_t modified) {
    return "?lmdf=" + std::to_string(static_cast<std::int64_t>(modified) * 1000);
}

bool accepted(unsigned status) {
    return status >= 200 && status <= 299;
}

void removeQuietly(fs::path const& path) {
    boost::system::error_code ignored;
    fs::remove(path, ignored);
}

[[noreturn]] void throwRenameError(fs::path const& from, fs::path const& to, int error) {
    throw fs::filesystem_error("boost::filesystem::rename", from, to,
                               boost::system::error_code(error, boost::system::system_category()));
}

// Moves temp to a mirror path that must be free; false when something holds the name by then.
// Where the file system has no such rename the name is checked first, which leaves a window of
// the one check.
bool renameToFreePath(fs::path const& temp, fs::path const& mirrorPath) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, mirrorPath.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    int const error = errno;
    if (error == EEXIST) {
        return false;
    }
    if (error != EINVAL && error != ENOSYS) {
        throwRenameError(temp, mirrorPath, error);
    }
    boost::system::error_code ec;
    if (fs::exists(fs::symlink_status(mirrorPath, ec))) {
        return false;
    }
    fs::rename(temp, mirrorPath);
    return true;
}

// The copy is read again right before the rename, as close to it as a rename without a lock
// allows: a save that ends between the two is the only one not seen.
bool replaceDecidedCopy(fs::path const& temp, fs::path const& mirrorPath,
                        internal::MirrorCopy const& decided) {
    if (decided.time == 0) {
        return renameToFreePath(temp, mirrorPath);
    }
    if (!(internal::readMirrorCopy(mirrorPath) == decided)) {
        return false;
    }
    fs::rename(temp, mirrorPath);
    return true;
}

}  // namespace

fs::path TemporaryDownloadPath(fs::path const& tempRoot) {
    auto const n = sDownloadCounter.fetch_add(1, std::memory_order_relaxed);
    return tempRoot / fs::unique_path("%%%%-%%%%-%%%%-%%%%-" + std::to_string(n));
}

HttpsClient::StringRequest Syncer::serverRequest(http::verb method, Uri const& publicUrl,
                                                 std::string const& query) const {
    HttpsClient::StringRequest request(method, std::string(publicUrl.path_or_empty()) + query, 11);
    setEngineHeaders(request, publicUrl, sessionId_);
    return request;
}

Syncer::FileInfo Syncer::fromMetadataJson(json const& object) {
    FileInfo info;
    if (!object.is_object()) {
        return info;
    }
    if (auto const it = object.find("name"); it != object.end()) {
        info.name = it->get<std::string>();
    }
    if (auto const it = object.find("type"); it != object.end() && it->is_string()) {
        if (it->get<std::string>() == "D") {
            info.type = 'D';
        }
    }
    if (auto const it = object.find("size"); it != object.end()) {
        info.size = it->get<std::uint64_t>();
    }
    if (auto const it = object.find("modified"); it != object.end()) {
        info.modified = static_cast<std::time_t>(it->get<std::int64_t>() / 1000);
    }
    return info;
}

void Syncer::download(Uri const& publicUrl, fs::path const& mirrorPath) const {
    downloadReporting(publicUrl, mirrorPath, progressReporter_, 0, nullptr);
}

bool Syncer::downloadReporting(Uri const& publicUrl, fs::path const& mirrorPath,
                               ProgressReporter const& reporter, std::time_t serverTime,
                               internal::MirrorCopy const* decided) const {
    cachePathHandler_.RefuseLinkOutside(mirrorPath);
    notifySyncedFile(mirrorPath, true);
    auto const temp = TemporaryDownloadPath(cachePathHandler_.GetTempRoot());
    unsigned status = 0;
    try {
        auto client = connectionPool_.GetHttpsClient(std::string(publicUrl.host_or_empty()));
        client->SetProgressReporter(reporter);
        status = client->download(serverRequest(http::verb::get, publicUrl, ""), temp,
                                  mirrorPath.string(), kTransferTimeoutMs);
    } catch (...) {
        LOG_LINE(1, "Failed to download " << publicUrl.path_or_empty());
        removeQuietly(temp);
        throw;
    }
    if (!accepted(status)) {
        removeQuietly(temp);
        throw HttpException(static_cast<int>(status), publicUrl.string());
    }
    // A move that fails (the mirror path is a folder, the disk went away) takes the temporary
    // file with it too: nothing else would ever remove it.
    bool placed = false;
    try {
        if (serverTime != 0) {
            fs::last_write_time(temp, serverTime);
        }
        cachePathHandler_.RefuseLinkOutside(mirrorPath);
        if (notifiesWatcher()) {
            cacheWatcher_->AddDownloadedPath(mirrorPath);
        }
        fs::create_directories(mirrorPath.parent_path());
        if (decided == nullptr) {
            fs::rename(temp, mirrorPath);
            placed = true;
        } else {
            placed = replaceDecidedCopy(temp, mirrorPath, *decided);
        }
    } catch (...) {
        removeQuietly(temp);
        throw;
    }
    if (!placed) {
        removeQuietly(temp);
        LOG_LINE(1, "Kept " << ExtraBoostFilesystem::ToUTF8String(mirrorPath)
                            << ", changed in the mirror while " << publicUrl.path_or_empty()
                            << " downloaded");
    }
    return placed;
}

std::uint64_t Syncer::upload(fs::path const& mirrorPath, std::time_t modified,
                             Uri const& publicUrl) const {
    auto client = GetHttpsClient(std::string(publicUrl.host_or_empty()));
    HttpsClient::FileRequest request(http::verb::post,
                                     std::string(publicUrl.path_or_empty()) + lmdf(modified), 11);
    setEngineHeaders(request, publicUrl, sessionId_);
    request.set(http::field::content_type, "application/octet-stream");
    std::uint64_t sent = 0;
    HttpsClient::StringResponse response;
    try {
        response = client->upload(request, mirrorPath, sent, kTransferTimeoutMs);
    } catch (...) {
        LOG_LINE(1, "Failed to upload " << mirrorPath);
        throw;
    }
    if (!accepted(response.result_int())) {
        throw HttpException(static_cast<int>(response.result_int()), response.body());
    }
    return sent;
}

void Syncer::updateModificationDate(Uri const& publicUrl, std::time_t modified) const {
    auto request = serverRequest(http::verb::post, publicUrl, lmdf(modified));
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.content_length(0);
    auto const response =
        GetHttpsClient(std::string(publicUrl.host_or_empty()))->send(request, kRequestTimeoutMs);
    if (!accepted(response.result_int())) {
        throw HttpException(static_cast<int>(response.result_int()), publicUrl.string());
    }
}

void Syncer::create_dc_dir(Uri const& publicUrl, std::time_t modified) const {
    auto request = serverRequest(http::verb::put, publicUrl, lmdf(modified));
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    auto const response =
        GetHttpsClient(std::string(publicUrl.host_or_empty()))->send(request, kRequestTimeoutMs);
    if (!accepted(response.result_int())) {
        throw HttpException(static_cast<int>(response.result_int()), publicUrl.string());
    }
}

void Syncer::Delete(Uri const& publicUrl) const {
    auto const response =
        GetHttpsClient(std::string(publicUrl.host_or_empty()))
            ->send(serverRequest(http::verb::delete_, publicUrl, ""), kRequestTimeoutMs);
    if (!accepted(response.result_int())) {
        throw HttpException(static_cast<int>(response.result_int()), response.body());
    }
}

// Pages of 500 until the total is reached. A page that adds nothing (entries deleted on the
// server between two pages) or a 404 after the first page ends the walk with what it holds.
void Syncer::GetDirectoryListing(Uri const& url, std::vector<FileInfo>& entries) const {
    auto const publicUrl = ToPublicURI(url, host_);
    std::string const host(publicUrl.host_or_empty());
    entries.clear();
    std::uint64_t total = 0;
    for (;;) {
        auto const query =
            "?from=" + std::to_string(entries.size()) + "&size=" + std::to_string(kListingPage);
        auto const response = GetHttpsClient(host)->send(
            serverRequest(http::verb::get, publicUrl, query), kRequestTimeoutMs);
        auto const status = response.result_int();
        if (status == 404) {
            return;
        }
        if (!accepted(status)) {
            throw HttpException(static_cast<int>(status), response.body());
        }
        auto const page = json::parse(response.body());
        if (total == 0) {
            if (!page.is_object() || !page.contains("total")) {
                return;
            }
            total = page["total"].get<std::uint64_t>();
            if (total == 0) {
                return;
            }
        }
        if (!page.is_object() || !page.contains("hits") || !page["hits"].is_array()) {
            return;
        }
        auto const before = entries.size();
        for (auto const& hit : page["hits"]) {
            entries.push_back(fromMetadataJson(hit));
        }
        if (entries.size() >= total || entries.size() == before) {
            return;
        }
    }
}

}  // namespace CorvaneSyncer
