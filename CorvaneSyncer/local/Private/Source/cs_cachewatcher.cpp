// The cache watcher's front half: its lifecycle, the intake and coalescing of notifications, and
// the registries of the agent's own changes.
#include "cs_cachewatcher.h"

#include "cs_cachepathhandler.h"
#include "cs_database.h"
#include "cs_system.h"
#include "cs_threadpool.h"
#include "cs_utils.h"

#include "logging/Logging.h"

#include <boost/algorithm/string/compare.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "CacheWatcher";

std::time_t nowSeconds() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

CacheWatcher::EventQueue::time_point dueIn(std::chrono::microseconds delay) {
    // The cast drops any finer part of the clock's reading, to fit the queue's microsecond time
    // points.
    return std::chrono::time_point_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now()) +
           delay;
}

std::set<std::string> const& GetIgnoreableExtensions() {
    // Read once, at the first call; later changes of the property have no effect until a restart.
    // The initialization of a static local is thread-safe.
    static std::set<std::string> const extensions = [] {
        std::string const value = System::GetProperty("skip.extensions", "");
        if (!value.empty()) {
            LOG_LINE(10, "Extensions to skip: " << value);
        }
        return ParseIgnoreableExtensions(value);
    }();
    return extensions;
}

// A push that waits longer than this (mostly a conflict question nobody answered yet) no longer
// holds up the changes of the other files; at most kMaxSetAside such pushes wait at once.
constexpr auto kHandOver = 2s;
constexpr std::size_t kMaxSetAside = 32;

// As many pushes at once as the agent has workers: each is mostly waiting on the server.
std::size_t PushWidth(ThreadPool const& threadPool) {
    // At least one, even if the pool reports no threads, so that pushes can go on.
    return std::max<std::size_t>(threadPool.GetStats().maxThreads, 1);
}

// The separator test keeps siblings apart: "/m/a/x" lies below "/m/a", but "/m/ab" does not. The
// size test comes first because it makes the index valid.
bool BeginsBelow(std::string const& path, std::string const& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

}  // namespace

int GetPreferredDelay() {
    return std::stoi(System::GetProperty("delayqueue.ms", "1000"), nullptr, 10);
}

bool SkipIgnoreableFiles(fs::path const& path, FileAction) {
    return HasIgnoreableExtension(path, GetIgnoreableExtensions());
}

std::set<std::string> ParseIgnoreableExtensions(std::string const& value) {
    std::set<std::string> extensions;
    for (auto const& piece : Utils::Split(value, ",")) {
        // The dot is added to match what HasIgnoreableExtension cuts from a name, which includes
        // it: "tmp" becomes ".tmp".
        extensions.insert("." + piece);
    }
    return extensions;
}

bool HasIgnoreableExtension(fs::path const& path, std::set<std::string> const& extensions) {
    std::string const name = path.filename().string();
    if (name == "." || name == "..") {
        return false;
    }
    // Only the part from the last dot counts: "a.tar.gz" gives ".gz", and a name such as ".cache"
    // is an extension as a whole. Case is ignored in the comparison.
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || extensions.empty()) {
        return false;
    }
    std::string const extension = name.substr(dot);
    for (auto const& candidate : extensions) {
        if (boost::algorithm::iequals(extension, candidate)) {
            return true;
        }
    }
    return false;
}

// Paths that differ only in case are equivalent under this order and so count as the same key.
bool CacheWatcher::CaseInsensitiveLess::operator()(fs::path const& a, fs::path const& b) const {
    return boost::algorithm::ilexicographical_compare(a.native(), b.native());
}

