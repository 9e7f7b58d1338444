// The preferences dialog (the limits it shows and hands to the running agent, its ranges at
// their edges, the mirror's current size) and the progress dialog (shown only for a request
// that outlasts the delay, sized to its rows, reopened where it was left).
#include "cs_progressdialog.h"
#include "cs_settingsdialog.h"
#include "cs_system.h"
#include "cs_windows_test_support.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace CorvaneSyncer {
namespace {

namespace fs = boost::filesystem;

// Sets up what the dialogs read from the process: a configuration file in a scratch folder, and
// the two activity lists. Both the settings and the lists are global, so each test starts from a
// reset System and leaves no items behind. Requests made through Request are kept so that TearDown
// can end them.
class WindowDialogTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { app_ = testing::StartApplication("cs_windowdialogs_test"); }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override {
        System::ResetForTesting();
        folder_ = fs::temp_directory_path() / fs::unique_path("cs-windowdialogs-%%%%%%%%");
        fs::create_directories(folder_);
        System::Configure(folder_ / "CorvaneSyncer.cfg");
    }
    void TearDown() override {
        // Ended before the lists are cleared, since a running item would survive the clearing and
        // appear in the next test. The folder goes last, after System has let go of its
        // configuration.
        for (auto const& item : requests_)
            item->setFinished(false);
        theRequestActivities().clearContents();
        theSyncActivities().clearContents();
        System::ResetForTesting();
        fs::remove_all(folder_);
    }

    // A transfer a desktop program waits for, running.
    std::shared_ptr<SyncActivityItem> Request(char const* name) {
        auto item = SyncActivityItem::createFileActivity(folder_ / name, ACTIVITY_DOWNLOAD);
        // The item is marked as a user request before its progress starts it running.
        item->setUserRequest();
        item->setProgress(10, false);
        requests_.push_back(item);
        return item;
    }

    static QApplication* app_;
    fs::path folder_;
    std::vector<std::shared_ptr<SyncActivityItem>> requests_;
};
QApplication* WindowDialogTest::app_ = nullptr;

// The unit is chosen after rounding to two decimals: 1018 MB is 0.994 GB, rounds to 0.99 and stays
// in MB. Trailing zeros are dropped, and 1294536704 bytes, 1.2056 GB, becomes 1.21.
TEST(CurrentSize, MegabytesBelowOneGigabyte) {
    struct Case {
        std::uint64_t bytes;
        char const* text;
    };
    for (auto const& c : {Case{0, "<small>Currently used: 0 MB"},
                          Case{512ull << 20, "<small>Currently used: 512 MB"},
                          Case{524288, "<small>Currently used: 0.5 MB"},
                          Case{1018ull << 20, "<small>Currently used: 1018 MB"},
                          // 1023 MB is 0.999 GB, which two decimals round to 1.
                          Case{1023ull << 20, "<small>Currently used: 1 GB"},
                          Case{1536ull << 20, "<small>Currently used: 1.5 GB"},
                          Case{1294536704, "<small>Currently used: 1.21 GB"}})
        EXPECT_EQ(CurrentSizeText(c.bytes), c.text) << c.bytes;
}

TEST_F(WindowDialogTest, ShowsTheStoredLimitsAndTheMirrorsSize) {
    System::SetProperty("cleanCacheOlderThanDays", "30");
    // Stored in MB but shown in GB: 10240 / 1024 = 10.
    System::SetProperty("maxCacheSizeMB", "10240");
    testing::RecordingCacheControl control;
    control.size = 512ull << 20;
    SettingsDialog dialog(nullptr, control);
    auto* const days = dialog.findChild<QSpinBox*>("days");
    auto* const size = dialog.findChild<QDoubleSpinBox*>("size");
    auto* const current = dialog.findChild<QLabel*>("current");
    // Until the first showing the label holds only its placeholder, so building the dialog does
    // not yet put a size in it.
    EXPECT_EQ(current->text(), "Current Size");
    dialog.show();
    EXPECT_EQ(days->value(), 30);
    EXPECT_DOUBLE_EQ(size->value(), 10.0);
    EXPECT_EQ(current->text(), "<small>Currently used: 512 MB");
    EXPECT_EQ(current->textFormat(), Qt::RichText);
    dialog.hide();
    // Read afresh at every showing.
    control.size = 1536ull << 20;
    System::SetProperty("cleanCacheOlderThanDays", "1");
    dialog.show();
    EXPECT_EQ(current->text(), "<small>Currently used: 1.5 GB");
    EXPECT_EQ(days->value(), 1);
    // The value 1 is shown by a text of its own, without a number.
    EXPECT_EQ(days->text(), "settings.caption.1day");
}

