// The tray window: what each state shows, the click that unrolls and rolls it up, the dialogs
// made once, the three actions in both menus, and the quit question answered as a user would.
// No tray host is needed: the icon's picture and tooltip are read from the icon object.
#include "cs_aboutdialog.h"
#include "cs_progressdialog.h"
#include "cs_qtcomponents.h"
#include "cs_settingsdialog.h"
#include "cs_traywindow.h"
#include "cs_windows_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace CorvaneSyncer {
namespace {

// Gives each test a fresh tray window with a recording cache control, on top of one application
// for the suite. The window is a member and so is built before SetUp runs, which is why the
// application has to exist from SetUpTestSuite on. There is no TearDown that ends items, so a test
// that leaves one running has to finish it itself.
class TrayWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { app_ = testing::StartApplication("cs_traywindow_test"); }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void SetUp() override { theSyncActivities().clearContents(); }

    QSystemTrayIcon* Tray() const { return window_.findChild<QSystemTrayIcon*>(); }
    QLabel* Notice() const { return window_.findChild<QLabel*>("notice"); }
    // Taken at 22 by 22 to match the resource pictures it is compared with.
    QImage TrayImage() const { return Tray()->icon().pixmap(22, 22).toImage(); }
    // Images of different formats do not compare equal even when they look the same, so both sides
    // of each comparison are brought to this one format.
    static QImage Resource(char const* path) {
        return QPixmap(path).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }

    static QApplication* app_;
    // Declared before window_ because the window is given a reference to it on construction;
    // members are destroyed in reverse order, so it also outlives the window.
    testing::RecordingCacheControl control_;
    TrayWindow window_{nullptr, control_};
};
QApplication* TrayWindowTest::app_ = nullptr;

TEST_F(TrayWindowTest, StartsInTheNormalState) {
    EXPECT_EQ(TrayImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
              Resource(":/Resources/tray_22.png"));
    // The tooltip is two catalogue keys joined by a carriage return: a fixed base and the part
    // that follows the state.
    EXPECT_EQ(Tray()->toolTip(), "trayicon.tooltip.base\rtrayicon.tooltip.normal");
    EXPECT_TRUE(Notice()->isHidden());
    EXPECT_GE(window_.width(), 360);
    EXPECT_FALSE(window_.isVisible());
}

// One window goes through all the states in turn, so each case also checks that the traces of the
// one before are gone. OFFLINE comes twice: the notice has to return after it was hidden. The
// value 0 is expected to look just like UP_TO_DATE.
TEST_F(TrayWindowTest, EachStateHasItsImageTooltipHeaderAndNotice) {
    testing::Catalogue catalogue(
        std::map<std::string, QString>{{"traywindow.frame.notconnected", "No connection to %1."}});
    QCoreApplication::installTranslator(&catalogue);
    struct Case {
        SyncState state;
        char const* image;
        char const* tooltip;
        char const* header;
        bool notice;
    };
    Case const cases[] = {
        {SyncActivityTableModel::OFFLINE, ":/Resources/tray_signin_22.png",
         "trayicon.tooltip.offline", ":/Resources/header-notconnected.png", true},
        {SyncActivityTableModel::SYNCING, ":/Resources/tray_syncing_22.png",
         "trayicon.tooltip.syncing", ":/Resources/header.png", false},
        {SyncActivityTableModel::NEED_SIGNIN, ":/Resources/tray_signin_22.png",
         "trayicon.tooltip.notsignedin", ":/Resources/header-notconnected.png", false},
        {SyncActivityTableModel::OFFLINE, ":/Resources/tray_signin_22.png",
         "trayicon.tooltip.offline", ":/Resources/header-notconnected.png", true},
        {SyncActivityTableModel::UP_TO_DATE, ":/Resources/tray_22.png", "trayicon.tooltip.normal",
         ":/Resources/header.png", false},
        {static_cast<SyncState>(0), ":/Resources/tray_22.png", "trayicon.tooltip.normal",
         ":/Resources/header.png", false},
    };
    for (auto const& c : cases) {
        // Called directly, so the change applies at once and no events have to run. The host name
        // fills the %1 of the notice.
        window_.updateState(c.state, "cv.example.test");
        EXPECT_EQ(TrayImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                  Resource(c.image))
            << c.tooltip;
        EXPECT_EQ(Tray()->toolTip(), QString("trayicon.tooltip.base\r") + c.tooltip);
        EXPECT_EQ(window_.windowIcon().pixmap(22, 22).toImage().convertToFormat(
                      QImage::Format_ARGB32_Premultiplied),
                  Resource(c.image));
        // The window itself is never shown here, so isVisible would be false for any child.
        // isHidden tells whether the label was hidden explicitly.
        EXPECT_EQ(!Notice()->isHidden(), c.notice) << c.tooltip;
        if (c.notice) {
            EXPECT_EQ(Notice()->text(), "No connection to cv.example.test.");
        }
        // The header is the state's picture, with the banner written in white from (95, 49).
        QImage const header = window_.findChild<QLabel*>("header")->pixmap().toImage();
        QImage const plain = Resource(c.header);
        ASSERT_EQ(header.size(), plain.size());
        // The pixel at (5, 5) lies well away from the banner text, so it has to be the same as in
        // the bare picture.
        EXPECT_EQ(header.pixel(5, 5), plain.pixel(5, 5));
        int white = 0;
        // The banner's baseline is at y 49, so its glyphs fall in the 12 rows from 38 to 49. More
        // than 20 of these 1260 pixels being white shows that text was drawn.
        for (int y = 38; y < 50; ++y)
            for (int x = 95; x < 200; ++x)
                white += header.pixel(x, y) == qRgb(255, 255, 255);
        EXPECT_GT(white, 20) << c.tooltip;
    }
    QCoreApplication::removeTranslator(&catalogue);
}