// Wires the path of an event: the directory watcher reports to FileChangedCallback, which fills
// the event queue; the consumer thread moves due events to the lanes, and these call
// HandleFileSystemEvent. The consumer and retry threads begin only in Start.
CacheWatcher::CacheWatcher(CachePathHandler& cachePathHandler, SessionManager& sessionManager,
                           ConnectionPool& connectionPool, ThreadPool& threadPool,
                           Database& database, TextSynchronizer& synchronizer)
    : wtRoot_(cachePathHandler.GetWtRoot()),
      cachePathHandler_(cachePathHandler),
      sessionManager_(sessionManager),
      connectionPool_(connectionPool),
      synchronizer_(synchronizer),
      threadPool_(threadPool),
      database_(database),
      directoryWatcher_(wtRoot_, [this](fs::path const& path,
                                        FileAction action) { FileChangedCallback(path, action); }),
      lanes_([this](FileSystemEvent const& event) { HandleFileSystemEvent(event); }, &KeysOf,
             [this](FileSystemEvent const& newer, FileSystemEvent const& waiting) {
                 return CanBeDelayed(newer, waiting);
             },
             kHandOver, kMaxSetAside, PushWidth(threadPool)) {
    lanes_.SetNotice([](FileSystemEvent const& event, bool limitReached) {
        if (limitReached) {
            LOG_LINE(1, "WARNING: " << kMaxSetAside
                                    << " pushes wait for an answer; other changes wait too, "
                                       "behind "
                                    << event.path.string());
        } else {
            LOG_LINE(10, "Going on with other changes while " << event.action << " for "
                                                              << event.path.string() << " waits");
        }
    });
}

// A rename is listed under both names, so it shares a key with events for the old path as well as
// for the new one.
std::vector<std::string> CacheWatcher::KeysOf(FileSystemEvent const& event) {
    std::vector<std::string> keys{event.path.native()};
    if (!event.oldPath.empty()) {
        keys.push_back(event.oldPath.native());
    }
    return keys;
}

CacheWatcher::~CacheWatcher() {
    Stop();
}

void CacheWatcher::Start() {
    directoryWatcher_.start();
    // Must be cleared before the consumer thread starts, since its loop tests the flag first and
    // would end at once.
    stop_ = false;
    lanes_.Start();
    // Assigning to a thread that is still joinable would terminate the process; the exception
    // reports the misuse instead.
    if (consumerThread_.joinable()) {
        throw std::logic_error("The cache watcher's consumer thread is still held");
    }
    consumerThread_ = std::thread([this] { ConsumeFileSystemEvents(); });
    if (!retryThread_.joinable()) {
        database_.SetFilesToSyncListener([this] { retryCondition_.notify_one(); });
        retryThread_ = std::thread([this] { RetrySyncing(); });
    }
}

void CacheWatcher::Stop() {
    // Set before the queue is closed, so that an event the consumer still takes out is kept as a
    // leftover and not submitted.
    stop_ = true;
    directoryWatcher_.stop();
    if (consumerThread_.joinable()) {
        // Closing releases a consumer blocked in dequeue, which then gets an event with an empty
        // path; without it the join could wait forever.
        eventQueue_.close();
        consumerThread_.join();
    }
    // After the consumer, which hands its last events to the lanes; the pushes still running end
    // here (a stop cancels the questions they wait for before it stops the watcher).
    for (auto& event : lanes_.Stop()) {
        KeepLeftover(std::move(event));
    }
    if (retryThread_.joinable()) {
        {
            std::lock_guard const lock(retryMutex_);
            retryCondition_.notify_all();
        }
        retryThread_.join();
    }
    // Comes last, when the consumer and the lanes have ended and no longer add leftovers.
    QueueLeftovers();
}

// What the user changed shortly before the stop would otherwise be lost with the queue.
void CacheWatcher::KeepLeftover(FileSystemEvent event) {
    std::lock_guard const lock(leftoversMutex_);
    leftovers_.push_back(std::move(event));
}

