// The decision for one file: the server's metadata (S, Ss), the mirror copy (L, Ls) and the
// record written the last time both sides were in step (R) tell a deletion on one side from a
// new file on the other. A transfer writes the record only once it succeeded, so a sync that
// failed part-way is decided afresh the next time. Also the keep-both answer to a conflict and
// the tidying of empty folders on both sides after a removal, and the deletes and renames made in
// the mirror that are pushed to the server on their own.
#include "cs_syncer.h"
#include "cs_syncer_internal.h"

#include "cs_database.h"
#include "cs_threadpool.h"
#include "cs_userquestions.h"

#include "ExtraBoostFilesystem/FileNames.h"
#include "ExtraBoostFilesystem/URIs.h"
#include "logging/Logging.h"

#include <boost/filesystem/operations.hpp>

#include <array>
#include <stdexcept>

namespace fs = boost::filesystem;
namespace http = boost::beast::http;
using ExtraBoostFilesystem::ToUTF8String;
using ExtraBoostFilesystem::Uri;
using namespace CorvaneSyncer::internal;

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "Syncer";
MirrorCopy const kNoMirrorCopy{};

// "_%Y-%m-%d_%H%M%S" of the server's time in the local time zone.
std::string keepBothSuffix(std::time_t modified) {
    std::tm local{};
    localtime_r(&modified, &local);
    std::array<char, 81> text{};
    auto const length = std::strftime(text.data(), text.size(), "_%Y-%m-%d_%H%M%S", &local);
    return std::string(text.data(), length);
}

}  // namespace

void Syncer::announce(int kind) const {
    if (!progressReporter_) {
        return;
    }
    SyncProgress progress;
    progress.startTime = std::chrono::steady_clock::now();
    progress.kind = kind;
    progressReporter_(progress);
}

void Syncer::notifySyncedFile(fs::path const& path, bool downloaded) const {
    if (syncFileListener_) {
        syncFileListener_(path, downloaded);
    }
}

// A mirror copy saved while the server's downloaded is a change of the user's: the file is
// decided again in both directions, where that copy and the server's newer one make a conflict
// for the user to settle. A copy that changes under that download too fails the sync, and stays.
fs::path Syncer::syncFile(Uri const& url, fs::path const& mirrorPath, FileInfo const& info,
                          SyncDirection direction) const {
    if (decideFile(url, mirrorPath, info, direction, false)) {
        return mirrorPath;
    }
    LOG_LINE(1, ToUTF8String(mirrorPath)
                    << " changed while it downloaded: deciding again (" << trigger_ << ")");
    if (!decideFile(url, mirrorPath, info, BOTH, true)) {
        throw std::runtime_error("'" + ToUTF8String(mirrorPath) +
                                 "' keeps changing in the mirror while it downloads");
    }
    return mirrorPath;
}

