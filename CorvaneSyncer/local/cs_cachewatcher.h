#pragma once
// Notices the user's own changes in the mirror and pushes them to the server. The directory
// watcher's notifications are coalesced per path and held in a delay queue until the path has
// been quiet for a while; one consumer thread then hands each due change to the push lanes
// (cs_cachewatcher_lanes.h), which push it through a short-lived Syncer. A push that waits for
// the user (a conflict question) holds only its own file and the later changes of that file.
// Changes that cannot reach the server are kept in the database and retried by a thread of their
// own; a refused session asks the user to sign in again.
//
// The engine (the watcher's own Syncer objects included) and the cache cleaner announce their
// writes and removals (WatcherNotifications) so that the watcher does not push them back.

#include "cs_activity.h"
#include "cs_cachewatcher_lanes.h"
#include "cs_delayqueue.h"
#include "cs_directorywatcher.h"
#include "cs_syncer.h"
#include "cs_watchernotifications.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace CorvaneSyncer {

class CachePathHandler;
class ConnectionPool;
class Database;
class SessionManager;
class ThreadPool;

// "." and each comma-separated piece of the setting's value after it; pieces are neither
// trimmed nor dropped when empty.
std::set<std::string> ParseIgnoreableExtensions(std::string const& value);
// Whether the extension of the path's file name (from its last "."; a name that starts with its
// only dot is wholly its extension; "." and ".." have none) is one of the set, ignoring case.
bool HasIgnoreableExtension(boost::filesystem::path const& path,
                            std::set<std::string> const& extensions);

// The setting "delayqueue.ms": a decimal integer at the start of its text (default 1000).
int GetPreferredDelay();
// Whether changes of the path are ignored by the setting "skip.extensions", which is read once
// for the life of the process.
bool SkipIgnoreableFiles(boost::filesystem::path const& path, FileAction action);

class CacheWatcher : public WatcherNotifications {
  public:
    struct FileSystemEvent {
        boost::filesystem::path path;
        FileAction action{};
        // Only for a RENAMED_NEW paired with its RENAMED_OLD: the old name.
        boost::filesystem::path oldPath;
    };
    struct EventPath {
        std::string const& operator()(FileSystemEvent const& event) const {
            return event.path.native();
        }
    };
    using EventQueue = DelayQueue<FileSystemEvent, std::chrono::system_clock, EventPath>;

    struct CaseInsensitiveLess {
        bool operator()(boost::filesystem::path const& a, boost::filesystem::path const& b) const;
    };

    CacheWatcher(CachePathHandler& cachePathHandler, SessionManager& sessionManager,
                 ConnectionPool& connectionPool, ThreadPool& threadPool, Database& database,
                 TextSynchronizer& synchronizer);
    // Stops.
    ~CacheWatcher() override;
    CacheWatcher(CacheWatcher const&) = delete;
    CacheWatcher& operator=(CacheWatcher const&) = delete;

    // Before Start. Without a factory the watcher's work shows in no activity list.
    void SetActivityFactory(ActivityFactory factory) { activityFactory_ = std::move(factory); }
    // 30 s in the program; tests pass a short one. Before Start.
    void SetRetryPeriod(std::chrono::milliseconds period) { retryPeriod_ = period; }

    void Start();
    // Changes still waiting in the delay queue are written to the database's files to sync, so
    // the next start pushes them. May be called twice.
    void Stop();

    void FileChangedCallback(boost::filesystem::path const& path, FileAction action);
    void onFileChanged(boost::filesystem::path const& path, FileAction action);
    bool CanBeDelayed(FileSystemEvent const& newer, FileSystemEvent const& queued) const;

    void AddDownloadedPath(boost::filesystem::path const& path) override;
    void AddDeletedPath(boost::filesystem::path const& path) override;
    void RemoveDeletedPath(boost::filesystem::path const& path) override;
    // Each consumes the path's entry.
    bool IsRecentlyDownloaded(boost::filesystem::path const& path);
    bool IsDeletedPath(boost::filesystem::path const& path);

