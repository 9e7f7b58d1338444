// Typed resources: the plain sync of a type's path, and the calibration-database sync, which
// takes the server's read or write flag around the sync, keeps it alive during long transfers,
// skips a download whose data is current by time stamp and keeps the time-stamp file up to date.
#include "cs_syncer.h"

#include "cs_calibrationsync.h"
#include "cs_database.h"
#include "cs_threadpool.h"

#include "ExtraBoostFilesystem/FileNames.h"
#include "ExtraBoostFilesystem/URIs.h"
#include "logging/Logging.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "qz_tarray.h"
#include "qz_tsocket.h"
#include "qzm_tauthenticator.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;
using ExtraBoostFilesystem::Uri;

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "Syncer";
// The attempt that reaches this count throws without pausing, so a refused sync waits at most 601
// times flagRetryPause_.
constexpr int kFlagAttempts = 602;
// Appended straight to a type, so its leading colon ends the scheme: "cms" gives
// "cms:timestamp_w.dat".
constexpr char const* kTimeStampFile = ":timestamp_w.dat";

std::string Text(QZ_TString const& text) {
    return text.c_str();
}

// Decides whether two answers name the same holder, so that AcquireCMSFlag does not announce one
// holder again on every attempt. Email and host ignore case, name and application do not. An
// unknown flag type on either side matches any type, which HolderOf relies on.
bool SameHolder(CMS_TFlagInfo const& a, CMS_TFlagInfo const& b) {
    using boost::algorithm::iequals;
    return Text(a.Name) == Text(b.Name) && Text(a.ApplicationName) == Text(b.ApplicationName) &&
           iequals(Text(a.Email), Text(b.Email)) && iequals(Text(a.HostName), Text(b.HostName)) &&
           (a.FlagType == b.FlagType || a.FlagType == CMS_TFlagInfo::kUnknown ||
            b.FlagType == CMS_TFlagInfo::kUnknown);
}

CMS_TFlagInfo HolderOf(QZ_TAny const& value) {
    return CMS_TFlagInfo(QZ_DynamicCastTo<QZ_TDict>(value), CMS_TFlagInfo::kUnknown, QZ_TString());
}

// Runs its function on the way out of a scope, however the scope is left.
class ScopeExit {
  public:
    // The function runs inside a destructor, so it must not throw: that would end the process.
    // Whatever it captures by reference has to be declared before the ScopeExit.
    explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
    ~ScopeExit() { f_(); }
    ScopeExit(ScopeExit const&) = delete;
    ScopeExit& operator=(ScopeExit const&) = delete;

  private:
    std::function<void()> f_;
};

// The flag a sync holds. Removed by Remove on the sync's own way; a sync that fails while it
// holds the flag removes it on the way out, so other clients do not wait for the server to let
// it lapse. That removal is best effort: the error that ended the sync is the one to report.
class HeldFlag {
  public:
    // Construct it only once the server has granted the flag, because it counts as held from the
    // start. Proxy and holder are kept by reference and must outlive it.
    HeldFlag(CMS_TProxy& proxy, CMS_TFlagInfo const& holder, bool read)
        : proxy_(proxy), holder_(holder), read_(read) {}
    ~HeldFlag() {
        if (!held_) {
            return;
        }
        // Nothing may leave this destructor: it can run while another exception unwinds the stack,
        // and a second one would end the process.
        try {
            Remove();
        } catch (std::exception const& e) {
            LOG_LINE(1, "ERROR: failed to remove the database flag: " << e.what());
        } catch (...) {
            LOG_LINE(1, "ERROR: failed to remove the database flag");
        }
    }
    HeldFlag(HeldFlag const&) = delete;
    HeldFlag& operator=(HeldFlag const&) = delete;

    void Remove() {
        // Cleared before the request, so a removal that throws is not tried again by the
        // destructor. On the direct call the exception reaches the caller.
        held_ = false;
        if (read_) {
            proxy_.RemoveDatabaseReadFlag(holder_.ToDict());
        } else {
            proxy_.RemoveDatabaseWriteFlag(holder_.ToDict());
        }
    }

  private:
    CMS_TProxy& proxy_;
    CMS_TFlagInfo const& holder_;
    bool const read_;
    bool held_ = true;
};

// Decoding first lets a test on the path's first letter also see an escaped one: "%77/x" is tested
// as "w/x".
std::string DecodedPath(Uri const& url) {
    return ExtraBoostFilesystem::FromPercentEncoding(std::string(url.path_or_empty()));
}

}  // namespace

