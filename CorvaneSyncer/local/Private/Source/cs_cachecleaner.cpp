/*
 * Keeps the cache folder within a size and an age limit, using one thread for each. The size
 * thread sleeps until the database reports growth past the limit, then deletes the longest unused
 * files first; the age thread walks the tree periodically and deletes files unused for too many
 * days, along with empty folders. Both compare files on disk with a snapshot of the database
 * records, so that only files matching their record are deleted. Deletions go through
 * RemoveCachedPath, which keeps the watcher and the database in step. Stop wakes both threads and
 * joins them.
 */
#include "cs_cachecleaner.h"

#include "cs_cachepathhandler.h"
#include "cs_cachewatcher.h"
#include "cs_database.h"
#include "qz_mounts.h"

#include "logging/Logging.h"

#include <boost/filesystem/operations.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace fs = boost::filesystem;

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "CacheCleaner";
// Cleaning goes on below the limit itself, which leaves room for new files before the next clean
// is due.
constexpr double kCleanTarget = 0.9;
constexpr std::int64_t kSecondsPerDay = 86400;

// Whole seconds since the epoch, the unit of st_atime and st_mtime, so the values can be
// subtracted directly.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in an open folder, without "." and "..".
bool ReadNames(DIR* dir, std::vector<std::string>& names) {
    names.clear();
    while (dirent const* entry = ::readdir(dir)) {
        std::string_view const name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return true;
}

// The names in a folder; false when it cannot be opened.
bool ListFolder(fs::path const& folder, std::vector<std::string>& names) {
    std::unique_ptr<DIR, DirCloser> const dir(::opendir(folder.c_str()));
    return dir && ReadNames(dir.get(), names);
}

// Walks the tree below the root without following symbolic links. The visitor gets each entry
// with its status (null when it cannot be read) and its depth below the root (1 for the root's
// own entries), and says whether a folder is entered.
template <class Visit>
void WalkMirror(fs::path const& root, Visit&& visit) {
    std::vector<std::string> names;
    std::string top = root.string();
    while (top.size() > 1 && top.back() == '/') {
        top.pop_back();  // entries are spelled as the records spell them: one separator
    }
    // An explicit stack replaces recursion, so deep trees cost no call stack and only one folder
    // is open at a time. A folder is visited before its contents.
    std::vector<std::pair<std::string, int>> folders{{std::move(top), 0}};
    while (!folders.empty()) {
        auto const [folder, depth] = std::move(folders.back());
        folders.pop_back();
        std::unique_ptr<DIR, DirCloser> const dir(::opendir(folder.c_str()));
        if (!dir || !ReadNames(dir.get(), names)) {
            continue;
        }
        // Each status is read relative to the open folder: no path lookup per entry.
        int const fd = ::dirfd(dir.get());
        for (auto const& name : names) {
            std::string path = folder;
            path += '/';
            path += name;
            // Zeroed so that an entry whose status cannot be read has no folder bit, and is not
            // entered whatever the visitor answers.
            struct stat info {};
            // Without AT_SYMLINK_NOFOLLOW a link would show its target's status, and the walk
            // could leave the tree through it.
            bool const known = ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (known && S_ISLNK(info.st_mode)) {
                continue;
            }
            if (visit(fs::path(path), known ? &info : nullptr, depth + 1) &&
                S_ISDIR(info.st_mode)) {
                folders.emplace_back(std::move(path), depth + 1);
            }
        }
    }
}

// On a mount that keeps no access times, a file written since it was last read counts as used.
std::int64_t LastUse(struct stat const& info, bool noAtime) {
    // With an access time of 100 and a write at 500, the result is 500 on such a mount and 100
    // elsewhere.
    return noAtime ? std::max(info.st_atime, info.st_mtime) : info.st_atime;
}

bool IsNamedFolderAt(fs::path const& folder, int depth, int wantedDepth, char const* name) {
    return depth == wantedDepth && folder.filename() == name;
}

}  // namespace

