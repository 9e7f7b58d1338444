// The sync of a folder: the walk lists each folder on both sides on the calling thread (a
// last-in-first-out stack of folders) and hands every file to the worker pool as one task that
// runs the file decision under the file's own lock; folders empty on both sides are reconciled
// on the walking thread. The caller gets the folder back once every task has ended.
//
// The caller may itself be a worker of that pool, and every worker may be a folder sync that
// waits. So a task is claimed by whoever starts it first: a worker, or the waiting caller, which
// runs every task still unclaimed itself instead of waiting for a worker that may never come.
#include "cs_syncer.h"
#include "cs_syncer_internal.h"

#include "cs_database.h"
#include "cs_threadpool.h"

#include "ExtraBoostFilesystem/FileNames.h"
#include "ExtraBoostFilesystem/URIs.h"
#include "logging/Logging.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <stack>
#include <stdexcept>
#include <utility>

namespace fs = boost::filesystem;
using ExtraBoostFilesystem::Uri;
using namespace CorvaneSyncer::internal;

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "Syncer";
constexpr auto kProgressInterval = std::chrono::nanoseconds(999999999);

Uri childUrl(Uri const& folder, std::string const& name) {
    std::string const path(folder.path_or_empty());
    auto const separator = path.empty() || path.ends_with('/') ? "" : "/";
    return Uri(folder.string() + separator +
               ExtraBoostFilesystem::ComponentToPercentEncoding(name));
}

}  // namespace

class Syncer::FileTask {
  public:
    explicit FileTask(std::function<fs::path()> work)
        : work_(std::move(work)), result_(work_.get_future()) {}

    // Runs the task unless someone else started it.
    void RunOnce() {
        if (!claimed_.exchange(true)) {
            work_();
        }
    }
    // Runs it here when no worker took it yet, then waits for its end.
    void Finish() {
        RunOnce();
        result_.wait();
    }
    fs::path Result() { return result_.get(); }

  private:
    std::atomic<bool> claimed_{false};
    std::packaged_task<fs::path()> work_;
    std::future<fs::path> result_;
};

std::vector<fs::path> Syncer::GetDirectoryListing(fs::path const& mirrorFolder) {
    std::vector<fs::path> entries;
    boost::system::error_code ec;
    if (!fs::exists(mirrorFolder, ec)) {
        return entries;
    }
    // A file where the server has a folder fails here, and the walk with it.
    for (auto const& entry : fs::directory_iterator(mirrorFolder)) {
        entries.push_back(entry.path());
    }
    return entries;
}

std::uintmax_t Syncer::GetRecursiveFileSize(fs::path const& mirrorFolder) {
    boost::system::error_code ec;
    if (!fs::is_directory(mirrorFolder, ec)) {
        return 0;
    }
    std::uintmax_t total = 0;
    for (auto it = fs::recursive_directory_iterator(mirrorFolder);
         it != fs::recursive_directory_iterator(); ++it) {
        if (!fs::is_directory(it->symlink_status())) {
            total += fs::is_regular_file(it->status()) ? fs::file_size(it->path()) : 0;
        }
    }
    return total;
}

fs::path Syncer::syncFolder(Uri const& url, FileInfo const& info, SyncDirection direction) const {
    auto const mirrorFolder = cachePathHandler_.ToCacheURL(url, host_);
    ProgressReporter const reporter = std::exchange(progressReporter_, ProgressReporter());
    SyncProgress progress;
    progress.path = mirrorFolder.string();
    progress.startTime = std::chrono::steady_clock::now();
    if (reporter) {
        LOG_LINE(10, "Calculating recursive cache size for :" << url.string());
        progress.bytesTotal = GetRecursiveFileSize(mirrorFolder);
        LOG_LINE(10, "Recursive cache size for :" << url.string() << " : " << progress.bytesTotal);
    }
    FileTasks tasks;
    auto const finishAll = [&tasks] {
        for (auto const& task : tasks) {
            task->Finish();
        }
    };
    try {
        doSyncFolder(tasks, url, direction, info, progress, reporter);
    } catch (...) {
        finishAll();
        throw;
    }
    finishAll();
    for (auto const& task : tasks) {
        task->Result();  // the first failure in queue order is the one raised
    }
    if (threadPool_.IsStopping()) {
        throw std::runtime_error("Sync operation is canceled");
    }
    return mirrorFolder;
}

void Syncer::queueFileTask(FileTasks& tasks, Uri const& url, FileInfo const& info,
                           std::uint64_t bytes, SyncDirection direction, SyncProgress& progress,
                           ProgressReporter const& reporter) const {
    auto task =
        std::make_shared<FileTask>([this, url, info, bytes, direction, &progress, &reporter] {
            return syncFolderFile(url, info, reporter, progress, bytes, direction);
        });
    threadPool_.enqueue([task] { task->RunOnce(); });
    tasks.push_back(std::move(task));
}