bool Syncer::decideFile(Uri const& url, fs::path const& mirrorPath, FileInfo const& info,
                        SyncDirection direction, bool mirrorChanged) const {
    if (threadPool_.IsStopping()) {
        throw std::runtime_error("Sync operation is canceled");
    }
    auto const S = info.modified;
    auto const Ss = info.size;
    auto const copy = readMirrorCopy(mirrorPath);
    auto const L = copy.time;
    auto const Ls = copy.size;
    if (S == 0 && L == 0) {
        return true;
    }
    if (S == L && Ss == Ls) {
        LOG_LINE(1, url.string() << " is in sync with " << ToUTF8String(mirrorPath) << " ("
                                 << trigger_ << ")");
        // A copy in step without its record (a download that was cut off before it was recorded)
        // is recorded now, or the next change on either side would look like one on both.
        auto const record = database_.GetSyncedFile(mirrorPath.string());
        if (!record || record->mod != S || record->size != Ss) {
            database_.AddSyncedFile(mirrorPath.string(), schemeOf(url), S, Ss);
        }
        return true;
    }

    auto const record = database_.GetSyncedFile(mirrorPath.string());
    bool serverChanged = false;
    bool localChanged = false;
    if (record) {
        localChanged = L != record->mod || Ls != record->size;
        if (S != record->mod) {
            serverChanged = true;
        } else {
            serverChanged = Ss != record->size || S > L;
            // A mirror copy that vanished while the server's stayed as recorded is fetched
            // again rather than taken for a deletion in the mirror.
            if (direction != UPLOAD && Ss == record->size && L == 0 && !cacheModification_) {
                serverChanged = true;
                localChanged = false;
            }
        }
    } else {
        serverChanged = S > L;
        localChanged = S < L || (L != 0 && cacheModification_ && S > L);
    }
    if (mirrorChanged && L != 0) {
        serverChanged = true;
        localChanged = true;
    }
    if (serverChanged && localChanged && direction != BOTH) {
        serverChanged = direction == DOWNLOAD;
        localChanged = direction == UPLOAD;
    }

    bool toServer = localChanged;
    if (serverChanged && localChanged) {
        LOG_LINE(1, "Sync conflict detected for "
                        << url.string() << " " << S << " " << L
                        << (record ? " " + std::to_string(record->mod) : std::string()));
        auto const name = S == 0 ? ToUTF8String(mirrorPath.filename()) : info.name;
        int const answer = UserQuestions::Instance().ResolveConflict(name, Ss, S, Ls, L);
        LOG_LINE(1, "Sync conflict choice " << answer);
        if (answer == 3) {
            handleKeepBoth(mirrorPath, url, info);
        }
        toServer = answer != 1;
        LOG_LINE(1, "Conflict resolution: " << answer);
        if (!toServer) {
            announce(S == 0 ? 3 : 2);
        } else if (L == 0) {
            announce(3);
        }
    } else if (direction == BOTH) {
        announce(localChanged ? 1 : 2);
    }

    if (toServer) {
        pushLocalState(url, mirrorPath, L, Ls, direction);
    } else if (serverChanged) {
        return pullServerState(url, mirrorPath, info, direction, copy);
    }
    return true;
}

// Records first: a failing delete must not leave a record that would bring the entry back from
// the server on the next sync.
void Syncer::pushMirrorDeletion(fs::path const& mirrorPath) const {
    database_.RemoveSyncedFile(mirrorPath.string());
    auto const [serverUrl, host] = cachePathHandler_.GetCVUrl(mirrorPath);
    Delete(ToPublicURI(serverUrl, host));
    notifySyncedFile(mirrorPath, false);
    LOG_LINE(1, "Deleted " << serverUrl.string() << " (" << trigger_ << ")");
    removeEmptyDataCenterFolders(mirrorPath.parent_path());
}

std::uintmax_t Syncer::removeFromMirror(fs::path const& mirrorPath, bool tellWatcher,
                                        bool withContent) const {
    cachePathHandler_.RefuseLinkOutside(mirrorPath);
    if (tellWatcher) {
        cacheWatcher_->AddDeletedPath(mirrorPath);
    }
    std::uintmax_t removed = 0;
    try {
        if (withContent) {
            removed = fs::remove_all(mirrorPath);
        } else if (fs::remove(mirrorPath)) {
            removed = 1;
        }
    } catch (...) {
        if (tellWatcher) {
            cacheWatcher_->RemoveDeletedPath(mirrorPath);
        }
        throw;
    }
    if (removed == 0 && tellWatcher) {
        cacheWatcher_->RemoveDeletedPath(mirrorPath);
    }
    return removed;
}

void Syncer::pushLocalState(Uri const& url, fs::path const& mirrorPath, std::time_t mirrorTime,
                            std::uint64_t mirrorSize, SyncDirection direction) const {
    if (direction == UPLOAD && mirrorTime == 0) {
        pushMirrorDeletion(mirrorPath);
        return;
    }
    if (mirrorTime == 0 || direction == DOWNLOAD) {
        return;
    }
    auto const start = std::chrono::system_clock::now();
    auto const sent = upload(mirrorPath, mirrorTime, ToPublicURI(url, host_));
    database_.AddSyncedFile(mirrorPath.string(), schemeOf(url), mirrorTime, sent);
    notifySyncedFile(mirrorPath, false);
    LOG_LINE(1, "Uploaded " << ToUTF8String(mirrorPath) << " to " << url.string() << " "
                            << mirrorSize << " bytes in " << millisecondsSince(start) << " ms ("
                            << trigger_ << ")");
}

