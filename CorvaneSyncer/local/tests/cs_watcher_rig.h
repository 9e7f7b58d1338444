// A mirror of its own with its cache map, open state database and the cache watcher over them,
// as the cache cleaner's test and benchmark build it. Test support only.
#pragma once

#include "cs_cachepathhandler.h"
#include "cs_cachewatcher.h"
#include "cs_connectionpool.h"
#include "cs_database.h"
#include "cs_sessionmanager.h"
#include "cs_synchronizer.h"
#include "cs_threadpool.h"

#include <boost/filesystem.hpp>

#include <memory>
#include <string>

namespace CorvaneSyncer::testing {

class WatcherRig {
  public:
    // rootModel: a boost::filesystem::unique_path model below the temp folder, so that programs
    // running at once never share a mirror.
    explicit WatcherRig(std::string const& rootModel)
        : root_(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path(rootModel)) {
        boost::filesystem::create_directories(root_ / "WT");
        cache_ = std::make_unique<CachePathHandler>(root_, false);
        database_ = std::make_unique<Database>(root_ / "state.db");
        database_->Open();
        watcher_ = std::make_unique<CacheWatcher>(*cache_, sessions_, connections_, threads_,
                                                  *database_, synchronizer_);
    }
    ~WatcherRig() {
        watcher_.reset();
        database_.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(root_, ignored);
    }
    WatcherRig(WatcherRig const&) = delete;
    WatcherRig& operator=(WatcherRig const&) = delete;

    boost::filesystem::path Wt() const { return root_ / "WT"; }

    boost::filesystem::path root_;
    SessionManager sessions_;
    ConnectionPool connections_;
    ThreadPool threads_{1, 1};
    TextSynchronizer synchronizer_;
    std::unique_ptr<CachePathHandler> cache_;
    std::unique_ptr<Database> database_;
    std::unique_ptr<CacheWatcher> watcher_;
};

}  // namespace CorvaneSyncer::testing
