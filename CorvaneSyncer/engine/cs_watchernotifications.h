#pragma once
// What the engine tells the cache watcher about its own work in the mirror, so that the watcher
// does not push the engine's downloads and removals back to the server. The cache watcher
// implements it; the engine only needs these three calls, which keeps the engine free of the
// watcher's threads and queue.

#include <boost/filesystem/path.hpp>

namespace CorvaneSyncer {

class WatcherNotifications {
  public:
    virtual ~WatcherNotifications() = default;
    // A file the engine is about to write into the mirror.
    virtual void AddDownloadedPath(boost::filesystem::path const& path) = 0;
    // A mirror entry the engine is about to remove.
    virtual void AddDeletedPath(boost::filesystem::path const& path) = 0;
    // Withdraws an AddDeletedPath whose removal did not happen.
    virtual void RemoveDeletedPath(boost::filesystem::path const& path) = 0;
};

}  // namespace CorvaneSyncer