bool Syncer::pullServerState(Uri const& url, fs::path const& mirrorPath, FileInfo const& info,
                             SyncDirection direction, MirrorCopy const& decided) const {
    if (info.modified == 0 && direction != UPLOAD) {
        removeCachePath(mirrorPath);
        removeEmptyCacheFolders(mirrorPath.parent_path());
        return true;
    }
    if (info.modified == 0 || direction == UPLOAD) {
        return true;
    }
    auto const start = std::chrono::system_clock::now();
    if (!downloadReporting(ToPublicURI(url, host_), mirrorPath, progressReporter_, info.modified,
                           &decided)) {
        return false;
    }
    database_.AddSyncedFile(mirrorPath.string(), schemeOf(url), info.modified, info.size);
    notifySyncedFile(mirrorPath, true);
    LOG_LINE(1, "Downloaded " << url.string() << " to " << ToUTF8String(mirrorPath) << " "
                              << info.size << " bytes in " << millisecondsSince(start) << " ms ("
                              << trigger_ << ")");
    return true;
}

// The server's copy goes to a time-stamped name beside the mirror copy, on both sides; the
// caller then uploads the mirror copy under the old name. The renamed copy's download carries
// this object's reporter itself, so nothing that other tasks of a folder sync read is replaced.
void Syncer::handleKeepBoth(fs::path const& mirrorPath, Uri const& url,
                            FileInfo const& info) const {
    auto const newName = ToUTF8String(mirrorPath.stem()) + keepBothSuffix(info.modified) +
                         ToUTF8String(mirrorPath.extension());
    auto const keptPath = mirrorPath.parent_path() / ExtraBoostFilesystem::FromUTF8String(newName);
    auto const keptUrl = cachePathHandler_.GetCVUrl(keptPath).first;

    auto const publicUrl = ToPublicURI(url, host_);
    auto request = serverRequest(http::verb::post, publicUrl, "");
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = "name=" + ExtraBoostFilesystem::ComponentToPercentEncoding(newName);
    request.prepare_payload();
    auto const response =
        GetHttpsClient(std::string(publicUrl.host_or_empty()))->send(request, kRequestTimeoutMs);
    auto const status = response.result_int();
    if (status != 404 && (status < 200 || status > 299)) {
        throw HttpException(static_cast<int>(status), publicUrl.string());
    }

    SyncLock const lock(synchronizer_, keptUrl.string());
    downloadReporting(ToPublicURI(keptUrl, host_), keptPath, progressReporter_, info.modified,
                      nullptr);
    database_.AddSyncedFile(keptPath.string(), schemeOf(keptUrl), info.modified, info.size);
    notifySyncedFile(keptPath, false);
}

void Syncer::removeCachePath(fs::path const& mirrorPath) const {
    removeFromMirror(mirrorPath, notifiesWatcher(), false);
    database_.RemoveSyncedFile(mirrorPath.string());
    LOG_LINE(1, "Deleted " << ToUTF8String(mirrorPath) << " (" << trigger_ << ")");
}

void Syncer::removeEmptyCacheFolders(fs::path const& mirrorFolder) const {
    for (auto folder = mirrorFolder;
         !folder.empty() && cachePathHandler_.IsDeleteAllowed(folder) && fs::is_empty(folder);
         folder = folder.parent_path()) {
        auto const [url, host] = cachePathHandler_.GetCVUrl(folder);
        auto publicUrl = ToPublicURI(url, host);
        auto const info = fstat(publicUrl);
        if (info.modified != 0) {
            if (isEmpty(url)) {
                fs::last_write_time(folder, info.modified);
                database_.AddSyncedFile(folder.string(), schemeOf(url), info.modified, info.size);
            }
            return;
        }
        removeCachePath(folder);
    }
}

