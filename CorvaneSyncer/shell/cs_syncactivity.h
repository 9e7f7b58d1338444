#pragma once
// Activity items, one per transfer or change the agent performs, and the two process-wide lists
// that show them: the history of the tray window and the running user requests of the progress
// dialog. Items are created and fed on worker threads; the lists change only on the thread that
// owns them (the GUI thread once the application exists), to which every change is posted in the
// order it was made.

#include "cs_activitytype.h"
#include "cs_httperrors.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QString>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace CorvaneSyncer {

enum ItemKind : std::int32_t {
    ITEM_FILE = 1,
    ITEM_FOLDER = 2,
    ITEM_RESOURCE = 3,
    ITEM_HIDDEN_FILE = 4,  // never shown
};

class SyncActivityItem : public std::enable_shared_from_this<SyncActivityItem> {
  public:
    // A file or folder item, in no list yet: it enters the history with its first progress, or
    // when it finishes having made progress or being kept.
    static std::shared_ptr<SyncActivityItem> createFileActivity(boost::filesystem::path const& path,
                                                                ActivityType type);
    // A resource item, added to the history at once.
    static std::shared_ptr<SyncActivityItem> createResourceActivity(std::string const& type,
                                                                    std::string const& path);

    ActivityType getType() const;
    ItemKind getKind() const;
    QString getText() const;
    QString getMessage() const;
    QString getInfo() const;
    QString getPath() const;
    int getProgress() const;
    bool isFinished() const;
    bool hasFailed() const;
    bool isUserRequest() const;
    QDateTime getStartTime() const;
    std::optional<QDateTime> getFinishTime() const;

    void setPath(boost::filesystem::path const& path);
    void setProgress(int percent, bool force);
    void setUserRequest();
    void setFinished(bool keep);
    void setFailed(bool keep);
    void setUpgradeSyncerNeededMessage();
    // The progress reporter of the engine object that runs this activity.
    void progressFeedback(SyncProgress const& progress);
    void checkHiddenFile();

  private:
    struct PrivateTag {};

  public:
    SyncActivityItem(PrivateTag, boost::filesystem::path const& path, ActivityType type);
    SyncActivityItem(PrivateTag, std::string const& resourceType, std::string const& resourcePath);

  private:
    bool isHiddenFileLocked() const;

    // Guards every field: the painter reads them on the GUI thread while a worker changes them.
    mutable std::mutex mutex_;
    ItemKind kind_;
    ActivityType type_;
    QString text_;
    QString path_;
    QString message_;
    std::string info_;
    QDateTime startTime_;
    std::optional<QDateTime> finishTime_;
    int progress_ = -1;
    bool finished_ = false;
    bool failed_ = false;
    bool userRequest_ = false;
};

class SyncActivityTableModel : public QAbstractListModel {
    Q_OBJECT

  public:
    enum SyncState { UP_TO_DATE = 1, SYNCING = 2, NEED_SIGNIN = 3, OFFLINE = 4 };
    Q_ENUM(SyncState)

    using Item = std::shared_ptr<SyncActivityItem>;

    SyncActivityTableModel(std::uint64_t capacity, std::uint64_t trimTo);
    ~SyncActivityTableModel() override;

    void addItem(Item const& item);
    // Adds the item unless it is already listed; the look-up and the insert are one step.
    void ensureItemIsAdded(Item const& item);
    void removeEmptyItem(Item const& item);
    void indicateChanged(Item const& item);
    void indicateFinished();
    void beginSignIn();
    void endSignIn(bool signedIn);
    void beginOffline(std::string const& host);
    void endOffline(std::string const& host);
    // The item of a row, or nothing when the row is out of range.
    Item getItemAt(int row) const;

    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    int columnCount(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role) const override;

  public slots:
    void clearContents();

  signals:
    void syncStateChanged(CorvaneSyncer::SyncActivityTableModel::SyncState newState, QString host);

  private:
    friend class SyncActivityItem;
    // `running` is whether the item counts as a running activity when it is inserted, decided
    // when the change is made rather than when it reaches the owning thread.
    void ensureAdded(Item const& item, bool running);
    void removeEmpty(Item const& item, bool running);
    template <typename F>
    void Post(F&& change);
    void insertFront(Item const& item, bool unfinished);
    void finishOne();
    void testCapacity();
    int rowOf(SyncActivityItem const* item) const;
    void emitCountState();

    // Recursive: a view on the owning thread reads the model from inside a change notice.
    mutable std::recursive_mutex mutex_;
    std::deque<Item> items_;
    int activeCount_ = 0;
    std::uint64_t const capacity_;
    std::uint64_t const trimTo_;
};

using SyncState = SyncActivityTableModel::SyncState;

// The history (5000 rows, trimmed to 4000) and the running user requests (finished items leave
// at once). Created by their first use, which the program makes on its main thread at start.
SyncActivityTableModel& theSyncActivities();
SyncActivityTableModel& theRequestActivities();

}  // namespace CorvaneSyncer