// Writes unfinished events to the database's list of files to sync. They come from the consumer,
// the lanes and the event queue, where some may not be due yet.
void CacheWatcher::QueueLeftovers() {
    std::vector<FileSystemEvent> events;
    {
        std::lock_guard const lock(leftoversMutex_);
        events.swap(leftovers_);
    }
    for (auto& event : eventQueue_.drain()) {
        events.push_back(std::move(event));
    }
    for (auto const& event : events) {
        // Each event has its own handler, so a failure to store one does not lose those after it.
        try {
            if (SkipOwnOrIgnored(event)) {
                continue;
            }
            // The database entry holds a single path, so a rename is stored as two: the old name
            // and the new one.
            if (!event.oldPath.empty()) {
                database_.AddFileToSync(event.oldPath.string(), GetPublicCVHost(event.oldPath));
            }
            database_.AddFileToSync(event.path.string(), GetPublicCVHost(event.path));
            LOG_LINE(10, "Queued for the next start: " << event.path.string());
        } catch (std::exception const& e) {
            LOG_LINE(1, "ERROR: Failed to queue " << event.path.string() << " : " << e.what());
        } catch (...) {
            LOG_LINE(1, "ERROR: Failed to queue " << event.path.string());
        }
    }
}

// The boundary to the directory watcher: no exception from the handling below passes into the code
// that delivers notifications.
void CacheWatcher::FileChangedCallback(fs::path const& path, FileAction action) {
    try {
        onFileChanged(path, action);
    } catch (std::exception const& e) {
        LOG_LINE(1,
                 "ERROR: Failed to handle file event for " << path.string() << " : " << e.what());
    } catch (...) {
        LOG_LINE(1, "ERROR: Failed to handle file event for " << path.string());
    }
}

void CacheWatcher::onFileChanged(fs::path const& path, FileAction action) {
    // Read at the first event. If the property is not a number the call throws, call_once stays
    // open and the next event tries again.
    std::call_once(delayRead_, [this] { delayMs_ = GetPreferredDelay(); });
    if (GetPublicCVHost(path).empty()) {
        return;
    }
    LOG_LINE(20, action << " : " << path.string());
    FileSystemEvent event{path, action, {}};

    // Queued events that the new one makes superfluous are taken out, and the new one gets the
    // full delay. Writes at 0, 400 and 800 ms with a delay of 1000 ms thus leave one event, due at
    // 1800 ms.
    eventQueue_.remove_if(path.native(), [&](FileSystemEvent const& queued) {
        if (!CanBeDelayed(event, queued)) {
            return false;
        }
        LOG_LINE(20, "Delaying " << action << " : " << path.string());
        return true;
    });

    // A rename arrives as two notifications. The second looks for a queued first half without a
    // partner and takes its place, so that one event carries both paths.
    if (action == FileAction::RENAMED_NEW) {
        auto const pendingOld = [](FileSystemEvent const& queued) {
            return queued.action == FileAction::RENAMED_OLD && queued.oldPath.empty();
        };
        if (auto const partner = eventQueue_.find_if(pendingOld)) {
            event.oldPath = partner->path;
            if (eventQueue_.replace_if(event, dueIn(1s), pendingOld)) {
                LOG_LINE(20, "Updated rename " << action << " : " << path.string());
                return;
            }
            // The first half left the queue between the search and the replacement, so this one
            // goes on as an event without an old path.
            event.oldPath.clear();
        }
    }

    if (action == FileAction::MODIFIED) {
        // A folder's modification is the change of an entry below it, which is queued itself.
        std::string const& folder = path.native();
        // The search starts at "folder/", so the first key found is below the folder if any is. It
        // can also belong to a later sibling, such as "/m/b" for "/m/a", hence the check that
        // follows.
        auto const next = eventQueue_.first_key_from(folder + "/");
        if (next && BeginsBelow(*next, folder)) {
            LOG_LINE(20, "Skipping " << action << " : " << path.string());
            return;
        }
    }

    eventQueue_.enqueue(std::move(event), dueIn(std::chrono::milliseconds(delayMs_)));
}