CacheCleaner::CacheCleaner(CacheWatcher& cacheWatcher, Database& database,
                           std::uint64_t maxCacheSizeBytes,
                           std::int64_t minCacheAgeBeforeCleanSeconds, int cleanCacheOlderThanDays)
    : cacheWatcher_(cacheWatcher),
      database_(database),
      maxCacheSize_(maxCacheSizeBytes),
      minCacheAge_(minCacheAgeBeforeCleanSeconds),
      cleanOlderThanDays_(cleanCacheOlderThanDays) {
    // The listener captures this and may only signal a condition; the cleaning itself happens on
    // the size thread.
    database_.SetCacheSizeListener(
        [this](std::string const& type, std::uint64_t oldSize, std::uint64_t newSize) {
            CacheSizeChanged(type, oldSize, newSize);
        });
}

CacheCleaner::~CacheCleaner() {
    Stop();
}

void CacheCleaner::Start() {
    // A second Start without a Stop in between changes nothing; assigning to a running std::thread
    // would end the program.
    if (sizeThread_.joinable() || ageThread_.joinable()) {
        return;
    }
    // Cleared before the threads exist, because both loops test it first. This is what allows a
    // Start after a Stop.
    stop_ = false;
    sizeThread_ = std::thread([this] { RunCleanBySizeThread(); });
    ageThread_ = std::thread([this] { RunCleanByAgeThread(); });
}

void CacheCleaner::Stop() {
    // Also makes the destructor's call harmless after an explicit Stop, when neither thread is
    // joinable any more.
    if (!sizeThread_.joinable() || !ageThread_.joinable()) {
        return;
    }
    LOG_LINE_AS("INFO ", 1, "Stopping");
    {
        // Set under the mutex, so that a thread which has just found stop_ false under the same
        // mutex is already waiting when the notification comes.
        std::lock_guard const lock(mutex_);
        stop_ = true;
        sizeCondition_.notify_all();
        ageCondition_.notify_all();
    }
    {
        // Rest tests stop_ under this mutex; taking it here keeps the notification from falling
        // between that test and the sleep.
        std::lock_guard const lock(pauseMutex_);
        pauseCondition_.notify_all();
    }
    sizeThread_.join();
    ageThread_.join();
}

void CacheCleaner::CacheSizeChanged(std::string const& type, std::uint64_t oldSize,
                                    std::uint64_t newSize) {
    if (type == "file" && newSize > oldSize && newSize > maxCacheSize_) {
        sizeCondition_.notify_one();
    }
}

// A stop cuts the rest short: the clean itself is always completed.
void CacheCleaner::Rest() {
    std::unique_lock lock(pauseMutex_);
    pauseCondition_.wait_for(lock, pause_, [this] { return stop_.load(); });
}

void CacheCleaner::RunCleanBySizeThread() {
    LOG_LINE_AS("INFO ", 1, "Running - Max Cache Size: " << maxCacheSize_ / 1048576 << " MB");
    while (!stop_) {
        std::unique_lock lock(mutex_);
        if (stop_) {
            break;
        }
        // No predicate is needed for wakes without cause: the size is read again below, and
        // nothing is cleaned unless it exceeds the limit.
        sizeCondition_.wait(lock);
        if (stop_) {
            break;
        }
        try {
            if (database_.GetCacheSize() > maxCacheSize_) {
                Rest();
                CleanLeastAccessedFiles();
            }
        } catch (std::exception const& e) {
            LOG_LINE_AS("ERROR ", 1, "Failed to clean by cache size : " << e.what());
        }
    }
    LOG_LINE_AS("INFO ", 1, "RunCleanBySize stopped");
}

