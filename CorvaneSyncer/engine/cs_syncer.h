#pragma once
// The sync engine object: brings one server URL, or one path of the mirror, into step with the
// server. Short-lived (one per local request or watcher event); it borrows every service it
// works with and works for one server host with one session id. Its operations run on the
// calling thread and may be called from several threads at once during a folder sync.

#include "cs_cachepathhandler.h"
#include "cs_connectionpool.h"
#include "cs_synchronizer.h"
#include "cs_watchernotifications.h"

#include "ExtraBoostFilesystem/Uri.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace CorvaneSyncer {

class CMSFileSyncListener;
class Database;
class ThreadPool;
namespace internal {
struct MirrorCopy;
}

enum SyncDirection {
    UPLOAD = 0,    // the mirror is authoritative
    DOWNLOAD = 1,  // the server is authoritative
    BOTH = 2,      // both ways; the user settles a change on both sides
};

// "CorvaneSyncer/26.0.0", sent as the User-Agent of every server request of the engine.
std::string GetUserAgent();

// A fresh name in the mirror's TEMP folder for one download: "%%%%-%%%%-%%%%-%%%%" with random
// hexadecimal digits, "-" and a process-wide counter, so parallel downloads never share a name.
boost::filesystem::path TemporaryDownloadPath(boost::filesystem::path const& tempRoot);

// The public HTTPS URL of a container URL ("file://server/share/rest"), a resource URL
// ("type:path") or an "https" URL of `host` (returned as it is). Throws std::runtime_error for an
// "https" URL of another host.
ExtraBoostFilesystem::Uri ToPublicURI(ExtraBoostFilesystem::Uri const& url,
                                      std::string const& host);

class Syncer {
  public:
    // Server metadata of one entry; modified 0 means the server has no such entry.
    struct FileInfo {
        std::string name;
        char type = 'F';  // 'F' file, 'D' folder
        std::uint64_t size = 0;
        std::time_t modified = 0;
    };
    using ProgressReporter = HttpsClient::ProgressReporter;
    using SyncFileListener = std::function<void(boost::filesystem::path const&, bool)>;

    // For the local request handler.
    Syncer(ConnectionPool& connectionPool, ThreadPool& threadPool, TextSynchronizer& synchronizer,
           WatcherNotifications& cacheWatcher, CachePathHandler& cachePathHandler,
           Database& database, std::string sessionId, std::string host);
    // For the cache watcher itself (no watcher to tell).
    Syncer(ConnectionPool& connectionPool, ThreadPool& threadPool, TextSynchronizer& synchronizer,
           Database& database, CachePathHandler& cachePathHandler, std::string sessionId,
           std::string host);
    Syncer(Syncer const&) = delete;
    Syncer& operator=(Syncer const&) = delete;

    void SetProgressReporter(ProgressReporter reporter) { progressReporter_ = std::move(reporter); }
    void SetCacheModification(bool on) { cacheModification_ = on; }
    void SetTrigger(std::string trigger) { trigger_ = std::move(trigger); }
    std::string getTrigger() const { return trigger_; }
    void setSyncFileListener(SyncFileListener listener) { syncFileListener_ = std::move(listener); }

    // Syncs a container, resource or public URL under its lock; returns its mirror path.
    boost::filesystem::path sync(ExtraBoostFilesystem::Uri const& url,
                                 SyncDirection direction) const;
    // Syncs the server URL of a mirror path in direction BOTH under its lock; returns that URL.
    // A path outside the mirror is HttpException 400, before any lock.
    ExtraBoostFilesystem::Uri sync(boost::filesystem::path const& mirrorPath) const;
    // The work of the URL form, without lock or log lines.
    boost::filesystem::path syncNoLog(ExtraBoostFilesystem::Uri const& url,
                                      SyncDirection direction) const;
    // Dispatch of a URL whose server metadata is known.
    boost::filesystem::path sync(ExtraBoostFilesystem::Uri const& url, FileInfo const& info,
                                 SyncDirection direction) const;

    // A pooled client of the host with this object's progress reporter set on it.
    ConnectionPool::HttpsClientPool::Lent GetHttpsClient(std::string const& host) const;

    // Metadata of a public URL; the absent record on 404.
    FileInfo do_fstat(ExtraBoostFilesystem::Uri const& publicUrl) const;
    // do_fstat, then, when the server has no entry, the other Unicode normalisation form of the
    // name; when that one exists both URLs are replaced by its spelling.
    FileInfo fstat(ExtraBoostFilesystem::Uri& publicUrl, ExtraBoostFilesystem::Uri& url) const;
    FileInfo fstat(ExtraBoostFilesystem::Uri& publicUrl) const;
    // Whether the server folder of a container or resource URL has no entries.
    bool isEmpty(ExtraBoostFilesystem::Uri const& url) const;

