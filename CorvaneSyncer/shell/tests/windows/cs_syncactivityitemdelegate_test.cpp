// The activity row painter: the status and age texts as tables, and rows painted at a given
// width whose texts and pixels stay inside the row.
#include "cs_syncactivityitemdelegate.h"
#include "cs_windows_test_support.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QStyleOptionViewItem>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace CorvaneSyncer {
namespace {

namespace fs = boost::filesystem;

// Shares between the painted-row tests one application for the suite, a scratch folder for each
// test and the items a test leaves running. Items show up in the process-wide theSyncActivities
// list without an explicit insert, which is how Painted finds their row, so the list has to be
// emptied between tests.
class RowPainterTest : public ::testing::Test {
  protected:
    // Fonts and painting of text need a live application object, so it is made before the first
    // test of the suite and deleted after the last.
    static void SetUpTestSuite() {
        app_ = testing::StartApplication("cs_syncactivityitemdelegate_test");
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override {
        theSyncActivities().clearContents();
        // clearContents keeps items that still run, so a count above 0 here means an earlier test
        // did not end all of its items.
        ASSERT_EQ(theSyncActivities().rowCount(), 0) << "a test left a running item behind";
        folder_ = fs::temp_directory_path() / fs::unique_path("cs-rowpainter-%%%%%%%%");
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // Running items are ended before the list is cleared, because clearContents would keep
        // them and the next SetUp would stop at its row count.
        for (auto const& item : running_)
            item->setFinished(false);
        theSyncActivities().clearContents();
        fs::remove_all(folder_);
    }

    // Keeps a second owner of the item in running_, so that TearDown can end it whatever the test
    // does with the returned pointer.
    std::shared_ptr<SyncActivityItem> Running(fs::path const& path, ActivityType type,
                                              std::uint64_t percent, std::string const& info) {
        running_.push_back(testing::RunningItem(path, type, percent, info));
        return running_.back();
    }
    // The item is not put in running_: once failed or finished it no longer runs, and
    // clearContents alone is enough to remove it.
    static std::shared_ptr<SyncActivityItem> Finished(fs::path const& path, ActivityType type,
                                                      bool failed) {
        auto item = SyncActivityItem::createFileActivity(path, type);
        if (failed)
            item->setFailed(true);
        else
            item->setFinished(true);
        return item;
    }
    // Compares addresses rather than paths, so two items for the same path stay distinct. The
    // result is -1 for an item that has left the list, so Painted has to be given one that is
    // still in it.
    static int RowOf(SyncActivityItem const* item) {
        for (int row = 0; row < theSyncActivities().rowCount(); ++row)
            if (theSyncActivities().getItemAt(row).get() == item)
                return row;
        return -1;
    }
    // The row of `item` painted `width` wide into a larger picture, 40 pixels down and right.
    static QImage Painted(SyncActivityItemDelegate const& painter, SyncActivityItem const* item,
                          int width, QRect* row) {
        // The margin is 40 pixels on each side, which makes the height 40 + 65 + 40 = 145. On the
        // white fill a stray stroke shows as a pixel of another colour.
        QImage image(width + 80, 145, QImage::Format_RGB32);
        image.fill(Qt::white);
        QStyleOptionViewItem option;
        option.rect = QRect(40, 40, width, 65);
        QPainter on(&image);
        painter.paint(&on, option, theSyncActivities().index(RowOf(item)));
        *row = option.rect;
        return image;
    }

    static QApplication* app_;
    fs::path folder_;
    std::vector<std::shared_ptr<SyncActivityItem>> running_;
};
QApplication* RowPainterTest::app_ = nullptr;

// Needs no fixture, since the key follows from the five arguments alone. The message flag changes
// nothing for a downloading file, while the same flag turns a running resource into a suspended
// one. The type value 9 stands for one the function does not know, and it gets the general SYNCED
// wording.
TEST(RowStatus, KeyForEachKindTypeAndOutcome) {
    struct Case {
        ItemKind kind;
        ActivityType type;
        bool running;
        bool failed;
        bool message;
        char const* key;
    };
    Case const cases[] = {
        {ITEM_FILE, ACTIVITY_UPLOAD, true, false, false, "traywindow.list.action.UPLOADING"},
        {ITEM_FILE, ACTIVITY_UPLOAD, false, false, false, "traywindow.list.action.UPLOADED"},
        {ITEM_FILE, ACTIVITY_UPLOAD, false, true, false, "traywindow.list.action.UPLOADFAILED"},
        {ITEM_FILE, ACTIVITY_DOWNLOAD, true, false, true, "traywindow.list.action.DOWNLOADING"},
        {ITEM_FOLDER, ACTIVITY_DOWNLOAD, false, false, false, "traywindow.list.action.DOWNLOADED"},
        {ITEM_FILE, ACTIVITY_DOWNLOAD, false, true, false, "traywindow.list.action.DOWNLOADFAILED"},
        {ITEM_FILE, ACTIVITY_REMOVE, true, false, false, "traywindow.list.action.REMOVING"},
        {ITEM_FILE, ACTIVITY_REMOVE, false, false, false, "traywindow.list.action.REMOVED"},
        {ITEM_FILE, ACTIVITY_REMOVE, false, true, false, "traywindow.list.action.REMOVEFAILED"},
        {ITEM_FILE, ACTIVITY_RENAME, true, false, false, "traywindow.list.action.RENAMING"},
        {ITEM_FILE, ACTIVITY_RENAME, false, false, false, "traywindow.list.action.RENAMED"},
        {ITEM_FILE, ACTIVITY_RENAME, false, true, false, "traywindow.list.action.RENAMEFAILED"},
        {ITEM_FOLDER, ACTIVITY_SYNC, true, false, false, "traywindow.list.action.SYNCING"},
        {ITEM_FILE, static_cast<ActivityType>(9), false, false, false,
         "traywindow.list.action.SYNCED"},
        {ITEM_FOLDER, ACTIVITY_SYNC, false, true, false, "traywindow.list.action.SYNCFAILED"},
        // A resource says syncing whatever its transfer's kind, and suspended while a
        // calibration flag holds it.
        {ITEM_RESOURCE, ACTIVITY_DOWNLOAD, true, false, false, "traywindow.list.action.SYNCING"},
        {ITEM_RESOURCE, ACTIVITY_UPLOAD, true, false, true, "traywindow.list.action.SYNCSUSPENDED"},
        {ITEM_RESOURCE, ACTIVITY_DOWNLOAD, false, false, true, "traywindow.list.action.SYNCED"},
        {ITEM_RESOURCE, ACTIVITY_DOWNLOAD, false, true, false, "traywindow.list.action.SYNCFAILED"},
    };
    for (auto const& c : cases)
        EXPECT_STREQ(ActivityStatusKey(c.kind, c.type, c.running, c.failed, c.message), c.key)
            << "kind " << c.kind << " type " << c.type << " running " << c.running;
}

// Ages are cut down to whole units: 119 seconds is 1 minute, and 86399 seconds is 23 hours rather
// than 24. A negative age, as after a clock was set back, reads as 1 second. Five days, 432000
// seconds, is the last age counted in days; one second more gives the finish date instead.
TEST_F(RowPainterTest, AgeThresholds) {
    // Singular and plural have separate keys with separate wording, so each expected text proves
    // which key was chosen as well as which number went into it.
    testing::Catalogue catalogue({{"traywindow.list.duration.days", "%1 days"},
                                  {"traywindow.list.duration.1day", "1 day"},
                                  {"traywindow.list.duration.hours", "%1 hours"},
                                  {"traywindow.list.duration.1hour", "1 hour"},
                                  {"traywindow.list.duration.minutes", "%1 minutes"},
                                  {"traywindow.list.duration.1minute", "1 minute"},
                                  {"traywindow.list.duration.seconds", "%1 seconds"},
                                  {"traywindow.list.duration.1second", "1 second"}});
    // Translators are installed on the application object, which is why this table runs under the
    // fixture.
    QCoreApplication::installTranslator(&catalogue);
    struct Case {
        std::int64_t seconds;
        char const* text;
    };
    QDate const finished(2026, 3, 11);
    for (auto const& c : {Case{-5, "1 second"}, Case{1, "1 second"}, Case{2, "2 seconds"},
                          Case{59, "59 seconds"}, Case{60, "1 minute"}, Case{119, "1 minute"},
                          Case{120, "2 minutes"}, Case{3599, "59 minutes"}, Case{3600, "1 hour"},
                          Case{3601, "1 hours"}, Case{7200, "2 hours"}, Case{86399, "23 hours"},
                          Case{86400, "1 day"}, Case{172799, "1 day"}, Case{172800, "2 days"},
                          Case{432000, "5 days"}, Case{432001, "2026-Mar-11"}})
        EXPECT_EQ(ActivityAgeText(c.seconds, finished), QString::fromUtf8(c.text)) << c.seconds;
    // 600000 seconds is a little under seven days and so past the limit for counting. The day is
    // padded to two digits.
    EXPECT_EQ(ActivityAgeText(600000, QDate(2025, 1, 2)), "2025-Jan-02");
    // The catalogue has to be gone before the last check, which expects the bare key.
    QCoreApplication::removeTranslator(&catalogue);
    // Without a catalogue the key shows, and a number it has no place for is left out.
    EXPECT_EQ(ActivityAgeText(59, finished), "traywindow.list.duration.seconds");
}

TEST_F(RowPainterTest, FinishedRowShowsOutcomeAndAgeFromTheClock) {
    auto const item = Finished(folder_ / "report.pdf", ACTIVITY_UPLOAD, false);
    // The painter's clock is derived from the item's own finish time, so the age is exactly 3600
    // seconds however long the test takes to run.
    QDateTime const finish = item->getFinishTime().value();
    SyncActivityItemDelegate const painter(nullptr, 360, [&] { return finish.addSecs(3600); });
    auto const texts = painter.rowTexts(*item, QRect(0, 0, 600, 65), QFont());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "report.pdf");
    EXPECT_EQ(texts[0].baseline, QPoint(71, 26));
    EXPECT_EQ(texts[1].text, "traywindow.list.action.UPLOADED - traywindow.list.duration.1hour");
    EXPECT_EQ(texts[1].baseline, QPoint(71, 45));
    // The width is the constructor's 360 less 12. A default option and an invalid index are
    // enough, so the hint depends on neither the row nor the view.
    EXPECT_EQ(painter.sizeHint(QStyleOptionViewItem(), QModelIndex()), QSize(348, 65));
}

// Only the last part of the transfer's path is shown, after three spaces: "/m/Fonts/Sans.ttf"
// gives "Sans.ttf". For a plain file the transfer's name would repeat the first line of the row.
TEST_F(RowPainterTest, RunningFolderNamesTheFileInTransferAndAPlainFileDoesNot) {
    fs::create_directories(folder_ / "Fonts");
    auto const folder = Running(folder_ / "Fonts", ACTIVITY_SYNC, 40, "/m/Fonts/Sans.ttf");
    auto const file = Running(folder_ / "a.txt", ACTIVITY_DOWNLOAD, 40, "/m/a.txt");
    SyncActivityItemDelegate const painter(nullptr, 600);
    QRect const row(0, 0, 600, 65);
    auto const folderTexts = painter.rowTexts(*folder, row, QFont());
    EXPECT_EQ(folderTexts[1].text, "traywindow.list.action.SYNCING   Sans.ttf");
    // A running row has its status baseline at 41, 4 pixels higher than the 45 of a finished row,
    // which leaves room for the progress bar below it.
    EXPECT_EQ(folderTexts[1].baseline, QPoint(71, 41));
    EXPECT_EQ(painter.rowTexts(*file, row, QFont())[1].text, "traywindow.list.action.DOWNLOADING");
}

// Every text starts right of the icon column and ends inside the row, at widths from the tray's
// to a narrow window, and the painted pixels do not leave the row either.
TEST_F(RowPainterTest, TextsAndPixelsStayInsideTheRow) {
    fs::create_directories(folder_ / "Shared");
    QString const longName =
        "a quarterly report with a name much longer than any row of the window could hold.pdf";
    // Long and short names, a long transfer name after the status, and a bar at 0 percent are
    // combined with failed, finished and running rows, since each of these lays out its texts
    // differently.
    std::vector<std::shared_ptr<SyncActivityItem>> const items{
        Finished(folder_ / longName.toStdString(), ACTIVITY_UPLOAD, true),
        Finished(folder_ / "short.txt", ACTIVITY_DOWNLOAD, false),
        Running(folder_ / "Shared", ACTIVITY_SYNC, 70,
                "/m/Shared/" + std::string(120, 'x') + ".bin"),
        Running(folder_ / longName.toStdString(), ACTIVITY_DOWNLOAD, 0, "/m/x")};
    SyncActivityItemDelegate const painter(nullptr, 360);
    for (int const width : {600, 360, 200}) {
        for (auto const& item : items) {
            QRect row;
            QImage const image = Painted(painter, item.get(), width, &row);
            QImage blank(image.size(), image.format());
            blank.fill(Qt::white);
            // The blank picture only supplies a painter with the same starting font as the one in
            // Painted, so the texts are measured with matching metrics.
            for (auto const& text : painter.rowTexts(*item, row, QPainter(&blank).font())) {
                // boundingRect is relative to the start of the baseline, with the glyph tops at
                // negative y. Moving it by the baseline puts it in picture coordinates.
                QRect const box =
                    QFontMetrics(text.font).boundingRect(text.text).translated(text.baseline);
                // At width 360 the row covers x from 40 to 399, so a text box has to lie between
                // 102 and 379.
                EXPECT_GE(box.left(), row.left() + 62)
                    << text.text.toStdString() << " at " << width;
                EXPECT_LE(box.right(), row.right() - 20)
                    << text.text.toStdString() << " at " << width;
                EXPECT_GE(box.top(), row.top()) << text.text.toStdString();
                EXPECT_LE(box.bottom(), row.bottom()) << text.text.toStdString();
            }
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (!row.contains(x, y) && image.pixel(x, y) != qRgb(255, 255, 255)) {
                        ADD_FAILURE()
                            << "painted outside the row at " << x << "," << y << " width " << width;
                        // One stray pixel is enough to fail; going on could report thousands of
                        // them.
                        return;
                    }
        }
    }
    QRect const row(0, 0, 360, 65);
    QString const name = painter.rowTexts(*items[0], row, QFont())[0].text;
    EXPECT_TRUE(name.endsWith("...")) << name.toStdString();
    // Without its three dots the shown name has to be an unchanged beginning of the long one, so
    // the cut is at the end and not in the middle.
    EXPECT_TRUE(longName.startsWith(name.chopped(3)));
}

TEST_F(RowPainterTest, FailedRowIsRedAndRunningRowHasItsBar) {
    auto const failed = Finished(folder_ / "broken.txt", ACTIVITY_UPLOAD, true);
    auto const done = Finished(folder_ / "fine.txt", ACTIVITY_UPLOAD, false);
    auto const running = Running(folder_ / "big.iso", ACTIVITY_DOWNLOAD, 50, "/m/big.iso");
    SyncActivityItemDelegate const painter(nullptr, 360);
    // Counts clearly red pixels. Black, white and grey have equal channels and can never pass both
    // the red and the green limit, so ordinary dark text adds nothing.
    auto const reddish = [](QImage const& image, QRect const& area) {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                QColor const c = image.pixelColor(x, y);
                count += c.red() > 150 && c.green() < 100 && c.blue() < 100;
            }
        return count;
    };
    QRect row;
    // The row starts at 40, 40, so this band covers y from 70 to 89 and holds the finished row's
    // status baseline at 40 + 45 = 85.
    QRect const statusLine(40 + 71, 40 + 30, 260, 20);
    EXPECT_GT(reddish(Painted(painter, failed.get(), 400, &row), statusLine), 10);
    EXPECT_EQ(reddish(Painted(painter, done.get(), 400, &row), statusLine), 0);
    // The bar's band under the status line is painted only for a running item.
    QRect const bar(40 + 71, 40 + 51, 400 - 96, 4);
    // Counts pixels of any colour but white, so the check does not depend on how the bar is
    // coloured. The band has 304 by 4 = 1216 pixels, of which a half-filled bar must touch more
    // than 100.
    auto const changed = [](QImage const& image, QRect const& area) {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                count += image.pixel(x, y) != qRgb(255, 255, 255);
        return count;
    };
    EXPECT_GT(changed(Painted(painter, running.get(), 400, &row), bar), 100);
    EXPECT_EQ(changed(Painted(painter, done.get(), 400, &row), bar), 0);
}

}  // namespace
}  // namespace CorvaneSyncer