// The path goes into the Uri as it stands, so the caller has to percent-encode it. No database
// flag is taken here.
fs::path Syncer::syncResource(std::string const& type, std::string const& path,
                              SyncDirection direction) const {
    return sync(Uri(type + ":" + path), direction);
}

fs::path Syncer::syncCalibrationResource(std::string const& type, std::string const& path,
                                         SyncDirection direction,
                                         std::string const& applicationName) const {
    auto const authenticator = std::make_shared<QZM_TSessionAuthenticator>(sessionId_.c_str());
    // The account proxy is local to the lambda, so it is released before the CMS proxy is fetched.
    auto const user = [&] {
        auto account = connectionPool_.GetAAProxy(host_);
        account->Client().SetAuthenticator(authenticator);
        return account->GetUserOfSession(QZ_TString(sessionId_.c_str()));
    }();
    auto cms = connectionPool_.GetCMSProxy(host_);
    cms->SetAuthenticator(authenticator);

    // Only DOWNLOAD takes the read flag; every other direction may change the server and takes the
    // write flag.
    bool const read = direction == DOWNLOAD;
    auto const now = std::to_string(std::time(nullptr));
    CMS_TFlagInfo const holder(user.GetName(), user.GetEMail(), QZ_TSocket::HostName(false),
                               QZ_TString(applicationName.c_str()), QZ_TString(now.c_str()),
                               QZ_TString(now.c_str()),
                               read ? CMS_TFlagInfo::kRead : CMS_TFlagInfo::kWrite);
    std::string url = type + ":" + path;

    // Asked before the flag is taken, so this early return leaves nothing to remove. The caller
    // gets the mirror path with no sync done.
    if (read && IsEditSessionOnHost(*cms, applicationName)) {
        return cachePathHandler_.ToCacheURL(Uri(url), host_);
    }
    AcquireCMSFlag(*cms, holder, read);
    // Declared after the proxy and the holder, so it is destroyed before them and can still use
    // both when a later step throws.
    HeldFlag flag(*cms, holder, read);

    // A download of all of cms covers the branches r and w. When the r branch is current, the url
    // narrows to "cms:w" and the next block can test that branch too.
    if (read && type == "cms" && path.empty()) {
        auto const rFolder = cachePathHandler_.ToCacheURL(Uri("cms:r"), host_);
        auto const rText = ExtraBoostFilesystem::ToUTF8String(rFolder);
        auto const record = database_.GetSyncedFile(rText);
        if (isPopulatedFolder(rFolder) && record) {
            auto publicUrl = ToPublicURI(Uri("cms:r"), host_);
            auto const server = fstat(publicUrl);
            // A time of 0 on either side never counts as current. With a record of 1000, a server
            // time of 1000 skips the branch and 1001 syncs it.
            if (server.modified != 0 && record->mod != 0 && server.modified <= record->mod) {
                LOG_LINE(1, "Skipping r branch of cms data, local time stamp more recent "
                                << record->mod << " " << server.modified);
                url = "cms:w";
            }
        } else if (record) {
            database_.RemoveSyncedFile(rText);
        }
    }
    // Looks at the url as it is now: "cms:w", including one narrowed above, is tested here, while
    // a full "cms:" whose r branch is out of date has an empty path and goes straight to the sync.
    if (read && (type != "cms" || DecodedPath(Uri(url)).starts_with("w"))) {
        auto const folder =
            cachePathHandler_.ToCacheURL(Uri(type == "cms" ? "cms:w" : type + ":"), host_);
        auto const folderText = ExtraBoostFilesystem::ToUTF8String(folder);
        auto const record = database_.GetSyncedFile(folderText);
        // The time of this one file stands for the age of the whole folder, so no walk is needed
        // to find out whether anything changed.
        auto stampUrl = ToPublicURI(Uri(type + kTimeStampFile), host_);
        auto const stamp = fstat(stampUrl);
        if (isPopulatedFolder(folder) && record) {
            if (stamp.modified != 0 && record->mod != 0 && stamp.modified <= record->mod) {
                LOG_LINE(1, "Skipping " << (type == "cms" ? std::string("w branch of cms") : type)
                                        << " data, local time stamp more recent " << record->mod
                                        << " " << stamp.modified);
                // Called directly instead of left to the destructor, so that a failed removal is
                // raised and not just logged.
                flag.Remove();
                return cachePathHandler_.ToCacheURL(Uri(url), host_);
            }
        } else if (record) {
            // The record has outlived its data. If it stayed, a later download of one subpath
            // would fill part of the folder and the old record would then pass the whole as
            // current.
            database_.RemoveSyncedFile(folderText);
        }
        // Without a stamp on the server no later download could be skipped; uploading one gives
        // the record made after the sync a time to hold.
        if (stamp.modified == 0) {
            uploadTimeStamp(type);
        }
    }

    ProgressReporter const previous = progressReporter_;
    // Set up before either member changes, so every exit from here on restores them. The reporter
    // needs it on success too: syncFolder empties progressReporter_ when it takes it.
    ScopeExit const restore([this, &previous] {
        syncFileListener_ = nullptr;
        progressReporter_ = previous;
    });
    progressReporter_ = CMSSyncProgress(previous, holder, *cms);
    // Only a cms sync that may write needs to know which branches it touched; in all other cases
    // this stays null.
    std::unique_ptr<CMSFileSyncListener> listener;
    if (type == "cms" && !read) {
        listener = std::make_unique<CMSFileSyncListener>(
            cachePathHandler_.ToCacheURL(Uri("cms:r"), host_),
            cachePathHandler_.ToCacheURL(Uri("cms:w"), host_));
        // The lambda holds a bare pointer, so the listener has to live until the sync has ended.
        syncFileListener_ = [l = listener.get()](fs::path const& file, bool download) {
            l->FileHandled(file, download);
        };
    }
    watcherNotification = !CachePathHandler::isWriteBackResource(type);

    auto result = sync(Uri(url), direction);

    syncFileListener_ = nullptr;
    // If the removal throws, the sync counts as failed and nothing below is stamped or recorded.
    flag.Remove();
    AfterCalibrationSync(type, path, direction, listener.get());
    return result;
}

