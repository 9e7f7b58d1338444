/*
 * Turns batches of raw file system events for one folder tree into callbacks about created,
 * changed, removed and renamed paths. start() opens the event stream and runs watch() on its own
 * thread, which polls until stop() clears running_, joins the thread and drops the stream. Batches
 * go to handleActions, which pairs the two halves of a rename and leaves plain events to
 * handleAddModDel. Since flags tell what may have happened rather than what is there now, many
 * decisions also ask the disk.
 */
#include "cs_directorywatcher.h"

#include "ExtraBoostFilesystem/FileNames.h"
#include "logging/Logging.h"

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <cstring>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace CorvaneSyncer {

namespace {

const char* const MODULE = "DirectoryWatcher";

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Dropped, wrapped, history done, root changed, mount, unmount: the event says nothing about an
// entry. Must-scan (0x01) alone is handled like any event.
constexpr std::uint32_t kIgnoredFlags = 0xFE;
constexpr std::uint32_t kModificationFlags =
    qz_platform::kItemInodeMetaMod | qz_platform::kItemModified | qz_platform::kItemFinderInfoMod;
constexpr std::uint32_t kStructureFlags =
    qz_platform::kItemCreated | qz_platform::kItemRemoved | qz_platform::kItemRenamed;

// A status that cannot be read (permission, loop, ...) counts as existing, so a doubtful path is
// never told as removed.
bool Exists(fs::path const& path) {
    boost::system::error_code error;
    fs::file_status const status = fs::status(path, error);
    return status.type() != fs::file_not_found;
}

void DoCallback(DirectoryWatcher::Callback const& callback, fs::path const& path,
                FileAction action) {
    LOG_LINE(20, action << " : " << ExtraBoostFilesystem::ToUTF8String(path));
    callback(path, action);
}

// handleActions compares parent_path() results, which carry no trailing slash, with the watched
// path. Left as "/data/cache/", it would not equal "/data/cache", and the root would be reported
// as a changed folder. The size test keeps "/" itself intact.
fs::path WithoutTrailingSeparators(fs::path const& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, FileAction action) {
    switch (action) {
        case FileAction::CREATED:
            return out << "CREATED";
        case FileAction::REMOVED:
            return out << "REMOVED";
        case FileAction::MODIFIED:
            return out << "MODIFIED";
        case FileAction::RENAMED_OLD:
            return out << "RENAMED OLD";
        case FileAction::RENAMED_NEW:
            return out << "RENAMED NEW";
    }
    return out;
}

DirectoryWatcher::DirectoryWatcher(fs::path const& watchedPath, Callback callback)
    : watchedPath_(WithoutTrailingSeparators(watchedPath)), callback_(std::move(callback)) {}

DirectoryWatcher::~DirectoryWatcher() {
    if (watcherThread_.joinable() && running_) {
        stop();
    }
}

void DirectoryWatcher::start() {
    if (running_) {
        return;
    }
    // Assigning to a std::thread that is still joinable would end the process, so this is refused
    // with an exception.
    if (watcherThread_.joinable()) {
        throw std::logic_error("DirectoryWatcher::start while the earlier watcher thread is held");
    }
    qz_platform::FileEventStream::Options options;
    options.latency = 250ms;
    options.onWatchFailure = [](std::string const& folder, int error) {
        LOG_LINE(1, "Cannot watch " << folder << ": " << std::strerror(error));
    };
    try {
        stream_ = std::make_unique<qz_platform::FileEventStream>(
            watchedPath_.string(),
            [this](std::vector<FSEvent> const& batch) { handleActions(batch); },
            std::move(options));
    } catch (std::system_error const& e) {
        LOG_LINE(1, "Cannot watch " << ExtraBoostFilesystem::ToUTF8String(watchedPath_) << ": "
                                    << e.what());
        // running_ is still false here, so stop() has nothing to do and a later start() can try
        // again.
        return;
    }
    // Set before the thread starts, as watch() would otherwise find it false and return at once.
    running_ = true;
    watcherThread_ = std::thread(&DirectoryWatcher::watch, this);
}

void DirectoryWatcher::stop() {
    // The exchange lets a single caller through to the join. The stream is released after it,
    // because watch() uses the stream until its loop ends. A call from the watcher thread itself
    // would try to join its own thread.
    if (!running_.exchange(false)) {
        return;
    }
    stream_->Interrupt();
    watcherThread_.join();
    stream_.reset();
}

void DirectoryWatcher::watch() {
    while (running_) {
        try {
            stream_->RunFor(500ms);
        } catch (std::exception const& e) {
            // The thread's outermost frame: a failing callback or poll costs one batch, not the
            // watcher.
            LOG_LINE(1, "Event batch failed: " << e.what());
        }
    }
}

void DirectoryWatcher::handleActions(std::vector<FSEvent> const& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        FSEvent const& event = batch[i];
        if ((event.flags & kIgnoredFlags) != 0) {
            continue;
        }
        fs::path const a = event.path;
        if (a.filename() == ".DS_Store") {
            continue;
        }
        fs::path const parentA = a.parent_path();
        if ((event.flags & qz_platform::kItemRenamed) == 0) {
            handleAddModDel(event.flags, a);
        } else if (i + 1 < batch.size() && (batch[i + 1].flags & qz_platform::kItemRenamed) != 0 &&
                   batch[i + 1].id == event.id + 1) {
            // Two renamed events with consecutive ids, such as 41 and 42, are taken as one rename.
            // Advancing i here consumes the second half, so it is not handled again as a lone
            // event.
            FSEvent const& next = batch[++i];
            fs::path const b = next.path;
            fs::path const parentB = b.parent_path();
            if (next.path == event.path) {
                handleAddModDel(next.flags, a);
            } else if (parentA != parentB) {
                // A move between folders is told as a removal and a creation, not as a rename
                // pair.
                DoCallback(callback_, a, FileAction::REMOVED);
                DoCallback(callback_, b, FileAction::CREATED);
                if ((next.flags & kModificationFlags) != 0) {
                    DoCallback(callback_, b, FileAction::MODIFIED);
                }
            } else if (!Exists(a)) {
                // The order of the two events does not prove which name is the old one. If a is
                // gone it was the old name; if it still exists, the branch below swaps the roles.
                DoCallback(callback_, a, FileAction::RENAMED_OLD);
                DoCallback(callback_, b, FileAction::RENAMED_NEW);
            } else {
                DoCallback(callback_, b, FileAction::RENAMED_OLD);
                DoCallback(callback_, a, FileAction::RENAMED_NEW);
            }
            if ((next.flags & kStructureFlags) != 0 && parentB != watchedPath_) {
                DoCallback(callback_, b, FileAction::MODIFIED);
            }
            // Renamed, then removed within the batch: the pair alone would leave the new name
            // on the server.
            if (parentA == parentB && !Exists(a) && !Exists(b)) {
                DoCallback(callback_, b, FileAction::REMOVED);
            }
        } else if (!Exists(a)) {
            // Half a rename without its partner, as when an entry moves into or out of the watched
            // tree. Whether the path exists now tells which it was.
            DoCallback(callback_, a, FileAction::REMOVED);
        } else {
            DoCallback(callback_, a, FileAction::CREATED);
            if ((event.flags & kModificationFlags) != 0) {
                DoCallback(callback_, a, FileAction::MODIFIED);
            }
        }
        // Adding, removing or renaming an entry changes its folder's listing, so the folder is
        // reported as modified, except for the watched root.
        if ((event.flags & kStructureFlags) != 0 && parentA != watchedPath_) {
            DoCallback(callback_, parentA, FileAction::MODIFIED);
        }
    }
}

void DirectoryWatcher::handleAddModDel(std::uint32_t flags, fs::path const& path) {
    // One event can carry several flags. For a file created, modified and removed in quick
    // succession and now gone, the creation is left out, and MODIFIED is followed by REMOVED. If
    // it exists again, the removal is left out instead.
    if ((flags & qz_platform::kItemCreated) != 0 && Exists(path)) {
        DoCallback(callback_, path, FileAction::CREATED);
    }
    if ((flags & kModificationFlags) != 0) {
        DoCallback(callback_, path, FileAction::MODIFIED);
    }
    if ((flags & qz_platform::kItemRemoved) != 0 && !Exists(path)) {
        DoCallback(callback_, path, FileAction::REMOVED);
    }
}

}  // namespace CorvaneSyncer
