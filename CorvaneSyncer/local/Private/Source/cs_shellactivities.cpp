/*
 * Connects requests and pushed changes to the shell's activity entries. Each creating call makes a
 * SyncActivityItem and wraps it in an adapter that forwards progress, outcome and errors to it.
 * ShellRequestActivities hands the adapter out as a RequestActivity, ShellActivityFactory as a
 * FileActivity.
 */
#include "cs_shellactivities.h"

#include "cs_syncactivity.h"
#include "cs_utils.h"

namespace CorvaneSyncer {

namespace {

// One shell entry seen as a request's entry and as a pushed change's entry.
class ShellActivity : public RequestActivity, public FileActivity {
  public:
    explicit ShellActivity(std::shared_ptr<SyncActivityItem> item) : item_(std::move(item)) {}

    void setUserRequest() override { item_->setUserRequest(); }
    void setPath(boost::filesystem::path const& path) override { item_->setPath(path); }
    void setFinished(bool keep) override { item_->setFinished(keep); }
    void setFailed(bool keep) override { item_->setFailed(keep); }
    void progressFeedback(SyncProgress const& progress) override {
        item_->progressFeedback(progress);
    }
    void ShowHttpExceptionToUser(HttpException const& error) override {
        Utils::ShowHttpExceptionToUser(error, item_);
    }
    // FileActivity's name for the same report, so a pushed change and a request show a server's
    // refusal in the same way.
    void ShowHttpException(HttpException const& error) override { ShowHttpExceptionToUser(error); }

  private:
    // Shared ownership keeps the entry alive at least as long as the adapter.
    std::shared_ptr<SyncActivityItem> item_;
};

}  // namespace

ShellRequestActivities::ShellRequestActivities() {
    // The handler is registered through Utils and captures nothing, so it does not depend on this
    // object's lifetime.
    Utils::SetUpgradeNeededHandler(
        [](SyncActivityItem& item) { item.setUpgradeSyncerNeededMessage(); });
}

std::shared_ptr<RequestActivity> ShellRequestActivities::createFileActivity(
    boost::filesystem::path const& path, ActivityType type) {
    return std::make_shared<ShellActivity>(SyncActivityItem::createFileActivity(path, type));
}

std::shared_ptr<RequestActivity> ShellRequestActivities::createResourceActivity(
    std::string const& type, std::string const& path) {
    return std::make_shared<ShellActivity>(SyncActivityItem::createResourceActivity(type, path));
}

ActivityFactory ShellActivityFactory() {
    // Captures nothing, so the factory may be copied and kept for any length of time.
    return [](boost::filesystem::path const& path,
              ActivityType type) -> std::shared_ptr<FileActivity> {
        return std::make_shared<ShellActivity>(SyncActivityItem::createFileActivity(path, type));
    };
}

}  // namespace CorvaneSyncer