// Asks for the flag until the server grants it, announcing whoever blocks it. Returns only with
// the flag held; it throws when the attempts run out or the pool is stopping.
void Syncer::AcquireCMSFlag(CMS_TProxy& proxy, CMS_TFlagInfo const& holder, bool read) const {
    QZ_TDict const me = holder.ToDict();
    // The holder announced last, and only that one. With readers A and B listed in this order,
    // attempt 1 announces A, attempt 2 B and attempt 3 A again.
    std::optional<CMS_TFlagInfo> reported;
    QZ_TDict answer;
    auto const isNew = [&reported](CMS_TFlagInfo const& other) {
        return !reported || !SameHolder(*reported, other);
    };
    for (int attempt = 1;; ++attempt) {
        answer = read ? proxy.SetDatabaseReadFlag(me) : proxy.SetDatabaseWriteFlag(me);
        if (static_cast<bool>(answer["Result"])) {
            break;
        }
        // A refused read is always put down to a writer; a refused write may be due to a writer,
        // to readers or to both, so the keys are checked.
        if (read || answer.HasKey("ExistingWriteFlag")) {
            auto const writer = HolderOf(answer["ExistingWriteFlag"]);
            bool const fresh = isNew(writer);
            if (fresh) {
                reported = writer;
                reportWaiting(answer);
            }
            // A reader says so once per writer; a writer waiting for a writer says so each time.
            if (fresh || !read) {
                LOG_LINE(1, "CMS database being written by " << Text(writer.Name) << " @ "
                                                             << Text(writer.HostName)
                                                             << "- waiting");
            }
        }
        if (!read && answer.HasKey("ExistingReadFlags")) {
            auto const& readers = QZ_DynamicCastTo<QZ_TArray>(answer["ExistingReadFlags"]);
            // Both bounds are inclusive: 0 and 2 mean three readers.
            for (int i = readers.LowerBound(); i <= readers.UpperBound(); ++i) {
                auto const reader = HolderOf(readers[i]);
                if (isNew(reader)) {
                    reported = reader;
                    LOG_LINE(1, "CMS database being read by " << Text(reader.Name) << " @ "
                                                              << Text(reader.HostName)
                                                              << "- waiting");
                    reportWaiting(answer);
                    break;
                }
            }
        }
        if (attempt == kFlagAttempts) {
            throw std::runtime_error(read ? "Failed to set database read flag"
                                          : "Failed to set database write flag");
        }
        // The agent's stop must not wait for the flag's 50 minutes.
        auto const until = std::chrono::steady_clock::now() + flagRetryPause_;
        for (;;) {
            if (threadPool_.IsStopping()) {
                throw std::runtime_error("Sync operation is canceled");
            }
            auto const left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                break;
            }
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
        }
    }
    // Whoever was told of the wait also gets the granting answer; a flag granted at once reports
    // nothing.
    if (reported) {
        LOG_LINE(1, "CMS database lock was removed - continuing");
        reportWaiting(answer);
    }
}

