// Renders the agent's windows on a real display (Xvfb in CI) and writes PNG pictures into the
// folder named on the command line: the tray window in each state, the preferences and progress
// dialogs, the three conflict cases, the delete confirmation, the about box with its legal
// notices, and lists of activity rows in each state at the tray's and the progress dialog's
// widths. Each picture is taken twice: with the bare translation keys, and in English from the
// agent's own catalogue ("_english" pictures). The program fails when a picture comes out blank,
// a row's text runs out of its row, or the catalogue is missing.
#include "cs_aboutdialog.h"
#include "cs_copyrightdialog.h"
#include "cs_confirmationdialog.h"
#include "cs_conflictdialog.h"
#include "cs_progressdialog.h"
#include "cs_settingsdialog.h"
#include "cs_syncactivityitemdelegate.h"
#include "cs_system.h"
#include "cs_traywindow.h"
#include "cs_windows_test_support.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QListView>
#include <QSet>
#include <QTranslator>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace CorvaneSyncer;

namespace {

void Settle(int ms = 400) {
    QDeadlineTimer const deadline(ms);
    while (!deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A picture of one colour, or with all but a few pixels of one colour, shows nothing.
bool Blank(QImage const& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    return image.isNull() || colours.size() < 8;
}

class Shots {
  public:
    explicit Shots(QDir folder) : folder_(std::move(folder)) {}

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    // Appended to each picture's name, before ".png".
    void setSuffix(QString suffix) { suffix_ = std::move(suffix); }

    void Save(QWidget& widget, QString const& name) {
        widget.show();
        widget.raise();
        Settle();
        QImage const image = widget.grab().toImage();
        QString const path = folder_.filePath(QString(name).replace(".png", suffix_ + ".png"));
        if (Blank(image) || !image.save(path, "PNG")) {
            std::fprintf(stderr, "screenshot %s: blank or not written\n", qPrintable(path));
            ok_ = false;
            return;
        }
        std::printf("screenshot %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
    }

    // Every text of every visible row starts right of the icons and ends inside its row.
    void CheckRows(QListView const& view, QString const& name) {
        auto const* const list = qobject_cast<SyncActivityTableModel const*>(view.model());
        for (int row = 0; row < list->rowCount(); ++row) {
            QModelIndex const index = list->index(row);
            auto const* const painter =
                qobject_cast<SyncActivityItemDelegate const*>(view.itemDelegateForIndex(index));
            QRect const rect = view.visualRect(index);
            if (painter == nullptr || !view.viewport()->rect().intersects(rect))
                continue;
            for (auto const& text : painter->rowTexts(*list->getItemAt(row), rect, view.font())) {
                QRect const box =
                    QFontMetrics(text.font).boundingRect(text.text).translated(text.baseline);
                if (box.left() < rect.left() + 62 || box.right() > rect.right() ||
                    box.top() < rect.top() || box.bottom() > rect.bottom()) {
                    std::fprintf(stderr, "%s row %d: \"%s\" runs out of its row\n",
                                 qPrintable(name), row, qPrintable(text.text));
                    ok_ = false;
                }
            }
        }
    }

  private:
    QDir folder_;
    QString suffix_;
    bool ok_ = true;
};

struct Rows {
    fs::path folder;
    std::vector<std::shared_ptr<SyncActivityItem>> items;
    // How long ago each finished row finished, by row from the top, for its painter's clock.
    std::vector<std::int64_t> ages;

    std::shared_ptr<SyncActivityItem> Running(std::string const& name, ActivityType type,
                                              std::uint64_t percent, std::string const& info) {
        if (type != ACTIVITY_SYNC)
            std::ofstream((folder / name).string()) << "x";
        auto item = CorvaneSyncer::testing::RunningItem(folder / name, type, percent, info);
        items.push_back(item);
        ages.insert(ages.begin(), 0);
        return item;
    }
    void Finished(std::string const& name, ActivityType type, bool failed, std::int64_t age) {
        // An existing file, so that the system gives the icon of its type.
        std::ofstream((folder / name).string()) << "x";
        auto item = SyncActivityItem::createFileActivity(folder / name, type);
        SyncProgress progress;
        progress.path = name;
        progress.bytesDone = 100;
        progress.bytesTotal = 100;
        item->progressFeedback(progress);
        if (failed)
            item->setFailed(true);
        else
            item->setFinished(true);
        items.push_back(item);
        ages.insert(ages.begin(), age);
    }
    void Resource(std::string const& type, std::string const& path, bool suspended) {
        auto item = SyncActivityItem::createResourceActivity(type, path);
        if (suspended)
            item->setUpgradeSyncerNeededMessage();
        items.push_back(item);
        ages.insert(ages.begin(), 0);
    }
};

// The history in each state, oldest at the bottom.
void FillHistory(Rows& rows) {
    fs::create_directories(rows.folder / "Projects");
    rows.Finished("an-old-invoice.pdf", ACTIVITY_DOWNLOAD, false, 6 * 86400);
    rows.Finished("a quarterly report whose name is far longer than a row of the window.docx",
                  ACTIVITY_UPLOAD, true, 2 * 86400 + 5);
    rows.Finished("minutes.txt", ACTIVITY_REMOVE, false, 86400);
    rows.Finished("plan.odt", ACTIVITY_RENAME, false, 3601);
    rows.Finished("photo.jpg", ACTIVITY_DOWNLOAD, false, 3600);
    rows.Finished("budget.ods", ACTIVITY_UPLOAD, true, 60);
    rows.Finished("notes.md", ACTIVITY_UPLOAD, false, 59);
    rows.Finished("logo.png", ACTIVITY_DOWNLOAD, false, 1);
    rows.Resource("fonts", "Corporate", true);
    rows.Resource("cms", ".", false);
    rows.Running("Projects", ACTIVITY_SYNC, 60,
                 (rows.folder / "Projects" / "drawing.svg").string());
    rows.Running("movie.mp4", ACTIVITY_DOWNLOAD, 35, "movie.mp4");
}

// A row painter per row, each with a clock that sets its row's age.
void PaintAges(QListView& view, Rows const& rows, int width) {
    for (int row = 0; row < static_cast<int>(rows.ages.size()); ++row) {
        auto const item = theSyncActivities().getItemAt(row);
        QDateTime const finished = item->getFinishTime().value_or(QDateTime::currentDateTime());
        std::int64_t const age = rows.ages[static_cast<std::size_t>(row)];
        view.setItemDelegateForRow(row, new SyncActivityItemDelegate(&view, width, [finished, age] {
                                       return finished.addSecs(age);
                                   }));
    }
}

void RowLists(Shots& shots, Rows const& rows) {
    for (int const width : {360, 600}) {
        QListView view;
        view.setModel(&theSyncActivities());
        view.setUniformItemSizes(true);
        view.setFrameShape(QFrame::NoFrame);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        PaintAges(view, rows, width);
        view.resize(width, static_cast<int>(rows.ages.size()) * 65);
        QString const name = QString("activity_rows_%1.png").arg(width);
        shots.Save(view, name);
        shots.CheckRows(view, name);
    }
}

void TrayStates(Shots& shots, CacheControl& control, Rows const& rows) {
    TrayWindow window(nullptr, control);
    PaintAges(*window.findChild<QListView*>("history"), rows, 360);
    struct State {
        SyncState state;
        char const* name;
    };
    for (auto const& s : {State{SyncActivityTableModel::UP_TO_DATE, "tray_uptodate.png"},
                          State{SyncActivityTableModel::SYNCING, "tray_syncing.png"},
                          State{SyncActivityTableModel::NEED_SIGNIN, "tray_needsignin.png"},
                          State{SyncActivityTableModel::OFFLINE, "tray_offline.png"}}) {
        window.updateState(s.state, "cv.example.test");
        window.setVisible(true);
        Settle(600);
        shots.Save(window, s.name);
        shots.CheckRows(*window.findChild<QListView*>("history"), s.name);
        window.setVisible(false);
    }
}

void Dialogs(Shots& shots, CacheControl& control) {
    SettingsDialog settings(nullptr, control);
    shots.Save(settings, "settings.png");

    std::time_t const now = 1773230400;  // 2026-03-11 12:00 UTC
    std::promise<int> conflict;
    {
        ConflictDialog both("budget.ods", 48213, now, 51876, now - 7200, &conflict);
        shots.Save(both, "conflict_both_changed.png");
    }
    {
        ConflictDialog local("budget.ods", 48213, now, 0, 0, &conflict);
        shots.Save(local, "conflict_deleted_locally.png");
    }
    {
        ConflictDialog server("budget.ods", 0, 0, 51876, now, &conflict);
        shots.Save(server, "conflict_deleted_on_server.png");
    }
    std::promise<bool> remove;
    ConfirmationDialog confirm("Old drafts", &remove);
    shots.Save(confirm, "delete_confirmation.png");
    AboutDialog about(nullptr);
    shots.Save(about, "about.png");
    // The notices file beside the agent's catalogue, as the about box opens it.
    CopyrightDialog notices(nullptr);
    shots.Save(notices, "legal_notices.png");
}

void Progress(Shots& shots, fs::path const& folder) {
    std::vector<std::shared_ptr<SyncActivityItem>> requests;
    for (auto const* name : {"layout.indd", "brochure.pdf", "cover.tif", "spare.psd"}) {
        std::ofstream((folder / name).string()) << "x";
        auto item = SyncActivityItem::createFileActivity(folder / name, ACTIVITY_DOWNLOAD);
        item->setUserRequest();
        item->setProgress(static_cast<int>(20 * requests.size() + 15), false);
        requests.push_back(item);
    }
    ProgressDialog dialog(nullptr, 0);
    Settle(200);
    dialog.showAfterDelay();
    shots.Save(dialog, "progress.png");
    shots.CheckRows(*dialog.findChild<QListView*>(), "progress.png");
    for (auto const& item : requests)
        item->setFinished(true);
    Settle(100);
    if (dialog.isVisible()) {
        std::fprintf(stderr, "the progress dialog stayed open with no request left\n");
    }
}

// Every picture once, in the language of the translators installed now.
void Render(Shots& shots, CacheControl& control) {
    Rows rows{fs::temp_directory_path() / fs::unique_path("cs-screenshots-%%%%%%%%"), {}, {}};
    fs::create_directories(rows.folder);
    FillHistory(rows);
    RowLists(shots, rows);
    TrayStates(shots, control, rows);
    Dialogs(shots, control);
    Progress(shots, rows.folder);
    // Running rows leave the history when they end unkept; the finished ones with the clearing.
    for (auto const& item : rows.items)
        item->setFinished(false);
    theSyncActivities().clearContents();
    Settle(200);
    fs::remove_all(rows.folder);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder for the pictures>\n", argv[0]);
        return 2;
    }
    std::unique_ptr<QApplication> const app(CorvaneSyncer::testing::StartApplication(argv[0]));
    QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral(".")))
        return 1;
    fs::path const settings =
        fs::temp_directory_path() / fs::unique_path("cs-screenshots-%%%%%%%%");
    fs::create_directories(settings);
    System::Configure(settings / "CorvaneSyncer.cfg");

    CorvaneSyncer::testing::RecordingCacheControl control;
    control.size = 512ull << 20;
    Shots shots(folder);
    Render(shots, control);

    // The catalogue where the agent finds it: "/../Resources" from the program's folder.
    QTranslator english;
    if (english.load(QStringLiteral("CorvaneSyncer_en"),
                     QCoreApplication::applicationDirPath() + "/../Resources")) {
        QCoreApplication::installTranslator(&english);
        shots.setSuffix(QStringLiteral("_english"));
        Render(shots, control);
        QCoreApplication::removeTranslator(&english);
    } else {
        std::fprintf(stderr, "no CorvaneSyncer_en.qm in %s/../Resources\n",
                     qPrintable(QCoreApplication::applicationDirPath()));
        shots.fail();
    }
    fs::remove_all(settings);
    return shots.ok() ? 0 : 1;
}
