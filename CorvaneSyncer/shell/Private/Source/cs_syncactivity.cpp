/*
 * Tracks transfers as items and shows them through two Qt table models, a general list and one for
 * items marked as user requests. A progress report updates an item under its own mutex, and the
 * item then tells the lists, which run the change through Post. Each list counts its running items
 * and announces SYNCING or UP_TO_DATE as that count leaves or reaches zero. The lists lock an
 * item's mutex while holding their own, so an item must release its mutex before it calls a list.
 */
#include "cs_syncactivity.h"

#include "cs_cmsproxy.h"
#include "qz_tarray.h"

#include <QCoreApplication>
#include <QLocale>
#include <QThread>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <map>
#include <string>

namespace CorvaneSyncer {

namespace fs = boost::filesystem;

namespace {

// Drops the fraction of a second, so an activity that starts and ends within one second gets equal
// start and finish times.
QDateTime NowToTheSecond() {
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
}

QString FromUtf8(std::string const& text) {
    return QString::fromStdString(text);
}

// Dot files are what this platform's file managers hide.
bool IsHiddenFile(fs::path const& path) {
    // The error_code overloads do not throw; a path that cannot be examined counts as not hidden.
    boost::system::error_code error;
    // A name alone is not enough: an item made before its file exists stays an ordinary file until
    // setPath or checkHiddenFile looks again.
    if (!fs::exists(path, error))
        return false;
    std::string const name = path.filename().string();
    // ".profile" is hidden, while "." and ".." are directory references and are not.
    return !name.empty() && name.front() == '.' && name != "." && name != "..";
}

bool IsExistingFolder(fs::path const& path) {
    boost::system::error_code error;
    return fs::is_directory(path, error);
}

QString ResourceName(std::string const& type) {
    // The static map holds only the keys, marked so that the translation tools find them. The
    // lookup in the catalogue happens at each call, and a type that is not listed is shown as it
    // stands.
    static std::map<std::string, char const*> const keys{
        {"dgc", QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItem", "resource.dgc")},
        {"fonts", QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItem", "resource.fonts")},
        {"marks", QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItem", "resource.marks")},
        {"cms", QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItem", "resource.cms")},
        {"screens", QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItem", "resource.screens")},
        {"custom", QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItem", "resource.custom")},
        {"keldrap", QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItem", "resource.keldrap")}};
    auto const key = keys.find(type);
    if (key == keys.end())
        return FromUtf8(type);
    return QCoreApplication::translate("CorvaneSyncer::SyncActivityItem", key->second);
}

// %1, %2, ... replaced by the arguments in order. Unlike QString::arg it accepts a text without
// the markers, as a key without a catalogue is.
QString Substitute(QString text, QStringList const& arguments) {
    // Counts down so that a marker is not mistaken for the start of a longer one: with twelve
    // arguments, replacing %1 first would turn %12 into the first argument followed by a 2.
    for (qsizetype i = arguments.size(); i > 0; --i)
        text.replace(QStringLiteral("%") + QString::number(i), arguments[i - 1]);
    return text;
}

// The tooltip that names who holds a calibration-database flag; empty when the answer holds no
// flag or cannot be read.
QString FlagMessage(QZ_TObject const* details) {
    try {
        auto const* answer = QZ_CastTo<QZ_TDict>(details);
        // A null result means there is no dictionary to read, which gives the empty message.
        if (answer == nullptr)
            return {};
        char const* key = nullptr;
        QZ_TDict const* holder = nullptr;
        // The first kind of flag found wins, in the order write, edit, read. `holder` points into
        // the answer, so it is used only while `details` is alive.
        if (answer->HasKey("ExistingWriteFlag")) {
            //: %1 name, %2 e-mail, %3 application, %4 host, %5 time of day
            key = QT_TRANSLATE_NOOP("QObject", "traywindow.tooltip.CMSWRITELOCK");
            holder = &QZ_DynamicCastTo<QZ_TDict>((*answer)["ExistingWriteFlag"]);
        } else if (answer->HasKey("ExistingEditFlag")) {
            //: %1 name, %2 e-mail, %3 application, %4 host, %5 time of day
            key = QT_TRANSLATE_NOOP("QObject", "traywindow.tooltip.CMSEDITLOCK");
            holder = &QZ_DynamicCastTo<QZ_TDict>((*answer)["ExistingEditFlag"]);
        } else if (answer->HasKey("ExistingReadFlags")) {
            //: %1 name, %2 e-mail, %3 application, %4 host, %5 time of day
            key = QT_TRANSLATE_NOOP("QObject", "traywindow.tooltip.CMSREADLOCK");
            auto const& readers = QZ_DynamicCastTo<QZ_TArray>((*answer)["ExistingReadFlags"]);
            // There may be several readers; the tooltip names just the one at the array's lower
            // bound.
            holder = &QZ_DynamicCastTo<QZ_TDict>(readers[readers.LowerBound()]);
        } else {
            return {};
        }
        CMS_TFlagInfo const flag(*holder, CMS_TFlagInfo::kUnknown, QZ_TString());
        // The timestamp is text holding seconds since the epoch. std::stoll throws when it finds
        // no number there, and the handler below turns that into an empty message.
        QDateTime const created =
            QDateTime::fromSecsSinceEpoch(std::stoll(std::string(flag.CreationTimestamp.c_str())));
        return Substitute(
            QCoreApplication::translate("QObject", key),
            {QString::fromUtf8(flag.Name.c_str()), QString::fromUtf8(flag.Email.c_str()),
             QString::fromUtf8(flag.ApplicationName.c_str()),
             QString::fromUtf8(flag.HostName.c_str()),
             QLocale().toString(created.time(), QLocale::ShortFormat)});
    } catch (...) {
        // Any exception from the casts, the lookup or the number ends here, so a malformed answer
        // costs the tooltip and not the progress report.
        return {};
    }
}

}  // namespace

// ---- Items ------------------------------------------------------------------------------------

SyncActivityItem::SyncActivityItem(PrivateTag, fs::path const& path, ActivityType type)
    : kind_(ITEM_FILE),
      type_(type),
      text_(FromUtf8(path.filename().string())),
      path_(FromUtf8(path.string())),
      startTime_(NowToTheSecond()) {
    // The folder test comes first, so a folder named ".config" becomes ITEM_FOLDER and stays
    // listed; only files get the hidden kind that ensureAdded refuses.
    if (IsExistingFolder(path))
        kind_ = ITEM_FOLDER;
    else if (IsHiddenFile(path))
        kind_ = ITEM_HIDDEN_FILE;
}

SyncActivityItem::SyncActivityItem(PrivateTag, std::string const& resourceType,
                                   std::string const& resourcePath)
    : kind_(ITEM_RESOURCE),
      type_(ACTIVITY_DOWNLOAD),
      text_(ResourceName(resourceType)),
      path_(FromUtf8(resourcePath)),
      startTime_(NowToTheSecond()) {
    // With the path "a/b" the text becomes the resource's name followed by " (a/b)"; an empty path
    // or "." adds nothing.
    if (!resourcePath.empty() && resourcePath != ".")
        text_ += " (" + FromUtf8(resourcePath) + ")";
    // Without a path the type takes its place, which gives getInfo something to compare against.
    if (resourcePath.empty())
        path_ = FromUtf8(resourceType);
}

// Unlike createResourceActivity, this adds the item to no list; the first setProgress,
// setUserRequest or a finish that is shown does. Items must live in a shared_ptr, because the
// setters call shared_from_this().
std::shared_ptr<SyncActivityItem> SyncActivityItem::createFileActivity(fs::path const& path,
                                                                       ActivityType type) {
    return std::make_shared<SyncActivityItem>(PrivateTag{}, path, type);
}

std::shared_ptr<SyncActivityItem> SyncActivityItem::createResourceActivity(
    std::string const& type, std::string const& path) {
    auto item = std::make_shared<SyncActivityItem>(PrivateTag{}, type, path);
    // Added only once the shared_ptr exists, which the constructor could not do itself. The list
    // counts the item as running from here on.
    theSyncActivities().addItem(item);
    return item;
}

ActivityType SyncActivityItem::getType() const {
    std::lock_guard const lock(mutex_);
    return type_;
}
ItemKind SyncActivityItem::getKind() const {
    std::lock_guard const lock(mutex_);
    return kind_;
}
QString SyncActivityItem::getText() const {
    std::lock_guard const lock(mutex_);
    return text_;
}
QString SyncActivityItem::getMessage() const {
    std::lock_guard const lock(mutex_);
    return message_;
}
QString SyncActivityItem::getPath() const {
    std::lock_guard const lock(mutex_);
    // For a resource the readable text stands in for the path.
    return kind_ == ITEM_RESOURCE ? text_ : path_;
}
int SyncActivityItem::getProgress() const {
    std::lock_guard const lock(mutex_);
    return progress_;
}
bool SyncActivityItem::isFinished() const {
    std::lock_guard const lock(mutex_);
    return finished_;
}
bool SyncActivityItem::hasFailed() const {
    std::lock_guard const lock(mutex_);
    return failed_;
}
bool SyncActivityItem::isUserRequest() const {
    std::lock_guard const lock(mutex_);
    return userRequest_;
}
QDateTime SyncActivityItem::getStartTime() const {
    std::lock_guard const lock(mutex_);
    return startTime_;
}
std::optional<QDateTime> SyncActivityItem::getFinishTime() const {
    std::lock_guard const lock(mutex_);
    // setFinished stores a time even for an item it then drops as empty, so finished_ decides
    // whether the time counts.
    return finished_ ? finishTime_ : std::nullopt;
}

// Gives a short name for the path last reported. A folder "/data/fonts/arial" becomes
// "fonts/arial", with any extension dropped, and a file "/tmp/x.txt" becomes "x.txt".
QString SyncActivityItem::getInfo() const {
    std::string info;
    ItemKind kind;
    QString path;
    {
        // Copies what is needed and releases the mutex, so that the file system query below does
        // not hold up other threads using the item.
        std::lock_guard const lock(mutex_);
        info = info_;
        kind = kind_;
        path = path_;
    }
    if (info.empty())
        return {};
    fs::path const named(info);
    QString const shown =
        IsExistingFolder(named)
            ? FromUtf8(named.parent_path().filename().string() + "/" + named.stem().string())
            : FromUtf8(named.filename().string());
    // A resource whose short name equals its own path would only repeat itself, so it gives an
    // empty text.
    return kind == ITEM_RESOURCE && shown == path ? QString() : shown;
}

// Reads kind_ without locking; the caller must hold mutex_, as setPath does.
bool SyncActivityItem::isHiddenFileLocked() const {
    return kind_ == ITEM_HIDDEN_FILE;
}

void SyncActivityItem::setPath(fs::path const& path) {
    bool hidden;
    bool user;
    {
        std::lock_guard const lock(mutex_);
        path_ = FromUtf8(path.string());
        text_ = FromUtf8(path.filename().string());
        // Only a plain file can turn hidden here; folders and resources keep their kind, and a
        // hidden file does not turn back.
        if (kind_ == ITEM_FILE && IsHiddenFile(path))
            kind_ = ITEM_HIDDEN_FILE;
        hidden = isHiddenFileLocked();
        user = userRequest_;
    }
    if (!hidden)
        return;
    // The kind was changed before this removal, so a later ensureAdded refuses the item and it
    // does not come back. Removing an item that is not listed has no effect.
    theSyncActivities().removeEmptyItem(shared_from_this());
    if (user)
        theRequestActivities().removeEmptyItem(shared_from_this());
}

// Only marks the item. Unlike setPath it leaves the lists alone, so a row already present stays.
void SyncActivityItem::checkHiddenFile() {
    std::lock_guard const lock(mutex_);
    if (kind_ == ITEM_FILE && IsHiddenFile(path_.toStdString()))
        kind_ = ITEM_HIDDEN_FILE;
}

void SyncActivityItem::setProgress(int percent, bool force) {
    bool first;
    bool user;
    {
        std::lock_guard const lock(mutex_);
        // A progress of -1 means that nothing has been reported yet. Two threads may both see it,
        // which does no harm because ensureAdded skips an item already listed.
        first = progress_ == -1;
        user = userRequest_;
    }
    if (first)
        theSyncActivities().ensureItemIsAdded(shared_from_this());
    {
        std::lock_guard const lock(mutex_);
        // An unchanged percentage is dropped to spare the views a repaint; `force` asks for the
        // repaint anyway.
        if (percent == progress_ && !force)
            return;
        progress_ = percent;
    }
    theSyncActivities().indicateChanged(shared_from_this());
    if (user)
        theRequestActivities().indicateChanged(shared_from_this());
}

void SyncActivityItem::setUserRequest() {
    {
        // The flag is set before the item is added, so that progress or a finish arriving
        // meanwhile is passed to the request list too.
        std::lock_guard const lock(mutex_);
        userRequest_ = true;
    }
    theRequestActivities().ensureItemIsAdded(shared_from_this());
}

// Ends the activity in one of two ways. With `keep`, or once progress was reported, the item stays
// as a finished row at 100 percent; otherwise it is taken out again as empty.
void SyncActivityItem::setFinished(bool keep) {
    bool shown;
    bool user;
    bool failed;
    {
        std::lock_guard const lock(mutex_);
        // A second finish must not lower the lists' running counts again.
        if (finished_)
            return;
        finishTime_ = NowToTheSecond();
        shown = keep || progress_ >= 0;
        if (shown) {
            progress_ = 100;
            finished_ = true;
        }
        user = userRequest_;
        failed = failed_;
    }
    auto const self = shared_from_this();
    // If the item was not listed, the count goes from 0 to 1 and back to 0, announcing SYNCING and
    // then UP_TO_DATE. finished_ is already set here, so ensureItemIsAdded would add it as not
    // running.
    if (shown) {
        // Counted as running when added, so that the finish below balances it.
        theSyncActivities().ensureAdded(self, true);
        theSyncActivities().indicateChanged(self);
        theSyncActivities().indicateFinished();
        if (user) {
            theRequestActivities().indicateChanged(self);
            theRequestActivities().indicateFinished();
        }
        return;
    }
    // `running` is passed as true because finished_ was left unset; the list lowers its count only
    // if it finds the row.
    if (user)
        theRequestActivities().removeEmpty(self, true);
    if (!failed)
        theSyncActivities().removeEmpty(self, true);
}

void SyncActivityItem::setFailed(bool keep) {
    bool finished;
    {
        std::lock_guard const lock(mutex_);
        if (failed_)
            return;
        // Must be set before setFinished runs, since that reads failed_ to decide about removing
        // the item.
        failed_ = true;
        finished = finished_;
    }
    if (!finished)
        setFinished(keep);
    else
        theSyncActivities().indicateChanged(shared_from_this());
}

void SyncActivityItem::setUpgradeSyncerNeededMessage() {
    std::lock_guard const lock(mutex_);
    message_ = QCoreApplication::translate("QObject", "traywindow.tooltip.UpgradeToLatestSyncer");
}

// Turns one report into item state. Failure comes first and ends the handling, then flag details,
// then the type, and last the percentage.
void SyncActivityItem::progressFeedback(SyncProgress const& progress) {
    if (progress.failed) {
        setFailed(true);
        return;
    }
    bool resource;
    {
        std::lock_guard const lock(mutex_);
        resource = kind_ == ITEM_RESOURCE;
    }
    if (progress.details != nullptr && resource) {
        QString const message = FlagMessage(progress.details);
        {
            std::lock_guard const lock(mutex_);
            // Overwritten even when the new message is empty, which clears the tooltip once no
            // flag is reported.
            message_ = message;
        }
        // With no bytes done the report carried only the flag, so the progress stays as it was.
        if (progress.bytesDone == 0)
            return;
    }
    if (progress.kind == 1 || progress.kind == 2 || progress.kind == 3) {
        std::lock_guard const lock(mutex_);
        type_ = static_cast<ActivityType>(progress.kind);
    }
    // A report with a kind but no bytes only sets the type. With kind 0 it goes on: 0 of 200 bytes
    // gives 0 percent, which is above -1 and so adds the item to the list.
    if (progress.kind != 0 && progress.bytesDone == 0)
        return;
    // 50 of 200 bytes gives 25, and 199 of 200 is cut to 99. A total of 0 takes the other branch
    // and gives 100, so there is no division by zero.
    int const percent = progress.bytesDone < progress.bytesTotal
                            ? static_cast<int>(static_cast<double>(progress.bytesDone) * 100.0 /
                                               static_cast<double>(progress.bytesTotal))
                            : 100;
    int current;
    {
        std::lock_guard const lock(mutex_);
        info_ = progress.path;
        current = progress_;
    }
    // Lets progress only rise, so a report that arrives late does not move the bar back.
    if (percent > current)
        setProgress(percent, false);
}

// ---- Lists ------------------------------------------------------------------------------------

SyncActivityTableModel::SyncActivityTableModel(std::uint64_t capacity, std::uint64_t trimTo)
    : capacity_(capacity), trimTo_(trimTo) {
    // The lists are created by whichever thread asks for them first. Moving them to the
    // application's thread makes queued changes run there, where the views live.
    if (auto* const application = QCoreApplication::instance();
        application != nullptr && thread() != application->thread())
        moveToThread(application->thread());
}

SyncActivityTableModel::~SyncActivityTableModel() = default;

// Without an application (a program or test with no event loop) changes run at once under the
// mutex; with one, on the application's thread, in the order they were posted.
template <typename F>
void SyncActivityTableModel::Post(F&& change) {
    // A call on the model's own thread runs directly as well. Other threads' changes run later, so
    // a change must capture copies of what it uses, not references.
    if (QCoreApplication::instance() != nullptr && QThread::currentThread() != thread())
        QMetaObject::invokeMethod(this, std::forward<F>(change), Qt::QueuedConnection);
    else
        change();
}

// Searches from the newest row and gives -1 when the item is not listed. The caller must hold
// mutex_.
int SyncActivityTableModel::rowOf(SyncActivityItem const* item) const {
    auto const found = std::find_if(items_.begin(), items_.end(),
                                    [item](Item const& listed) { return listed.get() == item; });
    return found == items_.end() ? -1 : static_cast<int>(found - items_.begin());
}

// Row 0 is the newest item and the last row the oldest, an order testCapacity relies on. The
// caller must hold mutex_.
void SyncActivityTableModel::insertFront(Item const& item, bool running) {
    beginInsertRows(QModelIndex(), 0, 0);
    items_.push_front(item);
    endInsertRows();
    // Comes after endInsertRows because it may reset the model, which must not happen inside an
    // insertion.
    testCapacity();
    // Only the step from 0 to 1 announces SYNCING; further items just raise the count.
    if (running && activeCount_++ == 0)
        emit syncStateChanged(SYNCING, QString());
}

// Inserts without looking for a duplicate or a hidden file, so it suits new items only;
// ensureAdded checks both.
void SyncActivityTableModel::addItem(Item const& item) {
    // Taken now and not when the change runs: the item may finish in between, and its finish would
    // then lower a count that was never raised.
    bool const running = !item->isFinished();
    Post([this, item, running] {
        std::lock_guard const lock(mutex_);
        insertFront(item, running);
    });
}

void SyncActivityTableModel::ensureItemIsAdded(Item const& item) {
    ensureAdded(item, !item->isFinished());
}

void SyncActivityTableModel::ensureAdded(Item const& item, bool running) {
    if (item->getKind() == ITEM_HIDDEN_FILE)
        return;
    Post([this, item, running] {
        std::lock_guard const lock(mutex_);
        // The search belongs inside the change, since an earlier queued change may have added the
        // item. An item already listed is not counted twice.
        if (rowOf(item.get()) < 0)
            insertFront(item, running);
    });
}

void SyncActivityTableModel::removeEmptyItem(Item const& item) {
    removeEmpty(item, !item->isFinished());
}

// `running` says whether the item is part of the running count. Only a row that is found and
// removed lowers it, so a repeated removal changes nothing.
void SyncActivityTableModel::removeEmpty(Item const& item, bool running) {
    Post([this, item, running] {
        {
            std::lock_guard const lock(mutex_);
            int const row = rowOf(item.get());
            if (row < 0)
                return;
            beginRemoveRows(QModelIndex(), row, row);
            items_.erase(items_.begin() + row);
            endRemoveRows();
        }
        // finishOne takes the mutex itself, so the scope above ends first.
        if (running)
            finishOne();
    });
}

void SyncActivityTableModel::indicateChanged(Item const& item) {
    Post([this, item] {
        std::lock_guard const lock(mutex_);
        // The row is looked up when the change runs, because insertions at the front shift the
        // rows meanwhile.
        int const row = rowOf(item.get());
        if (row >= 0)
            emit dataChanged(index(row, 0), index(row, 0));
    });
}

void SyncActivityTableModel::indicateFinished() {
    Post([this] { finishOne(); });
}

void SyncActivityTableModel::finishOne() {
    std::lock_guard const lock(mutex_);
    // From 2 the count drops to 1 in silence; from 1 it drops to 0 and UP_TO_DATE goes out. From 0
    // it would become -1, which is set back to 0 below.
    if (activeCount_-- <= 1) {
        emit syncStateChanged(UP_TO_DATE, QString());
        activeCount_ = std::max(activeCount_, 0);
    }
    // The item that just finished may now be dropped, which its insertion could not do while it
    // was running.
    testCapacity();
}

void SyncActivityTableModel::testCapacity() {
    // Trimming goes well below the limit so that not every insertion resets the model: with 5000
    // and 4000, the 5001st row asks for 1001 removals. Running items are kept, so the list may
    // stay longer.
    if (items_.size() <= capacity_)
        return;
    beginResetModel();
    // From the oldest row towards the newest, finished items go until the list is short enough.
    std::size_t excess = items_.size() - std::min<std::size_t>(items_.size(), trimTo_);
    std::deque<Item> kept;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (excess > 0 && (*it)->isFinished()) {
            --excess;
            continue;
        }
        // Walking backwards and pushing to the front keeps the original order.
        kept.push_front(*it);
    }
    items_.swap(kept);
    endResetModel();
}

void SyncActivityTableModel::clearContents() {
    Post([this] {
        std::lock_guard const lock(mutex_);
        beginResetModel();
        // Running items stay, so the count needs no change.
        std::erase_if(items_, [](Item const& item) { return item->isFinished(); });
        endResetModel();
    });
}

// Announces the state the count implies, after a sign-in or offline notice has replaced it in the
// listeners' view.
void SyncActivityTableModel::emitCountState() {
    std::lock_guard const lock(mutex_);
    emit syncStateChanged(activeCount_ <= 0 ? UP_TO_DATE : SYNCING, QString());
}

void SyncActivityTableModel::beginSignIn() {
    Post([this] { emit syncStateChanged(NEED_SIGNIN, QString()); });
}

void SyncActivityTableModel::endSignIn(bool signedIn) {
    // After a failed sign-in nothing is sent, so NEED_SIGNIN remains the last state announced.
    if (signedIn)
        Post([this] { emitCountState(); });
}

void SyncActivityTableModel::beginOffline(std::string const& host) {
    // The host is captured by value, since the caller's string may be gone when the change runs.
    Post([this, host] { emit syncStateChanged(OFFLINE, QString::fromStdString(host)); });
}

void SyncActivityTableModel::endOffline(std::string const&) {
    Post([this] { emitCountState(); });
}

// Gives null for a row out of range. The returned pointer shares ownership, so the item outlives
// its removal from the list.
SyncActivityTableModel::Item SyncActivityTableModel::getItemAt(int row) const {
    std::lock_guard const lock(mutex_);
    if (row < 0 || static_cast<std::size_t>(row) >= items_.size())
        return nullptr;
    return items_[static_cast<std::size_t>(row)];
}

int SyncActivityTableModel::rowCount(QModelIndex const& parent) const {
    // Rows have no children: a view that walks the tree must not find the list again below
    // every row.
    if (parent.isValid())
        return 0;
    std::lock_guard const lock(mutex_);
    return static_cast<int>(items_.size());
}

int SyncActivityTableModel::columnCount(QModelIndex const&) const {
    return 1;
}

QVariant SyncActivityTableModel::data(QModelIndex const& index, int role) const {
    if (role != Qt::ToolTipRole)
        return {};
    Item const item = getItemAt(index.row());
    if (!item)
        return {};
    // A message, such as who holds a flag, takes the place of the usual path or resource name.
    QString const message = item->getMessage();
    if (!message.isEmpty())
        return message;
    return item->getKind() == ITEM_RESOURCE ? item->getText() : item->getPath();
}

SyncActivityTableModel& theSyncActivities() {
    static SyncActivityTableModel activities(5000, 4000);
    return activities;
}

SyncActivityTableModel& theRequestActivities() {
    // With both limits at 0 each finished item leaves as soon as finishOne checks the capacity, so
    // this list holds just what is still running.
    static SyncActivityTableModel activities(0, 0);
    return activities;
}

}  // namespace CorvaneSyncer