void CacheCleaner::CleanLeastAccessedFiles() {
    LOG_LINE_AS("DEBUG ", 10, "Start cleaning least accessed files");
    Candidates candidates;
    BuildListOfSyncedFiles(cacheWatcher_.GetWtRoot(), candidates);
    // The key is the last use minus the current time, so it is negative: a file used an hour ago
    // (-3600) sorts before one used a minute ago (-60).
    std::sort(candidates.begin(), candidates.end(),
              [](auto const& a, auto const& b) { return a.second < b.second; });
    // Counted down locally instead of asking the database after every file. With a limit of 1000
    // MB and 1100 MB in use, the loop ends once at least 200 MB are gone.
    auto total = static_cast<double>(database_.GetCacheSize());
    int removed = 0;
    for (auto const& [file, key] : candidates) {
        if (total <= kCleanTarget * static_cast<double>(maxCacheSize_.load())) {
            break;
        }
        boost::system::error_code error;
        // Read before the removal, as there is nothing left to measure afterwards. A file that has
        // vanished since the walk is skipped.
        auto const size = fs::file_size(file, error);
        if (error) {
            continue;
        }
        if (RemoveCachedPath(file)) {
            ++removed;
            total -= static_cast<double>(size);
        }
    }
    Rest();
    LOG_LINE_AS("INFO ", 1, "Removed " << removed << " items from cache (by cache size)");
}

// Matches "Temp" only directly below the root, and the handler's temp root at any depth. The
// second comparison is by spelling alone, without touching the disk.
bool CacheCleaner::IsExcludedFolder(fs::path const& folder, int depth) const {
    auto const& handler = cacheWatcher_.GetCachePathHandler();
    return IsNamedFolderAt(folder, depth, 1, "Temp") ||
           folder.lexically_normal() == handler.GetTempRoot().lexically_normal();
}

CacheCleaner::Snapshot CacheCleaner::TakeSnapshot(fs::path const& root) {
    Snapshot snapshot;
    for (auto& record : database_.GetSyncedFilesBelow(root.string())) {
        // Copied, not moved, because the whole record is moved into the map on the next line and
        // must keep its path.
        auto key = record.path;
        snapshot.records.emplace(std::move(key), std::move(record));
    }
    for (auto const& path : database_.GetPathsToSync()) {
        snapshot.queued.insert(path);
    }
    return snapshot;
}

// Records are taken once per pass: a file synced or changed meanwhile no longer matches its old
// record and is left for the next pass.
bool CacheCleaner::IsRefetchable(fs::path const& file, struct stat const& info,
                                 Snapshot const& snapshot) const {
    auto const key = file.string();
    auto const record = snapshot.records.find(key);
    // An unknown file, a record of another type or a differing modification time means the disk
    // may hold something the record does not describe, so the file stays.
    if (record == snapshot.records.end() || record->second.type != "file" ||
        record->second.mod != info.st_mtime) {
        return false;
    }
    // A file still waiting to be synced must stay too. The database's list comes from the
    // snapshot, while the watcher's queue is asked at this moment.
    return !snapshot.queued.contains(key) && !cacheWatcher_.IsQueued(file);
}

void CacheCleaner::BuildListOfSyncedFiles(fs::path const& root, Candidates& list) {
    auto const now = nowSeconds();
    auto const minAge = minCacheAge_.load();
    bool const noAtime = qz_platform::HasMountOption(root.string(), "noatime");
    noAtime_ = noAtime;
    auto const snapshot = TakeSnapshot(root);
    WalkMirror(root, [&](fs::path const& entry, struct stat const* info, int depth) {
        if (!info) {
            return false;
        }
        if (S_ISDIR(info->st_mode)) {
            // Refusing entry keeps everything below these folders out of the candidates, without a
            // test per file.
            return !IsNamedFolderAt(entry, depth, 2, "resources") &&
                   !IsExcludedFolder(entry, depth);
        }
        auto const used = LastUse(*info, noAtime);
        // A last use in the future counts as in use. The minimum age itself still protects: with
        // 3600, a file unused for 3600 seconds stays and one unused for 3601 is a candidate.
        if (used > now || now - used <= minAge) {
            return false;
        }
        try {
            if (IsRefetchable(entry, *info, snapshot)) {
                list.emplace_back(entry, used - nowSeconds());
            }
        } catch (std::exception const&) {
            // A file that cannot be judged is left.
        }
        return false;
    });
}