// The list's state change reaches the window through the event loop, not inside beginOffline, so
// the notice is still hidden right after the call. RunFor's result is not used; the expectation
// after each wait is what decides.
TEST_F(TrayWindowTest, StateChangesOfTheHistoryArriveQueued) {
    theSyncActivities().beginOffline("cv.example.test");
    EXPECT_TRUE(Notice()->isHidden()) << "applied before the GUI thread's events ran";
    testing::RunFor(2000, [&] { return !Notice()->isHidden(); });
    EXPECT_FALSE(Notice()->isHidden());
    // The list is shared by the whole process, so this also ends the offline state that the test
    // began.
    theSyncActivities().endOffline("cv.example.test");
    testing::RunFor(2000, [&] { return Notice()->isHidden(); });
    EXPECT_TRUE(Notice()->isHidden());
    EXPECT_EQ(Tray()->toolTip(), "trayicon.tooltip.base\rtrayicon.tooltip.normal");
}

// The second round shows that the window grows from nothing again after it was rolled up. It
// closes with a double click where the first round used a single one, and both have to work.
TEST_F(TrayWindowTest, ClickUnrollsAndRollsUpTheWindow) {
    for (int round = 0; round < 2; ++round) {
        window_.iconActivated(QSystemTrayIcon::Trigger);
        ASSERT_TRUE(window_.isVisible());
        // Checked before any event runs, so the growing animation cannot have got far yet.
        EXPECT_LT(window_.height(), 100) << "unrolls from height 0";
        testing::RunFor(3000, [&] { return window_.height() >= 600; });
        EXPECT_GE(window_.height(), 600) << "round " << round;
        // A context or middle click must leave an open window alone.
        window_.iconActivated(QSystemTrayIcon::Context);
        window_.iconActivated(QSystemTrayIcon::MiddleClick);
        EXPECT_TRUE(window_.isVisible());
        window_.iconActivated(round == 0 ? QSystemTrayIcon::Trigger : QSystemTrayIcon::DoubleClick);
        EXPECT_FALSE(window_.isVisible());
    }
}

TEST_F(TrayWindowTest, PreferencesAndAboutAreMadeOnceAndRaised) {
    window_.slotShowSettings();
    auto const dialogs = window_.findChildren<SettingsDialog*>();
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_TRUE(dialogs[0]->isVisible());
    dialogs[0]->hide();
    // The dialog was only hidden, so the second call has to bring back the same object; a new one
    // would raise the count to 2.
    window_.slotShowSettings();
    EXPECT_EQ(window_.findChildren<SettingsDialog*>().size(), 1);
    EXPECT_TRUE(dialogs[0]->isVisible());

    window_.slotShowAbout();
    window_.slotShowAbout();
    auto const abouts = window_.findChildren<AboutDialog*>();
    ASSERT_EQ(abouts.size(), 1);
    EXPECT_TRUE(abouts[0]->isVisible());
    dialogs[0]->hide();
    abouts[0]->hide();
}

