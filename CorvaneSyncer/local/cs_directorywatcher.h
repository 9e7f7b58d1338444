#pragma once
// Turns the file events of one folder tree into per-path change notifications: created, removed,
// modified, renamed. The events come in batches from the platform's file-event stream (per path
// the OR of its flags, collected over 0.25 s); each batch is translated from its flags, its order
// and what the disk holds when it is handled, and the owner's callback is called once per
// decision, on the watcher's own thread. The watcher knows nothing of servers and never
// coalesces; a dropped or overflowed stream is not rescanned.

#include "qz_fileevents.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace CorvaneSyncer {

enum class FileAction : std::int32_t {
    CREATED = 1,
    REMOVED = 2,
    MODIFIED = 3,
    RENAMED_OLD = 4,
    RENAMED_NEW = 5,
};

// "CREATED", "REMOVED", "MODIFIED", "RENAMED OLD", "RENAMED NEW"; nothing for other values.
std::ostream& operator<<(std::ostream& out, FileAction action);

class DirectoryWatcher {
  public:
    using FSEvent = qz_platform::FSEvent;
    using Callback = std::function<void(boost::filesystem::path const&, FileAction)>;

    // Starts nothing. Trailing separators of the path are dropped: entries directly in the tree's
    // root are told apart from deeper ones by comparing their folder with it.
    DirectoryWatcher(boost::filesystem::path const& watchedPath, Callback callback);
    ~DirectoryWatcher();
    DirectoryWatcher(DirectoryWatcher const&) = delete;
    DirectoryWatcher& operator=(DirectoryWatcher const&) = delete;

    // Watches the tree from now on. Does nothing while running. A tree that cannot be watched at
    // all is logged, and the watcher stays stopped. Throws std::logic_error when the thread of an
    // earlier start is still held.
    void start();
    // Returns within about half a second; a second call does nothing.
    void stop();

    // The translation of one batch into callbacks, on the calling thread.
    void handleActions(std::vector<FSEvent> const& batch);

  private:
    void watch();
    void handleAddModDel(std::uint32_t flags, boost::filesystem::path const& path);

    std::atomic<bool> running_{false};
    std::thread watcherThread_;
    boost::filesystem::path watchedPath_;
    Callback callback_;
    std::unique_ptr<qz_platform::FileEventStream> stream_;
};

}  // namespace CorvaneSyncer