void CacheCleaner::RunCleanByAgeThread() {
    LOG_LINE_AS("INFO ", 1,
                "Running - Clean cache older than : " << cleanOlderThanDays_ << " days");
    while (!stop_) {
        try {
            // Runs without holding mutex_, which is taken only for the wait below. The first pass
            // starts at once, not after a period.
            CleanOldFiles(cacheWatcher_.GetWtRoot());
        } catch (std::exception const& e) {
            LOG_LINE_AS("ERROR ", 1, "Failed to clean old files : " << e.what());
        }
        std::unique_lock lock(mutex_);
        if (!stop_) {
            // The predicate ends the wait only on a stop; other wakes go back to sleep for the
            // rest of the period.
            ageCondition_.wait_for(lock, agePeriod_, [this] { return stop_.load(); });
        }
    }
}

// Deletes during the walk itself, since order does not matter here, unlike in
// CleanLeastAccessedFiles. Files need both the age and a matching record; empty folders need
// neither.
void CacheCleaner::CleanOldFiles(fs::path const& root) {
    auto const days = cleanOlderThanDays_.load();
    LOG_LINE_AS("DEBUG ", 10, "Start cleaning files not accessed since " << days << " days");
    auto const now = nowSeconds();
    // For example, 30 days make 2592000 seconds.
    std::int64_t const limit = static_cast<std::int64_t>(days) * kSecondsPerDay;
    bool const noAtime = qz_platform::HasMountOption(root.string(), "noatime");
    noAtime_ = noAtime;
    auto const snapshot = TakeSnapshot(root);
    int removed = 0;
    std::vector<std::string> inner;
    WalkMirror(root, [&](fs::path const& entry, struct stat const* info, int depth) {
        auto const shown = entry.string();
        if (!info) {
            LOG_LINE_AS("WARN ", 1, "Failed to get access time of " << shown);
            return false;
        }
        if (S_ISDIR(info->st_mode)) {
            if (IsNamedFolderAt(entry, depth, 2, "resources")) {
                LOG_LINE_AS("WARN ", 1,
                            "Skipping checking " << shown << " : Resources are not cleaned");
                return false;
            }
            if (IsExcludedFolder(entry, depth)) {
                LOG_LINE_AS("WARN ", 1,
                            "Skipping checking " << shown << " : Downloads are not cleaned");
                return false;
            }
            LOG_LINE_AS("TRACE ", 20, "Visiting " << shown);
            if (!ListFolder(entry, inner)) {
                return false;
            }
            // A folder is judged before its contents, so one whose last file goes in this pass is
            // still there afterwards and is removed by a later pass.
            if (!inner.empty()) {
                return true;
            }
            // The removal works only on an empty folder: if an entry appears after the listing, it
            // fails and the folder stays.
            if (RemoveCachedPath(entry)) {
                ++removed;
            }
            return false;
        }
        LOG_LINE_AS("TRACE ", 20, "Visiting " << shown);
        auto const used = LastUse(*info, noAtime);
        if (used > now || now - used <= limit) {
            return false;
        }
        // Caught per entry, so that one file that cannot be judged does not end the whole walk.
        try {
            if (IsRefetchable(entry, *info, snapshot) && RemoveCachedPath(entry)) {
                ++removed;
            }
        } catch (std::exception const& e) {
            LOG_LINE_AS("WARN ", 1, "Skipping checking " << shown << " : " << e.what());
        }
        return false;
    });
    if (removed > 0) {
        Rest();
        LOG_LINE_AS("INFO ", 1,
                    "Removed " << removed << " items from cache (last accessed more than " << days
                               << " days ago)");
    } else {
        LOG_LINE_AS("DEBUG ", 10,
                    "No items found in cache which were accessed since " << days << " days");
    }
}

// The path is registered before the removal, because the notification can arrive as soon as the
// file is gone. If nothing was removed the registration is withdrawn; otherwise a later deletion
// by the user could be taken for the agent's own. The record goes last, so a failed removal keeps
// it.
bool CacheCleaner::RemoveCachedPath(fs::path const& path) {
    cacheWatcher_.AddDeletedPath(path);
    boost::system::error_code error;
    if (!fs::remove(path, error) || error) {
        cacheWatcher_.RemoveDeletedPath(path);
        return false;
    }
    database_.RemoveSyncedFile(path.string());
    LOG_LINE_AS("DEBUG ", 10, "Deleted " << path.string());
    return true;
}

}  // namespace CorvaneSyncer