// Days run from 1 to 730 in steps of 1, the size from 5 to 5120 GB in steps of 5. Key presses test
// the stepping, and setValue tests that a value from outside is pulled to the nearest edge: 731
// becomes 730, and 1 GB becomes 5.
TEST_F(WindowDialogTest, RangesHoldAtTheirEdges) {
    testing::RecordingCacheControl control;
    SettingsDialog dialog(nullptr, control);
    dialog.show();
    auto* const days = dialog.findChild<QSpinBox*>("days");
    auto* const size = dialog.findChild<QDoubleSpinBox*>("size");
    days->setValue(2);
    QTest::keyClick(days, Qt::Key_Down);
    EXPECT_EQ(days->value(), 1);
    QTest::keyClick(days, Qt::Key_Down);
    EXPECT_EQ(days->value(), 1);
    days->setValue(731);
    EXPECT_EQ(days->value(), 730);
    // The key follows the number directly because it is the untranslated suffix.
    EXPECT_EQ(days->text(), "730settings.caption.days");

    size->setValue(5);
    QTest::keyClick(size, Qt::Key_Down);
    EXPECT_DOUBLE_EQ(size->value(), 5);
    QTest::keyClick(size, Qt::Key_Up);
    EXPECT_DOUBLE_EQ(size->value(), 10);
    size->setValue(1);
    EXPECT_DOUBLE_EQ(size->value(), 5);
    size->setValue(5120);
    QTest::keyClick(size, Qt::Key_Up);
    EXPECT_DOUBLE_EQ(size->value(), 5120);
    EXPECT_EQ(size->decimals(), 2);
}

TEST_F(WindowDialogTest, ApplyHandsBothLimitsToTheAgentAndCancelDoesNot) {
    testing::RecordingCacheControl control;
    SettingsDialog dialog(nullptr, control);
    dialog.show();
    dialog.findChild<QSpinBox*>("days")->setValue(14);
    dialog.findChild<QDoubleSpinBox*>("size")->setValue(25);
    for (auto* button : dialog.findChildren<QPushButton*>())
        if (button->text() == "settings.button.CANCEL")
            button->click();
    EXPECT_FALSE(dialog.isVisible());
    // -1 is what the recording control holds while nothing was set. This has to be checked before
    // the Apply part, which uses the same control.
    EXPECT_EQ(control.setDays, -1);

    dialog.show();
    // Entered again, because showing the dialog reloads the stored limits and drops what was
    // cancelled.
    dialog.findChild<QSpinBox*>("days")->setValue(14);
    dialog.findChild<QDoubleSpinBox*>("size")->setValue(25);
    for (auto* button : dialog.findChildren<QPushButton*>())
        if (button->text() == "settings.button.APPLY")
            button->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(control.setDays, 14);
    EXPECT_DOUBLE_EQ(control.setSizeGB, 25);
}

TEST_F(WindowDialogTest, ProgressShowsAfterTheDelaySizedToAtMostThreeRows) {
    // A delay of one minute cannot run out during the test, so the moment of showing is under the
    // test's control through showAfterDelay.
    ProgressDialog dialog(nullptr, 60000);
    auto first = Request("one.bin");
    testing::RunFor(2000, [&] { return dialog.isWaitingToShow(); });
    EXPECT_TRUE(dialog.isWaitingToShow());
    EXPECT_FALSE(dialog.isVisible());
    dialog.showAfterDelay();  // what the timer's timeout does
    ASSERT_TRUE(dialog.isVisible());
    // One row of 65 pixels plus 2.
    EXPECT_EQ(dialog.size(), QSize(600, 67));

    Request("two.bin");
    Request("three.bin");
    Request("four.bin");
    // Four requests are running, but the height stops at three rows: 3 * 65 + 2 = 197.
    testing::RunFor(2000, [&] { return dialog.height() == 197; });
    EXPECT_EQ(dialog.size(), QSize(600, 3 * 65 + 2));

    dialog.move(120, 130);
    // Read back from the dialog instead of assuming 120, 130, so the later comparison uses the
    // position it really reports.
    QPoint const left = dialog.pos();
    for (auto const& item : requests_)
        item->setFinished(true);
    testing::RunFor(2000, [&] { return !dialog.isVisible(); });
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(theRequestActivities().rowCount(), 0);

    // The next request comes up where the user left the dialog.
    dialog.move(0, 0);
    // The dialog was moved to 0, 0 while hidden, so it can only return to the old place if that
    // was remembered when it closed.
    Request("five.bin");
    testing::RunFor(2000, [&] { return dialog.isWaitingToShow(); });
    dialog.showAfterDelay();
    EXPECT_EQ(dialog.pos(), left);
}

// Uses a short delay that really runs out, unlike the test above, so the timer itself is exercised
// both with and without a request left.
TEST_F(WindowDialogTest, ProgressNeverShowsARequestThatEndsWithinTheDelay) {
    ProgressDialog dialog(nullptr, 400);
    auto quick = Request("quick.bin");
    testing::RunFor(2000, [&] { return dialog.isWaitingToShow(); });
    ASSERT_TRUE(dialog.isWaitingToShow());
    quick->setFinished(true);
    // The timer still runs out, and finds nothing to show.
    testing::RunFor(3000, [&] { return !dialog.isWaitingToShow(); });
    // Gives a show that comes late some time to happen before the dialog is checked.
    testing::RunFor(50);
    EXPECT_FALSE(dialog.isVisible());

    auto slow = Request("slow.bin");
    testing::RunFor(5000, [&] { return dialog.isVisible(); });
    EXPECT_TRUE(dialog.isVisible()) << "the timer did not bring the dialog up";
    // The slow request is still running here, so it is the up-to-date state alone that closes the
    // dialog.
    dialog.slotStateUpdated(SyncActivityTableModel::UP_TO_DATE, QString());
    EXPECT_FALSE(dialog.isVisible());
}

// Calls the timeout's work with no request ever made, the plainest case of an empty list.
TEST_F(WindowDialogTest, ProgressTimerWithNothingLeftShowsNothing) {
    ProgressDialog dialog(nullptr, 60000);
    dialog.showAfterDelay();
    EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
}  // namespace CorvaneSyncer