// True when the queued event may be dropped in favour of the newer one for the same path. The
// order of the arguments matters: a removal replaces a queued modification, but a modification
// does not replace a queued removal, so both stay.
bool CacheWatcher::CanBeDelayed(FileSystemEvent const& newer, FileSystemEvent const& queued) const {
    if (newer.path.native() != queued.path.native()) {
        return false;
    }
    auto const n = newer.action;
    auto const q = queued.action;
    if (n == q) {
        return true;
    }
    switch (n) {
        case FileAction::MODIFIED:
            return q == FileAction::CREATED;
        case FileAction::REMOVED:
            return q == FileAction::MODIFIED;
        case FileAction::CREATED:
            return q == FileAction::REMOVED || q == FileAction::MODIFIED;
        case FileAction::RENAMED_OLD:
            return q == FileAction::CREATED || q == FileAction::MODIFIED;
        // The new half of a rename displaces only another one for the same path, which the
        // equality test above has already handled.
        default:
            return false;
    }
}

// Keeps the time along with the path, because IsRecentlyDownloaded compares it with the file's
// access time.
void CacheWatcher::AddDownloadedPath(fs::path const& path) {
    std::lock_guard const lock(downloadedPathsMutex_);
    downloadedPaths_.emplace(path, nowSeconds());
}

void CacheWatcher::AddDeletedPath(fs::path const& path) {
    std::lock_guard const lock(deletedPathsMutex_);
    deletedPaths_.emplace(path, nowSeconds());
}

void CacheWatcher::RemoveDeletedPath(fs::path const& path) {
    std::lock_guard const lock(deletedPathsMutex_);
    deletedPaths_.erase(path);
}

bool CacheWatcher::IsDeletedPath(fs::path const& path) {
    std::lock_guard const lock(deletedPathsMutex_);
    // Answers and forgets in one step: a registration covers a single deletion event, and a later
    // deletion of the same path is not covered by it.
    return deletedPaths_.erase(path) > 0;
}

// A file that is gone by the time its event is due cannot be the user's change worth pushing:
// the entry is dropped and the event counted as the agent's own.
bool CacheWatcher::IsRecentlyDownloaded(fs::path const& path) {
    std::lock_guard const lock(downloadedPathsMutex_);
    auto const it = downloadedPaths_.find(path);
    if (it == downloadedPaths_.end()) {
        return false;
    }
    std::time_t const remembered = it->second;
    // Erased whatever the outcome, so that a registration serves one event only.
    downloadedPaths_.erase(it);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return true;
    }
    // One second of tolerance, as the two times are taken separately. With 1000 remembered, an
    // access time of 1001 still counts as the download, while 1002 means the file was used since.
    return std::abs(info.st_atime - remembered) <= 1;
}

// Gives the first folder below the root, or an empty string for a path outside it or with fewer
// than four parts. With the root "/m", "/m/h/a/b/c" gives "h" and "/m/h/a/b" gives nothing.
// onFileChanged drops events for which this is empty.
std::string CacheWatcher::GetPublicCVHost(fs::path const& path) const {
    boost::system::error_code error;
    fs::path const relative = fs::relative(path, wtRoot_, error);
    if (error || relative.empty() || *relative.begin() == "..") {
        return {};
    }
    if (std::distance(relative.begin(), relative.end()) < 4) {
        return {};
    }
    return relative.begin()->string();
}

// Covers events still waiting in the queue, not those already handed to the lanes. The cache
// cleaner asks this before it deletes a file.
bool CacheWatcher::IsQueued(fs::path const& path) const {
    return eventQueue_.contains(path.native());
}

void CacheWatcher::ConsumeFileSystemEvents() {
    while (!stop_) {
        auto event = eventQueue_.dequeue();
        if (event.path.empty()) {
            return;  // closed and empty
        }
        // Tested again because a stop can come while dequeue blocks. The event is then kept for
        // QueueLeftovers, which runs after this thread has been joined.
        if (stop_) {
            KeepLeftover(std::move(event));
            return;
        }
        lanes_.Submit(std::move(event));
    }
}

}  // namespace CorvaneSyncer
