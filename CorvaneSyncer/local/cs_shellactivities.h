#pragma once
// The desktop shell's activity entries behind the two views the local interface and the cache
// watcher have of them. Each entry is a SyncActivityItem of the shell's history and request lists.

#include "cs_activity.h"
#include "cs_requestactivities.h"

namespace CorvaneSyncer {

class ShellRequestActivities : public RequestActivities {
  public:
    // Installs, once per process, what marks an entry when a server demands a newer agent.
    ShellRequestActivities();
    std::shared_ptr<RequestActivity> createFileActivity(boost::filesystem::path const& path,
                                                        ActivityType type) override;
    std::shared_ptr<RequestActivity> createResourceActivity(std::string const& type,
                                                            std::string const& path) override;
};

// For CacheWatcher::SetActivityFactory.
ActivityFactory ShellActivityFactory();

}  // namespace CorvaneSyncer