    // Server transfers and folder edits; each takes a public URL.
    void download(ExtraBoostFilesystem::Uri const& publicUrl,
                  boost::filesystem::path const& mirrorPath) const;
    // Returns the number of bytes sent.
    std::uint64_t upload(boost::filesystem::path const& mirrorPath, std::time_t modified,
                         ExtraBoostFilesystem::Uri const& publicUrl) const;
    void updateModificationDate(ExtraBoostFilesystem::Uri const& publicUrl,
                                std::time_t modified) const;
    void create_dc_dir(ExtraBoostFilesystem::Uri const& publicUrl, std::time_t modified) const;
    void Delete(ExtraBoostFilesystem::Uri const& publicUrl) const;
    // The direct entries of a container or resource folder on the server, in the server's order.
    void GetDirectoryListing(ExtraBoostFilesystem::Uri const& url,
                             std::vector<FileInfo>& entries) const;

    // Tidying of the mirror and of the server after a file sync.
    void handleKeepBoth(boost::filesystem::path const& mirrorPath,
                        ExtraBoostFilesystem::Uri const& url, FileInfo const& info) const;
    void removeCachePath(boost::filesystem::path const& mirrorPath) const;
    void removeEmptyCacheFolders(boost::filesystem::path const& mirrorFolder) const;
    void removeEmptyDataCenterFolders(boost::filesystem::path const& mirrorFolder) const;

    // The direct entries of a mirror folder; empty when it does not exist.
    static std::vector<boost::filesystem::path> GetDirectoryListing(
        boost::filesystem::path const& mirrorFolder);
    // The size of every non-folder entry below a mirror folder; 0 when it does not exist.
    static std::uintmax_t GetRecursiveFileSize(boost::filesystem::path const& mirrorFolder);

    // Deletes and renames made in the mirror, pushed to the server.
    bool Delete(boost::filesystem::path const& mirrorPath) const;
    void Rename(boost::filesystem::path const& oldPath,
                boost::filesystem::path const& newPath) const;
    // Deletes a container or resource URL on the server and in the mirror.
    bool DeleteURL(ExtraBoostFilesystem::Uri const& url) const;

    // The mirror's containers and locations.
    nlohmann::json GetCacheMap() const;
    void FetchContainers() const;
    nlohmann::json GetContainerListing() const;
    boost::filesystem::path GetResourceRoot(std::string const& type) const;
    std::map<std::string, ExtraBoostFilesystem::Uri> GetSyncLocations(
        boost::filesystem::path const& mirrorPath) const;
    bool Exists(ExtraBoostFilesystem::Uri const& url) const;

    // Up-to-date checks; no value means unknown.
    std::optional<bool> isUpToDate(ExtraBoostFilesystem::Uri const& url,
                                   std::optional<boost::posix_time::ptime> const& time,
                                   std::optional<std::uint64_t> size,
                                   std::optional<std::string> const& hash) const;
    bool IsCalibrationResourceUpToDate(std::string const& type) const;

    // Typed resources; both return the mirror path synced.
    boost::filesystem::path syncResource(std::string const& type, std::string const& path,
                                         SyncDirection direction) const;
    boost::filesystem::path syncCalibrationResource(std::string const& type,
                                                    std::string const& path,
                                                    SyncDirection direction,
                                                    std::string const& applicationName) const;

    // The steps of the calibration-database sync. AcquireCMSFlag waits while others hold
    // conflicting flags and gives up after 602 refusals, or at once when the worker pool stops.
    void AcquireCMSFlag(CMS_TProxy& proxy, CMS_TFlagInfo const& holder, bool read) const;
    // Whether another program on this host edits the database, so a download must wait for it.
    bool IsEditSessionOnHost(CMS_TProxy& proxy, std::string const& applicationName) const;
    // Records the branch folders and renews the server's time-stamp file; listener may be null.
    void AfterCalibrationSync(std::string const& type, std::string const& path,
                              SyncDirection direction, CMSFileSyncListener const* listener) const;
    // The pause between two attempts to set a flag, 5 s; tests shorten it.
    void SetFlagRetryPause(std::chrono::milliseconds pause) { flagRetryPause_ = pause; }

    std::string const& Host() const { return host_; }

    // When false the cache watcher is not told of the engine's downloads and removals; the
    // calibration sync clears it for its write-back resource types.
    mutable bool watcherNotification = true;

  private:
    // The file and folder syncs of the engine's later stages.
    boost::filesystem::path syncFile(ExtraBoostFilesystem::Uri const& url,
                                     boost::filesystem::path const& mirrorPath,
                                     FileInfo const& info, SyncDirection direction) const;
    // One decision and its transfer; false when a download found the mirror copy changed since
    // the decision and left it as it was. mirrorChanged: a second decision after that, which
    // takes an existing mirror copy for a change on both sides.
    bool decideFile(ExtraBoostFilesystem::Uri const& url, boost::filesystem::path const& mirrorPath,
                    FileInfo const& info, SyncDirection direction, bool mirrorChanged) const;
    boost::filesystem::path syncFolder(ExtraBoostFilesystem::Uri const& url, FileInfo const& info,
                                       SyncDirection direction) const;

