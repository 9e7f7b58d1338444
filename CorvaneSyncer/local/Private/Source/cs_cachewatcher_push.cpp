// The cache watcher's back half: what a due change means for the server, the offline queue and
// its retry thread, and the sign-in asked for when the server refuses the session.
#include "cs_cachewatcher.h"

#include "cs_database.h"
#include "cs_sessionmanager.h"
#include "cs_system.h"
#include "cs_userquestions.h"
#include "qz_writers.h"

#include "logging/Logging.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <string_view>

#include <sys/stat.h>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace CorvaneSyncer {
namespace {

// LOG_LINE takes no module argument, so the macro presumably picks up this name; keep it in scope
// wherever the file logs.
char const* const MODULE = "CacheWatcher";
// Resync drops a queued row older than this without trying it: 2592000 seconds are 30 days of
// 86400 seconds.
constexpr std::int64_t kMaxQueuedAgeSeconds = 2592000;
// How long a file held open by its writer waits at most before it is looked at again.
constexpr auto kWriterRecheck = 30s;
// What a question taken back by the stop, or a push begun while the workers stop, ends with.
constexpr std::string_view kCanceled = "Sync operation is canceled";

// Stands in when there is no display for a push, so the code that reports progress needs no null
// check.
class NoActivity : public FileActivity {
  public:
    void progressFeedback(SyncProgress const&) override {}
    void setFinished(bool) override {}
    void setFailed(bool) override {}
    void ShowHttpException(HttpException const&) override {}
};

// Answers that say the server or the road to it is busy or down for a while, not that the
// change itself was refused: the change is kept and retried like one made offline.
bool IsTransient(HttpException const& e) {
    // 408 (request timeout) and 429 (too many requests) are the two 4xx answers that count as
    // passing: a 503 keeps the change queued, while a 403 is reported as a failure.
    return (e.status >= 500 && e.status <= 599) || e.status == 408 || e.status == 429;
}
// Asio and Beast each have a timeout code of their own, and the two do not compare equal, so both
// are tested. A code not named here makes the callers treat the push as failed.
bool IsTransient(boost::system::system_error const& e) {
    auto const code = e.code();
    return code == boost::asio::error::connection_reset || code == boost::asio::error::timed_out ||
           code == boost::beast::error::timeout;
}

// Both halves of a rename show as a rename, although the old half is pushed as a plain delete.
ActivityType ActivityOf(FileAction action) {
    switch (action) {
        case FileAction::REMOVED:
            return ACTIVITY_REMOVE;
        case FileAction::RENAMED_OLD:
        case FileAction::RENAMED_NEW:
            return ACTIVITY_RENAME;
        default:
            return ACTIVITY_UPLOAD;
    }
}

// The old name of a rename counts as a removal because HandleFileRenamedEventOld deletes it on the
// server. A 404 is harmless for these two actions alone.
bool IsRemoval(FileAction action) {
    return action == FileAction::REMOVED || action == FileAction::RENAMED_OLD;
}

// Wall clock seconds since the epoch, the scale on which Resync compares the age of a queued row.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The session is read here, once per syncer. After a new sign-in a fresh syncer has to be made, as
// one built earlier still carries the refused session.
std::unique_ptr<Syncer> CacheWatcher::MakeSyncer(std::string const& host) {
    return std::make_unique<Syncer>(connectionPool_, threadPool_, synchronizer_, *this,
                                    cachePathHandler_, database_,
                                    sessionManager_.GetSessionID(host), host);
}

// The result is never null: without a factory, or when the factory returns nothing, the caller
// gets a NoActivity.
std::shared_ptr<FileActivity> CacheWatcher::CreateActivity(fs::path const& path,
                                                           ActivityType type) const {
    std::shared_ptr<FileActivity> item;
    if (activityFactory_) {
        item = activityFactory_(path, type);
    }
    return item ? item : std::make_shared<NoActivity>();
}

// Blocks the calling thread until the question is answered or the watcher stops. An empty result
// covers both a declined sign-in and a stop, so callers cannot tell the two apart from it.
std::optional<std::string> CacheWatcher::AskForSignIn(std::string const& host) {
    // Shared, so an answer that comes after the stop gave up on it still finds its promise.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    UserQuestions::Instance().doEmitAuthenticationRequest(host, promise.get());
    // The wait is cut into 100 ms slices because the stop flag does not wake the future.
    while (future.wait_for(100ms) != std::future_status::ready) {
        if (stop_) {
            std::lock_guard const lock(abandonedMutex_);
            // The question still holds the raw pointer to this promise. Moving the last shared
            // owner into abandoned_ keeps the promise alive after this method returns.
            abandoned_.push_back(std::move(promise));
            return std::nullopt;
        }
    }
    // Also rethrows an exception that was put into the promise in place of an answer; callers meet
    // it in their catch blocks.
    return future.get();
}

// Downloads and deletions made in the cache by the sync itself come back as file events, and
// pushing those would echo them to the server. Renames are not matched against these two records
// and pass through the ignore check alone.
bool CacheWatcher::SkipOwnOrIgnored(FileSystemEvent const& event) {
    auto const& p = event.path;
    auto const a = event.action;
    if ((a == FileAction::CREATED || a == FileAction::MODIFIED) && IsRecentlyDownloaded(p)) {
        LOG_LINE(20, "Skipping event for recently downloaded " << p.string());
        return true;
    }
    if (a == FileAction::REMOVED && IsDeletedPath(p)) {
        LOG_LINE(20, "Skipping event for recently deleted " << p.string());
        return true;
    }
    if (SkipIgnoreableFiles(p, a)) {
        LOG_LINE(20, "Skipping event since ignoreable file extension " << p.string());
        return true;
    }
    return false;
}

// A file changed and then removed or renamed away before its change was due has nothing left to
// upload: its removal is an event of its own, queued behind this one. Pushed as a change, the
// gone copy would read as a conflict with the server's recorded one and wait for the user.
bool CacheWatcher::GoneBeforeItsChange(FileSystemEvent const& event) const {
    // A RENAMED_NEW without an old path is pushed as a modification by HandleFileRenamedEventNew,
    // so it counts as a change here too. With an old path it is a true rename and goes on.
    bool const change = event.action == FileAction::CREATED ||
                        event.action == FileAction::MODIFIED ||
                        (event.action == FileAction::RENAMED_NEW && event.oldPath.empty());
    if (!change) {
        return false;
    }
    boost::system::error_code error;
    // The link itself is looked at, so a symlink whose target is missing still counts as present.
    // A status that cannot be read is not file_not_found either, and the event goes on to be
    // pushed.
    if (fs::symlink_status(event.path, error).type() != fs::file_not_found) {
        return false;
    }
    LOG_LINE(20, "Skipping " << event.action << " of a file gone since: " << event.path.string());
    return true;
}

// A file that another program holds open for writing is pushed once that program closes it: the
// close's own notification replaces the event requeued here, so the late recheck only matters
// for a writer that keeps the file open for long. Where no lease can tell, a file written within
// the delay counts as still being written.
bool CacheWatcher::StillBeingWritten(FileSystemEvent const& event, int delayMs) {
    if (event.action != FileAction::CREATED && event.action != FileAction::MODIFIED) {
        return false;
    }
    struct stat info {};
    // Waiting makes sense for regular files alone; a folder, or a path that cannot be examined,
    // goes straight on to the push.
    if (::stat(event.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    // The answer has three states: true for held, false for not held, empty when it cannot be
    // told. An empty optional is not equal to false, so that case goes on to the time check below.
    auto const held = qz_platform::HeldOpenForWriting(event.path.string());
    if (held == false) {
        return false;
    }
    auto const now = std::chrono::system_clock::now();
    std::chrono::milliseconds wait{delayMs};
    // This tests whether there is an answer, which can only be true by now. With a delay of 5000
    // ms the recheck comes after 30 s, with 60000 ms after 60 s.
    if (held) {
        wait = std::max(wait, std::chrono::milliseconds(kWriterRecheck));
    } else {
        auto const modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) +
                std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        // With a delay of 5000 ms, a file written 6 s ago is pushed now, while one written 2 s ago
        // is queued again for 5 s from now.
        if (modified <= now - wait) {
            return false;
        }
    }
    try {
        eventQueue_.enqueue(event,
                            std::chrono::time_point_cast<std::chrono::microseconds>(now) + wait);
    } catch (closed_queue const&) {
        KeepLeftover(event);  // the watcher stops: pushed at the next start
        return true;
    }
    LOG_LINE(20, "Requeuing " << event.action
                              << " file is still being written: " << event.path.string());
    return true;
}

// Stores paths without their action, as RetrySync later decides from the disk what to do. A rename
// therefore becomes two rows: the old path, if still missing then, is deleted on the server, and
// the new one is uploaded.
void CacheWatcher::Postpone(FileSystemEvent const& event, std::string const& why) {
    LOG_LINE(1, "WARNING: Postponing handling of file system event "
                    << event.action << " for " << event.path.string()
                    << " until we are back online - " << why);
    if (!event.oldPath.empty()) {
        database_.AddFileToSync(event.oldPath.string(), GetPublicCVHost(event.oldPath));
    }
    auto const host = GetPublicCVHost(event.path);
    database_.AddFileToSync(event.path.string(), host);
    UserQuestions::Instance().OnlineStatusChanged(host, false);
}

// Pushes one due event and settles its outcome: done, postponed, kept for the next start or
// reported as failed. The loop goes round again in one case, after a 401 answered with a new
// session; the other ways through it return.
void CacheWatcher::HandleFileSystemEvent(FileSystemEvent const& event) {
    auto const& p = event.path;
    auto const a = event.action;
    for (;;) {
        std::shared_ptr<FileActivity> item;
        // Captures item by reference, so it sees the entry made further down. It is still null if
        // the checks before CreateActivity throw.
        auto const failed = [&](std::string const& detail) {
            if (item) {
                item->setFailed(true);
            }
            LOG_LINE(1, "ERROR: Failed to handle file system event " << a << " for " << p.string()
                                                                     << detail);
        };
        try {
            // The order matters: StillBeingWritten puts the event back into the queue, which must
            // not happen to one that is ignored or whose file is gone.
            if (SkipOwnOrIgnored(event) || GoneBeforeItsChange(event) ||
                StillBeingWritten(event, GetPreferredDelay())) {
                return;
            }
            item = CreateActivity(p, ActivityOf(a));
            // Holds its own share of the entry, so the entry outlives this pass if the syncer
            // keeps the reporter longer.
            Reporter const reporter = [item](SyncProgress const& progress) {
                item->progressFeedback(progress);
            };
            switch (a) {
                case FileAction::CREATED:
                    HandleFileCreatedEvent(p, reporter);
                    break;
                case FileAction::MODIFIED:
                    HandleFileModifiedEvent(p, reporter);
                    break;
                case FileAction::REMOVED:
                    HandleFileRemovedEvent(p, reporter);
                    break;
                case FileAction::RENAMED_OLD:
                    HandleFileRenamedEventOld(p, reporter);
                    break;
                case FileAction::RENAMED_NEW:
                    HandleFileRenamedEventNew(event.oldPath, p, reporter);
                    break;
            }
            item->setFinished(false);
            return;
        } catch (HttpException const& e) {
            if (e.status == 401) {
                auto const host = GetPublicCVHost(p);
                // Without a host there is no one to sign in to, and a declined question gives no
                // session; both fall through to the failure report below.
                if (auto const session = host.empty() ? std::nullopt : AskForSignIn(host)) {
                    if (item) {
                        item->setFinished(false);
                    }
                    // Has to come before the next pass, where MakeSyncer reads the session for
                    // this host. That pass also creates its own entry, which is why the present
                    // one is finished first.
                    sessionManager_.AddSessionID(host, *session);
                    continue;
                }
            } else if (IsTransient(e)) {
                Postpone(event, "HTTP " + std::to_string(e.status) + " - " + e.what());
                return;
            } else if (e.status == 404 && IsRemoval(a)) {
                // Removed before it ever reached the server: nothing is left to do.
                LOG_LINE_AS("INFO ", 1, "Nothing to delete on the server for " << p.string());
                if (item) {
                    item->setFinished(false);
                }
                return;
            } else if (item) {
                item->ShowHttpException(e);
            }
            failed(" : HTTP " + std::to_string(e.status) + " - " + e.what());
        } catch (HttpsConnectException const& e) {
            Postpone(event, e.what());
        } catch (boost::system::system_error const& e) {
            if (IsTransient(e)) {
                Postpone(event, e.what());
            } else {
                failed(std::string(" : ") + e.what());
            }
        } catch (std::exception const& e) {
            // The cancellation is recognised by its text alone, so kCanceled must match the thrown
            // message character for character. Otherwise the change would be logged as failed and
            // not kept.
            if (std::string_view(e.what()) == kCanceled) {
                // The agent stops and took back the question this push waited for: the change
                // is the user's still, and is pushed at the next start.
                LOG_LINE(10, "Kept for the next start: " << p.string());
                KeepLeftover(event);
                return;
            }
            failed(std::string(" : ") + e.what());
        }
        return;
    }
}

void CacheWatcher::HandleFileModifiedEvent(fs::path const& path, Reporter const& reporter) {
    auto const host = GetPublicCVHost(path);
    // A path without a host has no server to go to. The return is quiet, and the caller marks the
    // entry finished as after a push.
    if (host.empty()) {
        return;
    }
    auto const syncer = MakeSyncer(host);
    syncer->SetProgressReporter(reporter);
    syncer->SetCacheModification(true);
    syncer->SetTrigger("MODIFIED");
    syncer->sync(path);
}

void CacheWatcher::HandleFileCreatedEvent(fs::path const& path, Reporter const& reporter) {
    HandleFileModifiedEvent(path, reporter);
}

void CacheWatcher::HandleFileRemovedEvent(fs::path const& path, Reporter const& reporter) {
    auto const host = GetPublicCVHost(path);
    if (host.empty()) {
        return;
    }
    auto const syncer = MakeSyncer(host);
    syncer->SetProgressReporter(reporter);
    syncer->SetTrigger("REMOVED");
    syncer->Delete(path);
}

void CacheWatcher::HandleFileRenamedEventOld(fs::path const& path, Reporter const& reporter) {
    HandleFileRemovedEvent(path, reporter);
}

void CacheWatcher::HandleFileRenamedEventNew(fs::path const& oldPath, fs::path const& newPath,
                                             Reporter const& reporter) {
    // With no old name known there is nothing to rename on the server, so the file is pushed as
    // changed.
    if (oldPath.empty()) {
        HandleFileModifiedEvent(newPath, reporter);
        return;
    }
    auto const host = GetPublicCVHost(newPath);
    if (host.empty()) {
        return;
    }
    auto const syncer = MakeSyncer(host);
    syncer->SetProgressReporter(reporter);
    syncer->SetTrigger("RENAMED");
    syncer->Rename(oldPath, newPath);
}

// Body of the retry thread. It waits one period, runs Resync, and waits again if rows are left;
// once the queue is empty it sleeps until it is notified.
void CacheWatcher::RetrySyncing() {
    try {
        // Rows left from an earlier run mean their hosts were not reached then, so these are shown
        // as offline before the first try.
        for (auto const& host : database_.GetHostsToSync()) {
            UserQuestions::Instance().OnlineStatusChanged(host, false);
        }
    } catch (std::exception const& e) {
        LOG_LINE(1, "ERROR: Failed to report hosts offline : " << e.what());
    }
    auto wait = retryPeriod_;
    bool sleepUntilQueued = false;
    while (!stop_) {
        std::unique_lock lock(retryMutex_);
        // Looked at again under the lock, so a stop set since the loop test is seen before the
        // wait begins.
        if (stop_) {
            break;
        }
        if (sleepUntilQueued) {
            retryCondition_.wait(lock);
            sleepUntilQueued = false;
            wait = retryPeriod_;
            continue;
        }
        // A notification starts the full period anew instead of triggering a try. With a period of
        // 60 s, a wake-up after 50 s moves the next try to 110 s.
        if (retryCondition_.wait_for(lock, wait) == std::cv_status::no_timeout) {
            wait = retryPeriod_;
            continue;
        }
        if (stop_) {
            break;
        }
        bool done = false;
        try {
            done = Resync();
        } catch (std::exception const& e) {
            LOG_LINE(1, "ERROR: Failed to resync : " << e.what());
        } catch (...) {
            LOG_LINE(1, "ERROR: Failed to resync");
        }
        // An exception leaves done false, so a failed run is repeated after the next period and
        // does not lead to the open-ended sleep.
        sleepUntilQueued = done;
        wait = retryPeriod_;
    }
}

// Returns true when no host stopped early, which lets RetrySyncing sleep. Each host is worked
// through from its first row until the queue is empty or a row has to be kept.
bool CacheWatcher::Resync() {
    bool result = true;
    for (auto const& host : database_.GetHostsToSync()) {
        bool online = false;
        while (auto const row = database_.GetFirstFileToSync(host)) {
            // With a clock of 1700000000, rows stamped before 1697408000 are dropped. The row must
            // be removed before the loop continues, or the same first row would be fetched again.
            if (row->mod < nowSeconds() - kMaxQueuedAgeSeconds) {
                database_.RemoveFileToSync(row->path);
                continue;
            }
            // True means the row is settled, whether pushed or given up, so it is removed only
            // after that answer.
            if (RetrySync(row->path)) {
                if (!online) {
                    online = true;
                    LOG_LINE(1, "Good news: " << host << " is back online!");
                }
                database_.RemoveFileToSync(row->path);
                UserQuestions::Instance().OnlineStatusChanged(row->host, true);
                continue;
            }
            // Reported again only if this pass had announced the host as online; otherwise its
            // earlier offline state still stands.
            if (online) {
                UserQuestions::Instance().OnlineStatusChanged(row->host, false);
                LOG_LINE(1, "Bad news: " << host << " is back offline!");
            }
            result = false;
            // Ends the work for this host alone, as its remaining rows would likely meet the same
            // obstacle. The other hosts still get their turn.
            break;
        }
    }
    return result;
}

// Pushes one queued path. True tells Resync to remove the row, after success as well as after a
// lasting refusal; false keeps it for a later try.
bool CacheWatcher::RetrySync(fs::path const& path) {
    // Declared outside the try block because the handlers below need both the host and the entry.
    std::string host;
    std::shared_ptr<FileActivity> item;
    auto const finish = [&](bool keep) {
        if (item) {
            item->setFinished(keep);
        }
    };
    auto const keepQueued = [&](char const* what) {
        LOG_LINE(10, "ERROR: Failed to resync " << path.string() << " : " << what);
        finish(false);
        return false;
    };
    // Returns true so the row goes away: kept at the head of the queue, a change that cannot
    // succeed would block the rows behind it.
    auto const dropped = [&](char const* what) {
        LOG_LINE(1, "ERROR: Failed to resync " << path.string() << " : " << what);
        finish(true);
        return true;
    };
    try {
        host = GetPublicCVHost(path);
        if (host.empty()) {
            return true;
        }
        auto const syncer = MakeSyncer(host);
        syncer->SetCacheModification(true);
        syncer->SetTrigger("OFFLINE");
        item = CreateActivity(path, ACTIVITY_SYNC);
        syncer->SetProgressReporter(
            [item](SyncProgress const& progress) { item->progressFeedback(progress); });
        boost::system::error_code error;
        // The queue does not record what happened, so the present state decides: a missing path is
        // deleted on the server, anything else is synced. A path removed offline and created again
        // is thus simply synced.
        if (fs::symlink_status(path, error).type() == fs::file_not_found) {
            syncer->Delete(path);
        } else {
            syncer->sync(path);
        }
        finish(true);
        return true;
    } catch (HttpException const& e) {
        if (e.status == 401) {
            if (auto const session = AskForSignIn(host)) {
                sessionManager_.AddSessionID(host, *session);
                finish(false);  // the fresh attempt shows its own entry
                // Starts over with a new syncer, which picks up the session just stored.
                return RetrySync(path);
            }
            LOG_LINE(1, "User canceled sign in for " << host);
            finish(false);
            // The row stays queued, so the question can come up again at a later retry.
            return false;
        }
        if (IsTransient(e)) {
            return keepQueued(e.what());
        }
        if (item) {
            item->ShowHttpException(e);
        }
        // The server refused the change itself and repeating it would not help, so the refusal is
        // shown and the row is given up.
        finish(true);
        return true;
    } catch (HttpsConnectException const& e) {
        return keepQueued(e.what());
    } catch (boost::system::system_error const& e) {
        return IsTransient(e) ? keepQueued(e.what()) : dropped(e.what());
    } catch (std::exception const& e) {
        return dropped(e.what());
    }
}

}  // namespace CorvaneSyncer
