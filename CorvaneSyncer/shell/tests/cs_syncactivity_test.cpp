// Activity items and the two process-wide lists: when an item enters and leaves each list, the
// trimming of the history, the overall state, the texts shown, and many workers feeding items
// while the GUI thread's views read the lists.
#include "cs_syncactivity.h"

#include "qz_tarray.h"
#include "qz_tdict.h"
#include "qz_tstring.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Debian's Qt is not built with ThreadSanitizer: its hand-overs between threads (the queued
// calls and their events) synchronise where the sanitizer cannot see, and so does glibc's lock
// around its time-zone cache. What stays checked is this library's own data.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so.6\ncalled_from_lib:libQt6Core.so.6\nrace:tzset_internal\n";
}

namespace CorvaneSyncer {
namespace {

namespace fs = boost::filesystem;

// All tests share one application and the two process-wide lists, so whatever a test leaves there
// is seen by the next one. Tests whose items would otherwise stay running therefore end them with
// setFinished() before they return.
class ActivityTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // QCoreApplication takes argc by reference and keeps argv, so these must outlive this
        // function; hence the statics.
        static int argc = 1;
        static char name[] = "cs_syncactivity_test";
        static char* argv[] = {name, nullptr};
        // A Qt warning (a model change off the GUI thread, a bad connection) fails the test.
        qputenv("QT_FATAL_WARNINGS", "1");
        app_ = new QCoreApplication(argc, argv);
        qRegisterMetaType<SyncState>("CorvaneSyncer::SyncActivityTableModel::SyncState");
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override {
        theSyncActivities().clearContents();
        theRequestActivities().clearContents();
        // Clearing may leave an item that is still running, which would spoil the row counts of
        // the test. The ASSERT stops the test before its body starts.
        ASSERT_EQ(theSyncActivities().rowCount(), 0) << "a test left a running item behind";
        ASSERT_EQ(theRequestActivities().rowCount(), 0);
    }

    static bool Listed(SyncActivityTableModel const& list, SyncActivityItem const* item) {
        for (int row = 0; row < list.rowCount(); ++row)
            if (list.getItemAt(row).get() == item)
                return true;
        return false;
    }
    // The record's path is fixed and differs from the items' own, so a test can tell the two
    // apart: getInfo() gives x.txt for an item made with /m/r.txt. Kinds 1, 2 and 3 turn the item
    // into an upload, a download or a removal.
    static SyncProgress Progress(std::uint64_t done, std::uint64_t total, int kind) {
        SyncProgress progress;
        progress.path = "/m/x.txt";
        progress.bytesDone = done;
        progress.bytesTotal = total;
        progress.kind = kind;
        return progress;
    }