void Syncer::removeEmptyDataCenterFolders(fs::path const& mirrorFolder) const {
    for (auto folder = mirrorFolder; cachePathHandler_.IsDeleteAllowed(folder);
         folder = folder.parent_path()) {
        auto const [url, host] = cachePathHandler_.GetCVUrl(folder);
        if (!isEmpty(url)) {
            return;
        }
        if (fs::exists(folder)) {
            if (fs::is_empty(folder)) {
                auto const time = fs::last_write_time(folder);
                updateModificationDate(ToPublicURI(url, host), time);
                database_.AddSyncedFile(folder.string(), schemeOf(url), time, 0);
            }
            return;
        }
        Delete(ToPublicURI(url, host));
        database_.RemoveSyncedFile(folder.string());
        notifySyncedFile(folder, false);
        LOG_LINE(1, "Deleted " << url.string() << " (" << trigger_ << ")");
    }
}

// A deletion in the mirror. A server copy changed since the last sync is the user's to keep, and
// a server folder goes only with the user's yes; the records go before the server delete.
bool Syncer::Delete(fs::path const& mirrorPath) const {
    auto cvUrl = cachePathHandler_.GetCVUrl(mirrorPath).first;
    SyncLock const lock(synchronizer_, cvUrl.string());
    auto publicUrl = ToPublicURI(cvUrl, host_);
    auto const info = fstat(publicUrl, cvUrl);
    auto const record = database_.GetSyncedFile(mirrorPath.string());
    if (info.type == 'F' && info.modified != 0 && record && info.modified != record->mod) {
        LOG_LINE(1, "Sync delete conflict detected for " << cvUrl.string() << " " << info.modified
                                                         << " " << record->mod);
        int const answer =
            UserQuestions::Instance().ResolveConflict(info.name, info.size, info.modified, 0, 0);
        LOG_LINE(1, "Sync conflict choice " << answer);
        if (answer == 1) {
            auto const start = std::chrono::system_clock::now();
            announce(2);
            // Only into the free path: a file made there since is the user's newer change.
            if (!downloadReporting(publicUrl, mirrorPath, progressReporter_, info.modified,
                                   &kNoMirrorCopy)) {
                return true;
            }
            database_.AddSyncedFile(mirrorPath.string(), schemeOf(cvUrl), info.modified, info.size);
            notifySyncedFile(mirrorPath, true);
            LOG_LINE(1, "Downloaded " << cvUrl.string() << " to " << ToUTF8String(mirrorPath) << " "
                                      << info.size << " bytes in " << millisecondsSince(start)
                                      << " ms (conflict resolved)");
            return true;
        }
    } else if (info.type == 'D' && info.modified != 0 &&
               !UserQuestions::Instance().AskDeleteConfirmation(info.name)) {
        return false;
    }

    SyncProgress progress;
    progress.path = mirrorPath.string();
    progress.bytesDone = 1;
    progress.bytesTotal = 1;
    progress.startTime = std::chrono::steady_clock::now();
    database_.RemoveSyncedFile(mirrorPath.string());
    Delete(publicUrl);
    notifySyncedFile(mirrorPath, false);
    // The folder left empty on both sides takes the mirror's time, so later syncs see no change.
    auto const parent = mirrorPath.parent_path();
    if (fs::is_empty(parent)) {
        auto const [folderUrl, host] = cachePathHandler_.GetCVUrl(parent);
        auto folderPublic = ToPublicURI(folderUrl, host);
        if (fstat(folderPublic).modified != 0 && isEmpty(folderUrl)) {
            auto const time = fs::last_write_time(parent);
            updateModificationDate(folderPublic, time);
            database_.AddSyncedFile(parent.string(), schemeOf(folderUrl), time, 0);
        }
    }
    if (progressReporter_) {
        progress.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - progress.startTime)
                                 .count();
        progressReporter_(progress);
    }
    LOG_LINE(1, "Deleted " << cvUrl.string() << " (" << trigger_ << ")");
    return true;
}