    // Transfers and the file decision.
    // A metadata object or listing hit; anything but an object is the absent record.
    static FileInfo fromMetadataJson(nlohmann::json const& object);
    HttpsClient::StringRequest serverRequest(boost::beast::http::verb method,
                                             ExtraBoostFilesystem::Uri const& publicUrl,
                                             std::string const& query) const;
    // Gives the file the server's time (when not 0) before it takes the mirror path, so that a
    // copy in place is never one without it. With a decided copy the download replaces only that
    // copy (or takes only a free path when it saw none) and answers false, with nothing changed
    // in the mirror, when the user's copy is another by then.
    bool downloadReporting(ExtraBoostFilesystem::Uri const& publicUrl,
                           boost::filesystem::path const& mirrorPath,
                           ProgressReporter const& reporter, std::time_t serverTime,
                           internal::MirrorCopy const* decided) const;
    void announce(int kind) const;
    void notifySyncedFile(boost::filesystem::path const& path, bool downloaded) const;
    bool notifiesWatcher() const { return cacheWatcher_ != nullptr && watcherNotification; }
    void pushLocalState(ExtraBoostFilesystem::Uri const& url,
                        boost::filesystem::path const& mirrorPath, std::time_t mirrorTime,
                        std::uint64_t mirrorSize, SyncDirection direction) const;
    // The mirror's copy is gone: its records, then the server's copy and the emptied folders.
    void pushMirrorDeletion(boost::filesystem::path const& mirrorPath) const;
    // Removes a mirror entry (with what is below it when asked), telling the watcher first and
    // taking that back when nothing was removed; returns the entries removed.
    std::uintmax_t removeFromMirror(boost::filesystem::path const& mirrorPath, bool tellWatcher,
                                    bool withContent) const;
    // False when the download left a mirror copy alone that changed since the decision.
    bool pullServerState(ExtraBoostFilesystem::Uri const& url,
                         boost::filesystem::path const& mirrorPath, FileInfo const& info,
                         SyncDirection direction, internal::MirrorCopy const& decided) const;

    // Resource and calibration sync.
    void reportProgress(SyncProgress const& progress) const;
    void reportWaiting(QZ_TDict const& answer) const;
    // Writes the database record of a resource folder from the server's metadata of a file,
    // and returns that metadata.
    FileInfo recordFolder(std::string const& type, std::string const& folderUrl,
                          std::string const& fileUrl) const;
    // Empties the type's local time-stamp file and uploads it with the current time.
    void uploadTimeStamp(std::string const& type) const;
    // Records "cms:w" from the time-stamp file and gives the local copy the server's time.
    void recordWriteBranch() const;
    // A folder of the mirror with at least one entry.
    static bool isPopulatedFolder(boost::filesystem::path const& folder);

    // Folder sync: the walk on the caller, one task per file on the worker pool.
    class FileTask;
    using FileTasks = std::vector<std::shared_ptr<FileTask>>;
    void doSyncFolder(FileTasks& tasks, ExtraBoostFilesystem::Uri const& url,
                      SyncDirection direction, FileInfo const& info, SyncProgress& progress,
                      ProgressReporter const& reporter) const;
    boost::filesystem::path syncFolderFile(ExtraBoostFilesystem::Uri const& url,
                                           FileInfo const& info, ProgressReporter const& reporter,
                                           SyncProgress& progress, std::uint64_t bytes,
                                           SyncDirection direction) const;
    void queueFileTask(FileTasks& tasks, ExtraBoostFilesystem::Uri const& url, FileInfo const& info,
                       std::uint64_t bytes, SyncDirection direction, SyncProgress& progress,
                       ProgressReporter const& reporter) const;
    void reconcileEmptyFolder(boost::filesystem::path const& mirrorFolder,
                              ExtraBoostFilesystem::Uri const& url, FileInfo const& info,
                              SyncDirection direction) const;

    ConnectionPool& connectionPool_;
    ThreadPool& threadPool_;
    TextSynchronizer& synchronizer_;
    WatcherNotifications* cacheWatcher_;
    CachePathHandler& cachePathHandler_;
    Database& database_;
    std::string sessionId_;
    std::string host_;
    // Replaced by a calibration sync for its length (its operations are const, like all).
    mutable ProgressReporter progressReporter_;
    std::string trigger_;
    bool cacheModification_ = false;
    mutable std::mutex progressMutex_;
    mutable std::chrono::steady_clock::time_point lastProgressReport_;
    mutable SyncFileListener syncFileListener_;
    std::chrono::milliseconds flagRetryPause_{5000};
};

}  // namespace CorvaneSyncer
