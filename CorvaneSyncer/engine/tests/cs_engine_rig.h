// The agent's own side of a sync, as the engine's tests and benchmarks build it: a mirror root of
// its own with its cache map and state database, the connection and worker pools, the
// synchronizer and the Syncer over them. Test support only.
#pragma once

#include "cs_cachepathhandler.h"
#include "cs_database.h"
#include "cs_syncer.h"
#include "cs_threadpool.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace CorvaneSyncer::testing {

class EngineRig {
  public:
    // rootModel: a boost::filesystem::unique_path model below the temp folder, so that test
    // programs running at once never share a mirror.
    EngineRig(std::string const& rootModel, std::uint32_t maxThreads)
        : root_(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path(rootModel)),
          threads_(1, maxThreads) {
        boost::filesystem::create_directories(root_);
        cache_ = std::make_unique<CachePathHandler>(root_, false);
        database_ = std::make_unique<Database>(root_ / "state.db");
    }
    ~EngineRig() {
        syncer_.reset();
        connections_.reset();
        database_.reset();  // closed before its file goes
        boost::filesystem::remove_all(root_);
    }
    EngineRig(EngineRig const&) = delete;
    EngineRig& operator=(EngineRig const&) = delete;

    std::unique_ptr<Syncer> NewSyncer(std::string const& session, std::string const& host) {
        return std::make_unique<Syncer>(*connections_, threads_, synchronizer_, *database_, *cache_,
                                        session, host);
    }
    std::unique_ptr<Syncer> NewSyncer(WatcherNotifications& watcher, std::string const& session,
                                      std::string const& host) {
        return std::make_unique<Syncer>(*connections_, threads_, synchronizer_, watcher, *cache_,
                                        *database_, session, host);
    }

    boost::filesystem::path root_;
    std::unique_ptr<CachePathHandler> cache_;
    std::unique_ptr<Database> database_;
    std::unique_ptr<ConnectionPool> connections_ = std::make_unique<ConnectionPool>();
    ThreadPool threads_;
    TextSynchronizer synchronizer_;
    std::unique_ptr<Syncer> syncer_;
};

}  // namespace CorvaneSyncer::testing
