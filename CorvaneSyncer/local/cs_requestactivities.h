#pragma once
// What the request handler does with the activity entries the user sees: the smallest part of
// the desktop shell's activity lists that the handler calls. ShellRequestActivities gives the
// shell's entries; where nobody watches (benchmarks), NoRequestActivities gives entries that do
// nothing.

#include "cs_activitytype.h"
#include "cs_httperrors.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace CorvaneSyncer {

// One entry, changed by the worker that serves the request.
class RequestActivity {
  public:
    virtual ~RequestActivity() = default;
    // The entry also belongs to the list of running user requests.
    virtual void setUserRequest() = 0;
    virtual void setPath(boost::filesystem::path const& path) = 0;
    virtual void setFinished(bool keep) = 0;
    virtual void setFailed(bool keep) = 0;
    // Installed as the engine's progress reporter for the request.
    virtual void progressFeedback(SyncProgress const& progress) = 0;
    // The server's demand for a newer agent (403 "UPGRADE_TO_LATEST_SYNCER") shown on the entry.
    virtual void ShowHttpExceptionToUser(HttpException const& error) = 0;
};

class RequestActivities {
  public:
    virtual ~RequestActivities() = default;
    // An entry for a file or folder; it enters the history with its first progress or finish.
    virtual std::shared_ptr<RequestActivity> createFileActivity(boost::filesystem::path const& path,
                                                                ActivityType type) = 0;
    // An entry for a typed resource, shown at once.
    virtual std::shared_ptr<RequestActivity> createResourceActivity(std::string const& type,
                                                                    std::string const& path) = 0;
};

class NoRequestActivities : public RequestActivities {
  public:
    std::shared_ptr<RequestActivity> createFileActivity(boost::filesystem::path const&,
                                                        ActivityType) override;
    std::shared_ptr<RequestActivity> createResourceActivity(std::string const&,
                                                            std::string const&) override;
};

}  // namespace CorvaneSyncer