void Syncer::doSyncFolder(FileTasks& tasks, Uri const& url, SyncDirection direction,
                          FileInfo const& info, SyncProgress& progress,
                          ProgressReporter const& reporter) const {
    LOG_LINE(10, "Syncing folder " << url.string() << " (" << trigger_ << ")");
    std::stack<std::pair<Uri, FileInfo>> folders;
    folders.emplace(url, info);
    std::uint64_t total = 0;
    while (!folders.empty() && !threadPool_.IsStopping()) {
        auto const [folderUrl, folderInfo] = folders.top();
        folders.pop();
        auto const mirrorFolder = cachePathHandler_.ToCacheURL(folderUrl, host_);
        auto const mirrorEntries = GetDirectoryListing(mirrorFolder);
        if (threadPool_.IsStopping()) {
            break;
        }
        std::vector<FileInfo> serverEntries;
        GetDirectoryListing(folderUrl, serverEntries);
        // An entry named "", "." or ".." names the folder itself or its parent: walked, it would
        // be listed for ever, and as a file it would wait for the lock this walk holds.
        std::erase_if(serverEntries, [&folderUrl](FileInfo const& entry) {
            if (CachePathHandler::IsChildName(entry.name)) {
                return false;
            }
            LOG_LINE(1, "Skipped the entry '" << entry.name << "' of " << folderUrl.string()
                                              << ": it names no child of the folder");
            return true;
        });
        if (!cacheModification_) {
            for (auto const& entry : serverEntries) {
                auto const child = childUrl(folderUrl, entry.name);
                if (entry.type == 'F') {
                    total += entry.size;
                    queueFileTask(tasks, child, entry, entry.size, direction, progress, reporter);
                } else {
                    folders.emplace(child, entry);
                }
            }
        }
        for (auto const& path : mirrorEntries) {
            auto const name = ExtraBoostFilesystem::ToUTF8String(path.filename());
            auto const match =
                std::find_if(serverEntries.begin(), serverEntries.end(),
                             [&name](FileInfo const& entry) { return entry.name == name; });
            if (match != serverEntries.end() && !cacheModification_) {
                continue;
            }
            auto const entry = match == serverEntries.end() ? FileInfo() : *match;
            auto const child = cachePathHandler_.GetCVUrl(path).first;
            boost::system::error_code ec;
            if (fs::is_directory(path, ec)) {
                folders.emplace(child, entry);
            } else {
                auto const size = fs::file_size(path, ec);
                std::uint64_t const bytes = ec ? 0 : size;
                total += bytes;
                queueFileTask(tasks, child, entry, bytes, direction, progress, reporter);
            }
        }
        if (!threadPool_.IsStopping() && serverEntries.empty() && mirrorEntries.empty()) {
            reconcileEmptyFolder(mirrorFolder, folderUrl, folderInfo, direction);
        }
    }
    if (reporter) {
        std::lock_guard const lock(progressMutex_);
        progress.bytesTotal = total;
    }
}

fs::path Syncer::syncFolderFile(Uri const& url, FileInfo const& info,
                                ProgressReporter const& reporter, SyncProgress& progress,
                                std::uint64_t bytes, SyncDirection direction) const {
    auto const mirrorPath = cachePathHandler_.ToCacheURL(url, host_);
    SyncLock const lock(synchronizer_, url.string());
    try {
        auto result = syncFile(url, mirrorPath, info, direction);
        if (reporter) {
            auto const now = std::chrono::steady_clock::now();
            std::lock_guard const guard(progressMutex_);
            progress.bytesDone += bytes;
            if (now - lastProgressReport_ > kProgressInterval) {
                lastProgressReport_ = now;
                progress.elapsedMs =
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - progress.startTime)
                        .count();
                if (progress.bytesTotal != 0) {
                    LOG_LINE(10, progress.bytesDone << "/" << progress.bytesTotal << "("
                                                    << url.string() << ")");
                    reporter(progress);
                }
            }
        }
        return result;
    } catch (...) {
        std::lock_guard const guard(progressMutex_);
        progress.failed = true;
        throw;
    }
}

// A folder empty on both sides: its time and record, decided as a file's are, except that a
// folder never asks the user (both changed: the server wins for DOWNLOAD, else the mirror).
void Syncer::reconcileEmptyFolder(fs::path const& mirrorFolder, Uri const& url,
                                  FileInfo const& info, SyncDirection direction) const {
    auto const S = info.modified;
    boost::system::error_code ec;
    auto time = fs::last_write_time(mirrorFolder, ec);
    std::time_t const L = ec ? 0 : time;
    if (S == L) {
        return;
    }
    auto const record = database_.GetSyncedFile(mirrorFolder.string());
    bool localChanged = false;
    bool serverChanged = false;
    bool const edited = L != 0 && cacheModification_;
    if (record) {
        bool const reload = L == 0 && direction != UPLOAD && S == record->mod;
        localChanged = !reload && L != record->mod;
        serverChanged = reload || S != record->mod;
    } else {
        localChanged = S < L || (edited && S > L);
        serverChanged = S > L && !edited;
    }
    if (!localChanged && !serverChanged) {
        return;
    }
    bool const mirrorWins = localChanged && (!serverChanged || direction != DOWNLOAD);
    if (mirrorWins) {
        if (direction == UPLOAD && L == 0) {
            pushMirrorDeletion(mirrorFolder);
            return;
        }
        if (direction == DOWNLOAD || L == 0) {
            return;
        }
        auto const publicUrl = ToPublicURI(url, host_);
        if (info.name.empty()) {
            create_dc_dir(publicUrl, L);
        }
        updateModificationDate(publicUrl, L);
        database_.AddSyncedFile(mirrorFolder.string(), schemeOf(url), L, 0);
        return;
    }
    if (S == 0 && direction != UPLOAD) {
        removeCachePath(mirrorFolder);
        removeEmptyCacheFolders(mirrorFolder.parent_path());
        return;
    }
    if (S == 0 || direction == UPLOAD) {
        return;
    }
    cachePathHandler_.RefuseLinkOutside(mirrorFolder);
    fs::create_directories(mirrorFolder);
    fs::last_write_time(mirrorFolder, S);
    database_.AddSyncedFile(mirrorFolder.string(), schemeOf(url), S, info.size);
}

}  // namespace CorvaneSyncer
