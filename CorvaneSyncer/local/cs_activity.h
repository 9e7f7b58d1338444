#pragma once
// What the cache watcher shows of its work in the activity lists. The desktop shell owns the
// lists and their entries; the program gives the watcher a factory whose entries forward to
// them (ShellActivityFactory), tests give their own. Without a factory nothing is shown.

#include "cs_activitytype.h"
#include "cs_httperrors.h"

#include <boost/filesystem/path.hpp>

#include <functional>
#include <memory>

namespace CorvaneSyncer {

// One entry of the activity list, for one pushed change.
class FileActivity {
  public:
    virtual ~FileActivity() = default;
    virtual void progressFeedback(SyncProgress const& progress) = 0;
    // keep false: an entry that never received progress leaves the list.
    virtual void setFinished(bool keep) = 0;
    virtual void setFailed(bool keep) = 0;
    // Shows what the user should know of a server's refusal (the demand for a newer agent).
    virtual void ShowHttpException(HttpException const& error) = 0;
};

using ActivityFactory =
    std::function<std::shared_ptr<FileActivity>(boost::filesystem::path const&, ActivityType)>;

}  // namespace CorvaneSyncer
