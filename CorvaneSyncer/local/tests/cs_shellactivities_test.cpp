// The local interface's and the cache watcher's entries are the shell's activity items: a
// request shows in both lists until it finishes, a pushed change in the history, and a server's
// demand for a newer agent reaches the entry's message.
#include "cs_shellactivities.h"

#include "cs_syncactivity.h"

#include <gtest/gtest.h>

namespace CorvaneSyncer {
namespace {

int Rows(SyncActivityTableModel const& list) {
    return list.rowCount();
}

TEST(ShellActivities, ARequestShowsInBothListsUntilItFinishes) {
    ShellRequestActivities activities;
    int const history = Rows(theSyncActivities());
    auto const entry = activities.createFileActivity("/m/WT/h/a.txt", ACTIVITY_DOWNLOAD);
    entry->setUserRequest();
    EXPECT_EQ(Rows(theRequestActivities()), 1);
    SyncProgress progress;
    progress.path = "/m/WT/h/a.txt";
    progress.bytesDone = 1;
    progress.bytesTotal = 2;
    progress.kind = 2;
    entry->progressFeedback(progress);
    EXPECT_EQ(Rows(theSyncActivities()), history + 1);
    entry->setFinished(false);
    EXPECT_EQ(Rows(theRequestActivities()), 0);
    ASSERT_EQ(Rows(theSyncActivities()), history + 1);
    EXPECT_TRUE(theSyncActivities().getItemAt(0)->isFinished());
}

TEST(ShellActivities, TheDemandForANewerAgentMarksTheEntry) {
    ShellRequestActivities activities;
    auto const entry = activities.createResourceActivity("fonts", "");
    entry->ShowHttpExceptionToUser(HttpException(403, "UPGRADE_TO_LATEST_SYNCER"));
    auto const item = theSyncActivities().getItemAt(0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getMessage(), "traywindow.tooltip.UpgradeToLatestSyncer");
    entry->setFinished(true);
}

TEST(ShellActivities, APushedChangeEntersTheHistoryWithItsProgress) {
    auto const factory = ShellActivityFactory();
    int const history = Rows(theSyncActivities());
    auto const entry = factory("/m/WT/h/b.txt", ACTIVITY_UPLOAD);
    EXPECT_EQ(Rows(theSyncActivities()), history) << "not shown before it makes progress";
    SyncProgress progress;
    progress.bytesDone = 4;
    progress.bytesTotal = 4;
    progress.kind = 1;
    entry->progressFeedback(progress);
    entry->setFinished(true);
    ASSERT_EQ(Rows(theSyncActivities()), history + 1);
    EXPECT_EQ(theSyncActivities().getItemAt(0)->getType(), ACTIVITY_UPLOAD);
    EXPECT_EQ(theSyncActivities().getItemAt(0)->getProgress(), 100);
}

}  // namespace
}  // namespace CorvaneSyncer
