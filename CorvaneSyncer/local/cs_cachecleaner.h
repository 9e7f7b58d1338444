#pragma once
// Keeps the mirror below the WT root from growing without bound. The size thread, woken when the
// recorded size of cached files grows past the limit, removes the least recently used files that
// are in step with the server until the size is back to 90 % of the limit; the age thread, at
// start and then daily, removes such files that nobody used for the age limit, and empty folders.
//
// A file is only removed when it can be fetched again as it is: it has a record of type "file"
// whose modification time is the file's, and no change of it waits to be pushed. Resources,
// the downloads in progress (Temp) and what the cache watcher still holds are never touched.
// Every removal is announced to the cache watcher first, so it is not pushed as the user's.

#include "cs_database.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct stat;

namespace CorvaneSyncer {

class CacheWatcher;

class CacheCleaner {
  public:
    // (file, last use minus now in whole seconds): the older the use, the smaller.
    using Candidates = std::vector<std::pair<boost::filesystem::path, std::int64_t>>;

    // Registers itself as the database's cache-size listener; starts nothing.
    CacheCleaner(CacheWatcher& cacheWatcher, Database& database, std::uint64_t maxCacheSizeBytes,
                 std::int64_t minCacheAgeBeforeCleanSeconds, int cleanCacheOlderThanDays);
    ~CacheCleaner();
    CacheCleaner(CacheCleaner const&) = delete;
    CacheCleaner& operator=(CacheCleaner const&) = delete;

    void SetMaxCacheSize(std::uint64_t bytes) { maxCacheSize_ = bytes; }
    void setMinCacheAgeBeforeCleanSeconds(std::int64_t seconds) { minCacheAge_ = seconds; }
    void SetCleanCacheOlderThanDays(int days) { cleanOlderThanDays_ = days; }
    // The rests around a clean (10 s in the program) and the time between age passes (a day);
    // tests shorten them. Before Start.
    void SetPauses(std::chrono::milliseconds pause, std::chrono::milliseconds agePeriod) {
        pause_ = pause;
        agePeriod_ = agePeriod;
    }

    void Start();
    void Stop();

    void CacheSizeChanged(std::string const& type, std::uint64_t oldSize, std::uint64_t newSize);

    void CleanLeastAccessedFiles();
    void BuildListOfSyncedFiles(boost::filesystem::path const& root, Candidates& list);
    void CleanOldFiles(boost::filesystem::path const& root);
    bool RemoveCachedPath(boost::filesystem::path const& path);

  private:
    void RunCleanBySizeThread();
    void RunCleanByAgeThread();
    // Whether the walk stays out of the folder (resources, Temp, the downloads in progress).
    bool IsExcludedFolder(boost::filesystem::path const& folder, int depth) const;
    // What the database says of the tree, keyed by the exact path: the mirror is case-sensitive,
    // so "Case.txt" never stands in step on the record of "case.txt".
    struct Snapshot {
        std::unordered_map<std::string, Database::SyncedFileRecord> records;
        std::unordered_set<std::string> queued;
    };
    Snapshot TakeSnapshot(boost::filesystem::path const& root);
    // The file is in step with the server and no change of it waits to be pushed.
    bool IsRefetchable(boost::filesystem::path const& file, struct stat const& info,
                       Snapshot const& snapshot) const;
    void Rest();

    CacheWatcher& cacheWatcher_;
    Database& database_;
    std::atomic<std::uint64_t> maxCacheSize_;
    std::atomic<std::int64_t> minCacheAge_;
    std::atomic<int> cleanOlderThanDays_;
    std::atomic<bool> stop_{true};
    std::mutex mutex_;
    std::condition_variable sizeCondition_;
    std::condition_variable ageCondition_;
    std::mutex pauseMutex_;
    std::condition_variable pauseCondition_;
    std::thread sizeThread_;
    std::thread ageThread_;
    std::chrono::milliseconds pause_{std::chrono::seconds(10)};
    std::chrono::milliseconds agePeriod_{std::chrono::seconds(86400)};
    // Read at each pass: whether the mirror's mount keeps no access times.
    std::atomic<bool> noAtime_{false};
};

}  // namespace CorvaneSyncer
