/*
 * Supplies activities that ignore whatever is reported to them: both factory methods return a new
 * object whose methods are empty. Request code can therefore call its activity without testing for
 * null.
 */
#include "cs_requestactivities.h"

namespace CorvaneSyncer {
namespace {

class NoActivity : public RequestActivity {
  public:
    void setUserRequest() override {}
    void setPath(boost::filesystem::path const&) override {}
    void setFinished(bool) override {}
    void setFailed(bool) override {}
    void progressFeedback(SyncProgress const&) override {}
    void ShowHttpExceptionToUser(HttpException const&) override {}
};

}  // namespace

std::shared_ptr<RequestActivity> NoRequestActivities::createFileActivity(
    boost::filesystem::path const&, ActivityType) {
    return std::make_shared<NoActivity>();
}

std::shared_ptr<RequestActivity> NoRequestActivities::createResourceActivity(std::string const&,
                                                                             std::string const&) {
    return std::make_shared<NoActivity>();
}

}  // namespace CorvaneSyncer