// True only when another application on this same host is editing. An edit session of the calling
// application itself, or one on another host, does not hold back the sync.
bool Syncer::IsEditSessionOnHost(CMS_TProxy& proxy, std::string const& applicationName) const {
    QZ_TDict answer = proxy.IsDatabaseBeingEdited();
    if (!static_cast<bool>(answer["Result"])) {
        return false;
    }
    auto const editor = HolderOf(answer["ExistingEditFlag"]);
    using boost::algorithm::iequals;
    if (!iequals(Text(editor.HostName), Text(QZ_TSocket::HostName(false))) ||
        iequals(Text(editor.ApplicationName), applicationName)) {
        return false;
    }
    LOG_LINE(1, "CMS database being edited on this host by "
                    << Text(editor.Name) << " @ " << Text(editor.HostName) << "- skipping sync");
    reportWaiting(answer);
    return true;
}

void Syncer::AfterCalibrationSync(std::string const& type, std::string const& path,
                                  SyncDirection direction,
                                  CMSFileSyncListener const* listener) const {
    if (type != "cms") {
        if (direction != DOWNLOAD) {
            // Uploaded before recordFolder reads the stamp back, so the record holds the new time.
            uploadTimeStamp(type);
        } else if (!path.empty()) {
            // Only part of the folder was fetched; a record would claim that the rest is current
            // as well.
            return;
        }
        recordFolder(type, type + ":", type + kTimeStampFile);
        return;
    }
    if (direction == DOWNLOAD) {
        if (path.empty() || path.starts_with("r")) {
            recordFolder(type, "cms:r", "cms:r");
        }
        if (path.empty() || path == "w") {
            recordWriteBranch();
        }
        return;
    }
    if (listener != nullptr && listener->RTouched()) {
        // The r branch has no stamp file: its age is the server folder's own time, which the skip
        // test for downloads compares. Moving it to now makes older records out of date.
        LOG_LINE(10, "Updating modification date server cms r folder");
        updateModificationDate(ToPublicURI(Uri("cms:r"), host_), std::time(nullptr));
    }
    if (listener != nullptr && listener->WTouched()) {
        LOG_LINE(10, "Updating time stamp cms w folder");
        uploadTimeStamp(type);
    }
    // Comes after the stamp upload, so the time recorded is that of the new stamp.
    recordWriteBranch();
}

void Syncer::reportProgress(SyncProgress const& progress) const {
    if (progressReporter_) {
        progressReporter_(progress);
    }
}

// The details point at a local copy of the answer, so a reporter may use them only during the
// call.
void Syncer::reportWaiting(QZ_TDict const& answer) const {
    SyncProgress progress;
    progress.startTime = std::chrono::steady_clock::now();
    QZ_TDict attached(answer);
    progress.details = &attached;
    reportProgress(progress);
}

// Stores the server time of fileUrl under the mirror path of folderUrl; the two differ where a
// stamp file speaks for the folder. A server time of 0 is stored as well, but the skip tests never
// take it as current.
Syncer::FileInfo Syncer::recordFolder(std::string const& type, std::string const& folderUrl,
                                      std::string const& fileUrl) const {
    auto publicUrl = ToPublicURI(Uri(fileUrl), host_);
    auto const info = fstat(publicUrl);
    auto const folder = cachePathHandler_.ToCacheURL(Uri(folderUrl), host_);
    database_.AddSyncedFile(ExtraBoostFilesystem::ToUTF8String(folder), type, info.modified,
                            info.size);
    return info;
}

void Syncer::uploadTimeStamp(std::string const& type) const {
    auto const url = Uri(type + kTimeStampFile);
    auto const local = cachePathHandler_.ToCacheURL(url, host_);
    // Has to come before the folder is created and the file truncated, since both write to that
    // path.
    cachePathHandler_.RefuseLinkOutside(local);
    // The type's folder may not be in the mirror yet (its first download).
    boost::system::error_code ec;
    fs::create_directories(local.parent_path(), ec);
    { fs::ofstream const empty(local, std::ios::out | std::ios::trunc); }
    upload(local, std::time(nullptr), ToPublicURI(url, host_));
}

void Syncer::recordWriteBranch() const {
    auto const info = recordFolder("cms", "cms:w", std::string("cms") + kTimeStampFile);
    auto const local =
        cachePathHandler_.ToCacheURL(Uri(std::string("cms") + kTimeStampFile), host_);
    // Only a copy on both sides has a time to agree on; neither missing one fails a sync that
    // already succeeded.
    boost::system::error_code ec;
    if (info.modified != 0 && fs::exists(local, ec)) {
        // Gives the local stamp file the time just recorded, so server, record and mirror agree on
        // one value.
        fs::last_write_time(local, info.modified);
    }
}

}  // namespace CorvaneSyncer