// Both places hold the same menu object, not two menus with equal entries, so a change to one
// action shows in both.
TEST_F(TrayWindowTest, TheThreeActionsAreInTheTrayMenuAndTheWindowsMenu) {
    QMenu* const menu = window_.actionsMenu();
    EXPECT_EQ(Tray()->contextMenu(), menu);
    EXPECT_EQ(window_.findChild<QToolButton*>("actions")->menu(), menu);
    QStringList texts;
    for (QAction const* action : menu->actions())
        if (!action->isSeparator())
            texts << action->text();
    EXPECT_EQ(texts, QStringList({"traywindow.action.SETTINGS", "traywindow.action.RESETHISTORY",
                                  "traywindow.action.QUIT"}));

    // Reset history keeps what still runs.
    auto const done = SyncActivityItem::createFileActivity("/m/done.txt", ACTIVITY_UPLOAD);
    done->setFinished(true);
    auto const running = SyncActivityItem::createFileActivity("/m/running.txt", ACTIVITY_UPLOAD);
    running->setProgress(5, false);
    ASSERT_EQ(theSyncActivities().rowCount(), 2);
    // Indexes count separators too, so this and the index 0 below rely on the first two entries
    // having none before or between them.
    menu->actions()[1]->trigger();
    EXPECT_EQ(theSyncActivities().rowCount(), 1);
    EXPECT_EQ(theSyncActivities().getItemAt(0), running);
    // Ended here because the clearContents in the next SetUp would keep a running item.
    running->setFinished(false);

    menu->actions()[0]->trigger();
    auto const dialogs = window_.findChildren<SettingsDialog*>();
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_TRUE(dialogs[0]->isVisible());
    dialogs[0]->hide();
}

// The quit question, answered by a click or a key from a timer while it waits; the answer is
// what the event loop's exit code says.
TEST_F(TrayWindowTest, QuitOnlyWhenTheUserSaysYes) {
    // Escape is expected to count as No, so the loop goes on and the exit code is 3.
    enum class Answer { Yes, No, Escape };
    struct Case {
        Answer answer;
        int exitCode;
    };
    for (auto const& c : {Case{Answer::Yes, 0}, Case{Answer::No, 3}, Case{Answer::Escape, 3}}) {
        QString title;
        QString text;
        QTimer answerer;
        // slotQuit blocks while the question is open, but timers still fire in the question's own
        // event loop. This one looks every 20 milliseconds until a message box is the active modal
        // widget.
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            auto* const box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            // Stopped before answering so that the box is answered once. Title and text are copied
            // first, as the answer closes the box.
            answerer.stop();
            title = box->windowTitle();
            text = box->text();
            if (c.answer == Answer::Escape)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->button(c.answer == Answer::Yes ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        answerer.start(20);
        // Exit code 3 when slotQuit returns without ending the loop; 7 if nobody answered.
        QTimer returned;
        returned.setSingleShot(true);
        QObject::connect(&returned, &QTimer::timeout, [] { QCoreApplication::exit(3); });
        QTimer unanswered;
        unanswered.setSingleShot(true);
        QObject::connect(&unanswered, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        // Destroyed at the end of each round, long before its 10 seconds are over, so it cannot
        // end the loop of a later case.
        unanswered.start(10000);
        // Started from inside the loop, because a quit asked for before exec runs has no loop to
        // end.
        QTimer::singleShot(0, &window_, [&] {
            window_.slotQuit();
            // After Yes the loop is already ending with code 0, so these 50 milliseconds never run
            // out; after No or Escape they do and give 3.
            returned.start(50);
        });
        EXPECT_EQ(QApplication::exec(), c.exitCode);
        EXPECT_EQ(title, "traywindow.quit.title");
        EXPECT_EQ(text, "traywindow.quit.text");
    }
}

// The fixture's own window has no parent and is not counted. The owner is destroyed before
// control_, so the windows never outlive the control they were given.
TEST_F(TrayWindowTest, TheAgentsWindowsBelongToTheGivenParent) {
    auto owner = std::make_unique<QWidget>();
    CreateQtComponents(owner.get(), control_);
    EXPECT_EQ(owner->findChildren<TrayWindow*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
    EXPECT_EQ(owner->findChildren<ProgressDialog*>(QString(), Qt::FindDirectChildrenOnly).size(),
              1);
    // QPointer turns null when its object is deleted, so the window can be checked after the owner
    // is gone without touching freed memory.
    QPointer<TrayWindow> const window = owner->findChild<TrayWindow*>();
    owner.reset();
    EXPECT_TRUE(window.isNull());
}

}  // namespace
}  // namespace CorvaneSyncer