void Syncer::Rename(fs::path const& oldPath, fs::path const& newPath) const {
    auto [oldUrl, host] = cachePathHandler_.GetCVUrl(oldPath);
    auto oldPublic = ToPublicURI(oldUrl, host);
    fstat(oldPublic, oldUrl);
    auto newUrl = cachePathHandler_.GetCVUrl(newPath).first;
    auto newPublic = ToPublicURI(newUrl, host);
    fstat(newPublic, newUrl);
    std::string const newUrlPath(newUrl.path_or_empty());
    auto const slash = newUrlPath.rfind('/');
    auto const newName = slash == std::string::npos ? newUrlPath : newUrlPath.substr(slash + 1);
    // Both keys at once; a change of letter case alone holds the one key once.
    SyncLock const lock(synchronizer_, oldUrl.string(), newUrl.string());

    auto request = serverRequest(http::verb::post, oldPublic, "");
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = "name=" + newName;
    request.prepare_payload();
    auto const response =
        GetHttpsClient(std::string(oldPublic.host_or_empty()))->send(request, kRequestTimeoutMs);
    auto const status = response.result_int();
    if (status == 404) {
        boost::system::error_code ec;
        auto const time = fs::last_write_time(newPath, ec);
        if (ec) {
            LOG_LINE(10, "Did not rename " << oldUrl.string() << " to " << newUrl.string()
                                           << " since " << newUrl.string() << " no longer exists");
            return;
        }
        announce(1);
        auto const sent = upload(newPath, time, ToPublicURI(newUrl, host_));
        database_.AddSyncedFile(newPath.string(), schemeOf(newUrl), time, sent);
        notifySyncedFile(newPath, false);
        return;
    }
    if (status < 200 || status > 299) {
        throw HttpException(static_cast<int>(status), response.body());
    }
    if (progressReporter_) {
        SyncProgress progress;
        progress.path = newPath.string();
        progress.bytesDone = 1;
        progress.bytesTotal = 1;
        progress.startTime = std::chrono::steady_clock::now();
        progressReporter_(progress);
    }
    auto const record = database_.GetSyncedFile(oldPath.string());
    database_.RemoveSyncedFile(oldPath.string());
    if (record) {
        database_.AddSyncedFile(newPath.string(), schemeOf(newUrl), record->mod, record->size);
    } else if (auto const copy = readMirrorCopy(newPath); copy.time != 0) {
        // A new path that is already gone gets no record: one of size -1 would count as the
        // largest file there is in the cache's size.
        database_.AddSyncedFile(newPath.string(), schemeOf(newUrl), copy.time, copy.size);
    }
    LOG_LINE(1, "Renamed " << oldUrl.string() << " to " << newUrl.string());
}

// Links below the mirror path are removed as links: their targets outside stay.
bool Syncer::DeleteURL(Uri const& url) const {
    SyncLock const lock(synchronizer_, url.string());
    auto publicUrl = ToPublicURI(url, host_);
    auto normalUrl = url;
    fstat(publicUrl, normalUrl);
    auto const mirrorPath = cachePathHandler_.ToCacheURL(normalUrl, host_);
    // Refused before the server's copy goes: the delete would stop half-way at the mirror.
    cachePathHandler_.RefuseLinkOutside(mirrorPath);
    bool deletedOnServer = true;
    try {
        Delete(publicUrl);
    } catch (HttpException const& e) {
        if (e.status != 404) {
            throw;
        }
        deletedOnServer = false;
    }
    auto const removed = removeFromMirror(mirrorPath, cacheWatcher_ != nullptr, true);
    database_.RemoveSyncedFile(mirrorPath.string());
    notifySyncedFile(mirrorPath, false);
    if (!deletedOnServer && removed == 0) {
        return false;
    }
    LOG_LINE(1, "Deleted " << url.string() << " (" << trigger_ << ")");
    return true;
}

}  // namespace CorvaneSyncer