    // The server host whose mirror folder holds the path (at least four levels below the WT
    // root), else empty.
    std::string GetPublicCVHost(boost::filesystem::path const& path) const;
    boost::filesystem::path const& GetWtRoot() const { return wtRoot_; }
    CachePathHandler const& GetCachePathHandler() const { return cachePathHandler_; }
    // Whether a change of exactly this path waits in the delay queue.
    bool IsQueued(boost::filesystem::path const& path) const;

    void ConsumeFileSystemEvents();
    EventQueue& Queue() { return eventQueue_; }

    // Pushing one due change; may run on several lane threads at once, for different files.
    void HandleFileSystemEvent(FileSystemEvent const& event);
    using Reporter = Syncer::ProgressReporter;
    void HandleFileModifiedEvent(boost::filesystem::path const& path, Reporter const& reporter);
    void HandleFileCreatedEvent(boost::filesystem::path const& path, Reporter const& reporter);
    void HandleFileRemovedEvent(boost::filesystem::path const& path, Reporter const& reporter);
    void HandleFileRenamedEventOld(boost::filesystem::path const& path, Reporter const& reporter);
    void HandleFileRenamedEventNew(boost::filesystem::path const& oldPath,
                                   boost::filesystem::path const& newPath,
                                   Reporter const& reporter);

    // The threads that hold a push past the hand-over time (a question waiting for the user).
    std::size_t SetAsidePushes() const { return lanes_.SetAside(); }

    // The retry thread's body, one pass over the queued rows (true when none failed), and the
    // push of one queued path (true when its row is done with).
    void RetrySyncing();
    bool Resync();
    bool RetrySync(boost::filesystem::path const& path);

  private:
    // With this watcher to tell, so that the Syncer's own downloads and removals (a conflict's
    // answer among them) never come back as the user's changes.
    std::unique_ptr<Syncer> MakeSyncer(std::string const& host);
    std::shared_ptr<FileActivity> CreateActivity(boost::filesystem::path const& path,
                                                 ActivityType type) const;
    // Blocks until the user answers; no value when the user cancelled or the watcher stops.
    std::optional<std::string> AskForSignIn(std::string const& host);
    // Steps 1 to 3 of a due event: the agent's own change or an ignored file.
    bool SkipOwnOrIgnored(FileSystemEvent const& event);
    bool GoneBeforeItsChange(FileSystemEvent const& event) const;
    bool StillBeingWritten(FileSystemEvent const& event, int delayMs);
    void Postpone(FileSystemEvent const& event, std::string const& why);
    void QueueLeftovers();
    void KeepLeftover(FileSystemEvent event);
    static std::vector<std::string> KeysOf(FileSystemEvent const& event);

    boost::filesystem::path wtRoot_;
    CachePathHandler& cachePathHandler_;
    SessionManager& sessionManager_;
    ConnectionPool& connectionPool_;
    TextSynchronizer& synchronizer_;
    ThreadPool& threadPool_;
    Database& database_;
    std::atomic<bool> stop_{true};
    DirectoryWatcher directoryWatcher_;
    EventQueue eventQueue_;
    std::thread consumerThread_;
    std::map<boost::filesystem::path, std::time_t, CaseInsensitiveLess> downloadedPaths_;
    std::map<boost::filesystem::path, std::time_t, CaseInsensitiveLess> deletedPaths_;
    std::mutex downloadedPathsMutex_;
    std::mutex deletedPathsMutex_;
    std::thread retryThread_;
    std::condition_variable retryCondition_;
    std::mutex retryMutex_;

    ActivityFactory activityFactory_;
    std::chrono::milliseconds retryPeriod_{std::chrono::seconds(30)};
    std::once_flag delayRead_;
    int delayMs_ = 1000;
    // Events taken after the stop began, or never pushed; queued as rows by Stop.
    std::mutex leftoversMutex_;
    std::vector<FileSystemEvent> leftovers_;
    PushLanes<FileSystemEvent> lanes_;
    // Sign-in requests given up at a stop; the shell may still answer them.
    std::mutex abandonedMutex_;
    std::vector<std::shared_ptr<std::promise<std::optional<std::string>>>> abandoned_;
};

}  // namespace CorvaneSyncer