    static QCoreApplication* app_;
};
QCoreApplication* ActivityTest::app_ = nullptr;

TEST_F(ActivityTest, AnItemWithoutProgressLeavesBothListsUnlessKept) {
    // This item never gets any progress. Ending it with false therefore drops it altogether, and
    // it does not even count as finished.
    auto const dropped = SyncActivityItem::createFileActivity("/m/a.txt", ACTIVITY_DOWNLOAD);
    dropped->setUserRequest();
    EXPECT_TRUE(Listed(theRequestActivities(), dropped.get()));
    dropped->setFinished(false);
    EXPECT_FALSE(Listed(theRequestActivities(), dropped.get()));
    EXPECT_FALSE(Listed(theSyncActivities(), dropped.get()));
    EXPECT_FALSE(dropped->isFinished());

    auto const kept = SyncActivityItem::createFileActivity("/m/b.txt", ACTIVITY_DOWNLOAD);
    // With true, the same ending keeps an item without progress: it is listed as complete, at 100
    // percent and with a finish time.
    kept->setFinished(true);
    EXPECT_TRUE(Listed(theSyncActivities(), kept.get()));
    EXPECT_EQ(kept->getProgress(), 100);
    ASSERT_TRUE(kept->getFinishTime().has_value());
    kept->setFinished(true);  // the second finish changes nothing
    EXPECT_EQ(theSyncActivities().rowCount(), 1);
}

TEST_F(ActivityTest, AFailedItemStaysFinishedWithOneFailure) {
    QSignalSpy states(&theSyncActivities(), &SyncActivityTableModel::syncStateChanged);
    auto const item = SyncActivityItem::createFileActivity("/m/up.txt", ACTIVITY_UPLOAD);
    // A failure is also an ending: without progress or a setFinished() call, the item is listed
    // and counts as finished. The repeated call must not start or end anything again, hence
    // exactly two state signals.
    item->setFailed(true);
    item->setFailed(true);
    EXPECT_TRUE(item->hasFailed());
    EXPECT_TRUE(item->isFinished());
    EXPECT_TRUE(Listed(theSyncActivities(), item.get()));
    ASSERT_EQ(states.count(), 2) << "one run, one finish";
    EXPECT_EQ(states[0][0].value<SyncState>(), SyncActivityTableModel::SYNCING);
    EXPECT_EQ(states[1][0].value<SyncState>(), SyncActivityTableModel::UP_TO_DATE);
}

TEST_F(ActivityTest, AUserRequestLeavesTheRequestListWhenItFinishes) {
    auto const item = SyncActivityItem::createFileActivity("/m/r.txt", ACTIVITY_DOWNLOAD);
    item->setUserRequest();
    item->progressFeedback(Progress(5, 10, 2));
    EXPECT_EQ(item->getProgress(), 50);
    EXPECT_EQ(item->getInfo(), "x.txt");
    EXPECT_TRUE(Listed(theRequestActivities(), item.get()));
    EXPECT_TRUE(Listed(theSyncActivities(), item.get()));
    // Unlike the item dropped in the first test, this one has had progress, so ending it with
    // false still leaves it in the history.
    item->setFinished(false);
    EXPECT_FALSE(Listed(theRequestActivities(), item.get()));
    EXPECT_TRUE(Listed(theSyncActivities(), item.get()));
}

TEST_F(ActivityTest, ProgressRecordsSetTypeAndPercent) {
    // A percentage of -1 stands for no progress yet, so 0 of 10 gives -1 and not 0, while 0 of 0
    // gives 100. Kinds 0 and 7 leave the type as it was created.
    struct Case {
        std::uint64_t done, total;
        int kind;
        int percent;
        ActivityType type;
    } const cases[] = {
        {0, 0, 0, 100, ACTIVITY_SYNC},      // nothing to transfer is done
        {0, 10, 1, -1, ACTIVITY_UPLOAD},    // a start sets the type, no progress yet
        {3, 9, 2, 33, ACTIVITY_DOWNLOAD},   // the whole part of the percentage
        {12, 10, 3, 100, ACTIVITY_REMOVE},  // more than announced counts as complete
        {0, 10, 7, -1, ACTIVITY_SYNC},      // another kind without bytes changes nothing
    };
    for (auto const& c : cases) {
        auto const item = SyncActivityItem::createFileActivity("/m/p.txt", ACTIVITY_SYNC);
        item->progressFeedback(Progress(c.done, c.total, c.kind));
        EXPECT_EQ(item->getProgress(), c.percent) << c.done << "/" << c.total << " kind " << c.kind;
        EXPECT_EQ(item->getType(), c.type) << c.done << "/" << c.total << " kind " << c.kind;
        item->setFinished(true);
    }
}

TEST_F(ActivityTest, ResourceItemsNameTheirType) {
    // The text is a "resource." key for fonts and cms, and the bare type for swatches, followed by
    // the path in parentheses. A path of "." or an empty one adds nothing. For these items
    // getPath() gives the same string as getText(), not the bare path.
    struct Case {
        char const* type;
        char const* path;
        char const* text;
        char const* shownPath;
    } const cases[] = {
        {"fonts", ".", "resource.fonts", "resource.fonts"},
        {"fonts", "Corporate", "resource.fonts (Corporate)", "resource.fonts (Corporate)"},
        {"cms", "", "resource.cms", "resource.cms"},
        {"swatches", "", "swatches", "swatches"},
    };
    for (auto const& c : cases) {
        auto const item = SyncActivityItem::createResourceActivity(c.type, c.path);
        EXPECT_EQ(item->getText(), c.text);
        EXPECT_EQ(item->getPath(), c.shownPath);
        EXPECT_EQ(item->getKind(), ITEM_RESOURCE);
        EXPECT_TRUE(Listed(theSyncActivities(), item.get())) << "a resource item shows at once";
        item->setFinished(true);
    }
}

TEST_F(ActivityTest, AFlagHolderBecomesTheResourceItemsMessage) {
    QZ_TDict holder;
    holder.Add("Name", QZ_TAny(QZ_TString("bob")));
    holder.Add("Email", QZ_TAny(QZ_TString("bob@example.com")));
    holder.Add("HostName", QZ_TAny(QZ_TString("desk-2")));
    holder.Add("ApplicationName", QZ_TAny(QZ_TString("Editor")));
    holder.Add("CreationTimestamp", QZ_TAny(QZ_TString("0")));
    holder.Add("LastActiveTimestamp", QZ_TAny(QZ_TString("0")));
    holder.Add("FlagType", QZ_TAny(std::int32_t{2}));
    QZ_TDict answer;
    answer.Add("ExistingWriteFlag", QZ_TAny(holder));

    auto const item = SyncActivityItem::createResourceActivity("cms", "");
    SyncProgress waiting;
    // The record only points at the dictionary, which must stay alive through the
    // progressFeedback() call.
    waiting.details = &answer;
    item->progressFeedback(waiting);
    // Without a catalogue the key itself stands, so its arguments are not substituted.
    EXPECT_EQ(item->getMessage(), "traywindow.tooltip.CMSWRITELOCK");
    EXPECT_EQ(item->getProgress(), -1) << "a waiting record transfers nothing";

    // Here the key is present but holds a string instead of a dictionary. The item must then clear
    // its message, not go on showing the earlier holder.
    QZ_TDict unreadable;
    unreadable.Add("ExistingWriteFlag", QZ_TAny(QZ_TString("not a holder")));
    waiting.details = &unreadable;
    item->progressFeedback(waiting);
    EXPECT_EQ(item->getMessage(), "");
    item->setFinished(true);
}

TEST_F(ActivityTest, TheHistoryIsTrimmedPast5000FinishedRows) {
    std::vector<std::shared_ptr<SyncActivityItem>> items;
    for (int i = 0; i < 5000; ++i) {
        items.push_back(
            SyncActivityItem::createFileActivity("/m/f" + std::to_string(i), ACTIVITY_SYNC));
        items.back()->setFinished(true);
    }
    EXPECT_EQ(theSyncActivities().rowCount(), 5000) << "5000 is the last size left alone";
    items.push_back(SyncActivityItem::createFileActivity("/m/last", ACTIVITY_SYNC));
    items.back()->setFinished(true);
    // The 5001st finished row sets off the trimming, which goes down to 4000 and not just back to
    // 5000. Row 0 holds the newest item, index 5000 of the vector, so row 3999 holds index 5000 -
    // 3999 = 1001, and indexes 0 to 1000 are gone.
    ASSERT_EQ(theSyncActivities().rowCount(), 4000);
    EXPECT_EQ(theSyncActivities().getItemAt(0), items.back());
    EXPECT_EQ(theSyncActivities().getItemAt(3999), items[1001]) << "the 4000 newest stay";

    // These items are never finished and would stay behind in the shared list, so they go into a
    // separate model with the same limits.
    SyncActivityTableModel running(5000, 4000);
    for (int i = 0; i < 5001; ++i)
        running.addItem(SyncActivityItem::createFileActivity("/m/r", ACTIVITY_SYNC));
    EXPECT_EQ(running.rowCount(), 5001) << "running items are never trimmed";
}

TEST_F(ActivityTest, AHiddenFileIsNeverShown) {
    fs::path const folder = fs::temp_directory_path() / fs::unique_path();
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // item is made.
    fs::ofstream(folder / ".hidden") << "x";
    auto const item = SyncActivityItem::createFileActivity(folder / ".hidden", ACTIVITY_UPLOAD);
    EXPECT_EQ(item->getKind(), ITEM_HIDDEN_FILE);
    item->setProgress(10, false);
    EXPECT_FALSE(Listed(theSyncActivities(), item.get()));
    auto const folderItem = SyncActivityItem::createFileActivity(folder, ACTIVITY_SYNC);
    EXPECT_EQ(folderItem->getKind(), ITEM_FOLDER);
    fs::remove_all(folder);
}

// Seven workers make a thousand changes each while the GUI thread runs its event loop with a view
// checker attached: every change reaches the lists on the GUI thread, in order, and the lists
// stay consistent.
TEST_F(ActivityTest, SevenWorkersFeedingItemsKeepTheListsConsistent) {
    // The testers check each change a model announces, and Fatal aborts the program at the first
    // inconsistency. Both are attached before the workers start, so that no change escapes them.
    QAbstractItemModelTester history(&theSyncActivities(),
                                     QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester requests(&theRequestActivities(),
                                      QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy states(&theSyncActivities(), &SyncActivityTableModel::syncStateChanged);
    // Workers count themselves off here because joining them at once would block the GUI thread,
    // whose event loop must run for their changes to reach the lists.
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 7; ++w)
        workers.emplace_back([w, &done] {
            // 125 items of eight changes each: creation, request, four progress records, the end.
            for (int i = 0; i < 125; ++i) {
                auto const item = SyncActivityItem::createFileActivity(
                    "/m/w" + std::to_string(w) + "_" + std::to_string(i), ACTIVITY_DOWNLOAD);
                // i = 0, 3, up to 123 makes 42 requests a worker, 294 in all.
                if (i % 3 == 0)
                    item->setUserRequest();
                // Progress goes 25, 50, 75, 100 percent. Having had it, the items ended with
                // setFinished(false) below stay in the history.
                for (std::uint64_t b = 1; b <= 4; ++b)
                    item->progressFeedback(Progress(b, 4, 2));
                if (i % 10 == 9)
                    item->setFailed(true);
                else
                    item->setFinished(false);
            }
            ++done;
        });
    while (done < 7)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    for (auto& worker : workers)
        worker.join();
    // A worker's last changes may have been posted after the loop's final pass. Once all are
    // joined they can post nothing more, so these calls deliver the remainder before the lists are
    // checked.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();

    // 875 rows are well below the 5000 at which trimming would start, so every item must still be
    // there.
    EXPECT_EQ(theSyncActivities().rowCount(), 7 * 125);
    EXPECT_EQ(theRequestActivities().rowCount(), 0) << "every request finished";
    for (int row = 0; row < theSyncActivities().rowCount(); ++row)
        EXPECT_TRUE(theSyncActivities().getItemAt(row)->isFinished());
    ASSERT_FALSE(states.isEmpty());
    // How often the state changes on the way depends on how the workers interleave, so only the
    // last signal is checked.
    EXPECT_EQ(states.last()[0].value<SyncState>(), SyncActivityTableModel::UP_TO_DATE);
}

}  // namespace
}  // namespace CorvaneSyncer
