/*
 * Draws one row of the activity list and words its status. paint fetches the item from the table
 * model and asks rowTexts for two lines already cut to the row; rowTexts in turn gets the second
 * line from statusText. The free functions below pick the translation key, the age wording and the
 * cut from plain values, so they need neither a painter nor a model. The clock can be passed to
 * the constructor, which makes the ages repeatable.
 */
#include "cs_syncactivityitemdelegate.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionProgressBar>

namespace CorvaneSyncer {
namespace {

// The vertical offsets in paint and rowTexts are measured for this height. The progress bar starts
// at 51 and is 65 - 61 = 4 pixels high, so a smaller row would leave it no height.
constexpr int kRowHeight = 65;
// Clears the icon, whose widest form ends at 12 + 50 = 62. Of kReserved, 96 - 71 = 25 pixels
// remain for the right margin.
constexpr int kTextLeft = 71;
// The icon column on the left and a margin on the right that no text or bar enters.
constexpr int kReserved = 96;

QString Text(char const* key) {
    return QCoreApplication::translate("CorvaneSyncer::SyncActivityItemDelegate", key);
}

// A translation with its %1, and the bare text where the catalogue has no number to fill.
QString Counted(char const* key, std::int64_t count) {
    // Without a matching translation, translate returns the key itself, which has no %1; calling
    // arg on such a text would log a warning.
    QString const text = Text(key);
    return text.contains(QLatin1String("%1")) ? text.arg(count) : text;
}

// The pointers refer to string literals, so a Keys can be copied and returned freely.
struct Keys {
    char const* running;
    char const* finished;
    char const* failed;
};

// The macros leave the literals as they are and only mark them for the translation tools. Their
// context must equal the one in Text, or the lookup misses.
Keys KeysOf(ItemKind kind, ActivityType type) {
    if (kind != ITEM_RESOURCE) {
        switch (type) {
            case ACTIVITY_UPLOAD:
                return {QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.UPLOADING"),
                        QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.UPLOADED"),
                        QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.UPLOADFAILED")};
            case ACTIVITY_DOWNLOAD:
                return {QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.DOWNLOADING"),
                        QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.DOWNLOADED"),
                        QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.DOWNLOADFAILED")};
            case ACTIVITY_REMOVE:
                return {QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.REMOVING"),
                        QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.REMOVED"),
                        QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.REMOVEFAILED")};
            case ACTIVITY_RENAME:
                return {QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.RENAMING"),
                        QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.RENAMED"),
                        QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                          "traywindow.list.action.RENAMEFAILED")};
            default:
                break;
        }
    }
    // Reached by an ITEM_RESOURCE of whatever type, and by other kinds whose type has no case
    // above.
    return {QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                              "traywindow.list.action.SYNCING"),
            QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                              "traywindow.list.action.SYNCED"),
            QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                              "traywindow.list.action.SYNCFAILED")};
}

// A font sized in pixels reports a point size of -1, so the size must grow in the unit that was
// set: 9 pt becomes 11 pt, 12 px becomes 15 px.
QFont Enlarged(QFont font) {
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() + 2);
    else
        font.setPixelSize(font.pixelSize() + 3);
    return font;
}

// The pixmap can come back smaller than the 48 by 48 asked for; paint scales it into a fixed
// square. `suspended` matters just for the kinds in the default case.
QPixmap Icon(SyncActivityItem const& item, bool suspended) {
    QFileIconProvider const icons;
    switch (item.getKind()) {
        case ITEM_FILE:
            return icons.icon(QFileInfo(item.getPath())).pixmap(48, 48);
        case ITEM_FOLDER:
            return icons.icon(QFileIconProvider::Folder).pixmap(48, 48);
        default:
            return QPixmap(suspended ? ":/Resources/dataresource_waiting.png"
                                     : ":/Resources/dataresource.png");
    }
}

}  // namespace

// `running` is tested first, so `failed` has no effect until the item finishes. A message changes
// the key just for a running ITEM_RESOURCE: with one it reads as suspended, while a running upload
// of another kind keeps UPLOADING.
char const* ActivityStatusKey(ItemKind kind, ActivityType type, bool running, bool failed,
                              bool hasMessage) {
    Keys const keys = KeysOf(kind, type);
    if (running)
        return kind == ITEM_RESOURCE && hasMessage
                   ? QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                       "traywindow.list.action.SYNCSUSPENDED")
                   : keys.running;
    return failed ? keys.failed : keys.finished;
}

// The tests run from the largest age down and each relies on the ones before it having returned,
// so their order matters. Exactly 432000 seconds still reads as 5 days; one second more gives the
// date.
QString ActivityAgeText(std::int64_t const seconds, QDate const& finished) {
    // The C locale keeps the month name in English whatever the user's language.
    if (seconds > 432000)
        return QLocale::c().toString(finished, QStringLiteral("yyyy-MMM-dd"));
    std::int64_t const hours = seconds / 3600;
    // Whole days, rounded down: 200000 seconds are 55 hours, and 55 / 24 gives 2.
    if (seconds >= 172800)
        //: %1 is the number of days
        return Counted(QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                         "traywindow.list.duration.days"),
                       hours / 24);
    if (seconds >= 86400)
        return Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                      "traywindow.list.duration.1day"));
    if (seconds > 3600)
        //: %1 is the number of hours
        return Counted(QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                         "traywindow.list.duration.hours"),
                       hours);
    if (seconds == 3600)
        return Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                      "traywindow.list.duration.1hour"));
    // Ages of an hour or more have returned by now, so the remainder changes nothing: 3599 / 60 is
    // 59.
    if (seconds >= 120)
        //: %1 is the number of minutes
        return Counted(QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                         "traywindow.list.duration.minutes"),
                       seconds / 60 % 60);
    if (seconds >= 60)
        return Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                      "traywindow.list.duration.1minute"));
    if (seconds >= 2)
        //: %1 is the number of seconds
        return Counted(QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                         "traywindow.list.duration.seconds"),
                       seconds % 60);
    // Takes 1 and 0, and also a negative age, as when the clock was set back after the item
    // finished.
    return Text(QT_TRANSLATE_NOOP("CorvaneSyncer::SyncActivityItemDelegate",
                                  "traywindow.list.duration.1second"));
}

// Drops characters from the end until the rest fits beside the dots. With a width of 100 and dots
// 9 wide, the kept part may take 91. The whole remainder is measured again after each cut.
QString ElideToWidth(QString const& text, QFont const& font, int const width) {
    QFontMetrics const metrics(font);
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    // Negative when even the dots are wider than the row. The loop then ends on the empty string,
    // and the dots alone are returned.
    int const room = width - metrics.horizontalAdvance(QStringLiteral("..."));
    QString cut = text;
    while (!cut.isEmpty() && metrics.horizontalAdvance(cut) > room)
        cut.chop(1);
    return cut + QStringLiteral("...");
}

// An empty `now` is allowed and means the system clock; statusText makes that choice.
SyncActivityItemDelegate::SyncActivityItemDelegate(QObject* parent, int const preferredWidth,
                                                   std::function<QDateTime()> now)
    : QStyledItemDelegate(parent), preferredWidth_(preferredWidth), now_(std::move(now)) {}

QSize SyncActivityItemDelegate::sizeHint(QStyleOptionViewItem const& /*option*/,
                                         QModelIndex const& /*index*/) const {
    // The hint is the same for each index, which the tray window's list counts on when it declares
    // uniform item sizes. A preferred width of 360 gives 348.
    return {preferredWidth_ - 12, kRowHeight};
}

QString SyncActivityItemDelegate::statusText(SyncActivityItem const& item) const {
    bool const running = !item.isFinished();
    QString status = Text(ActivityStatusKey(item.getKind(), item.getType(), running,
                                            item.hasFailed(), !item.getMessage().isEmpty()));
    if (running) {
        // Kinds other than files add their info text after the action while they run.
        if (item.getKind() != ITEM_FILE)
            status += QStringLiteral("   ") + item.getInfo();
        return status;
    }
    QDateTime const now = now_ ? now_() : QDateTime::currentDateTime();
    // A finished item without a finish time counts as finished now, so its age is 0.
    QDateTime const finished = item.getFinishTime().value_or(now);
    return status + QStringLiteral(" - ") + ActivityAgeText(finished.secsTo(now), finished.date());
}

// The status line is cut like the name: a long translation or file name must not run past the
// row into the next column or off the window.
std::vector<SyncActivityItemDelegate::RowText> SyncActivityItemDelegate::rowTexts(
    SyncActivityItem const& item, QRect const& row, QFont const& font) const {
    // A row 348 wide leaves 252 pixels for text.
    int const room = row.width() - kReserved;
    // The name is cut with the same enlarged font that is returned for drawing it; measuring with
    // the plain one would let it run too far.
    QFont const large = Enlarged(font);
    // A running item's status sits 4 pixels higher to make room for the bar.
    int const statusTop = item.isFinished() ? 45 : 41;
    // paint reads these by position: name first, status second.
    return {
        {ElideToWidth(item.getText(), large, room), row.topLeft() + QPoint(kTextLeft, 26), large},
        {ElideToWidth(statusText(item), font, room), row.topLeft() + QPoint(kTextLeft, statusTop),
         font}};
}

void SyncActivityItemDelegate::paint(QPainter* painter, QStyleOptionViewItem const& option,
                                     QModelIndex const& index) const {
    // Gives null if the view shows another model, a proxy included; the row then stays blank.
    auto const* const list = qobject_cast<SyncActivityTableModel const*>(index.model());
    auto const item = list != nullptr ? list->getItemAt(index.row()) : nullptr;
    if (item == nullptr)
        return;
    QRect const row = option.rect;
    bool const running = !item->isFinished();
    bool const failed = item->isFinished() && item->hasFailed();
    painter->save();
    // The lines are measured with the painter's own font, so the cut matches what is drawn.
    auto const texts = rowTexts(*item, row, painter->font());
    painter->setFont(texts[0].font);
    painter->drawText(texts[0].baseline, texts[0].text);
    painter->setFont(texts[1].font);
    // Set after the name is drawn, so just the status turns red; restore takes the colour back
    // before the bar and the separator.
    if (failed)
        painter->setPen(Qt::red);
    painter->drawText(texts[1].baseline, texts[1].text);
    painter->restore();

    if (running) {
        QStyleOptionProgressBar bar;
        bar.rect = QRect(row.left() + kTextLeft, row.top() + 51, row.width() - kReserved,
                         row.height() - 61);
        bar.minimum = 0;
        bar.maximum = 100;
        // A negative progress is drawn as an empty bar.
        bar.progress = std::max(item->getProgress(), 0);
        bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
        bar.textVisible = false;
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
    }

    // The same condition under which ActivityStatusKey reports a suspended sync; change both
    // together, or icon and text disagree.
    bool const suspended =
        running && item->getKind() == ITEM_RESOURCE && !item->getMessage().isEmpty();
    QPixmap const icon = Icon(*item, suspended);
    QPoint const corner = row.topLeft() + QPoint(12, 8);
    if (item->getKind() == ITEM_FILE)
        painter->drawPixmap(QRect(corner, QSize(50, 50)), icon);
    else
        painter->drawPixmap(QRect(corner, QSize(48, 48)), icon);

    // The painter also serves the view's other rows, and restore has already run, so the pen is
    // put back by hand.
    QPen const pen = painter->pen();
    painter->setPen(QColor(230, 230, 230));
    // QRect's bottom is top + height - 1, so the line lies inside this row: y 64 for a row at 0.
    painter->drawLine(row.left() + 1, row.bottom(), row.right(), row.bottom());
    painter->setPen(pen);
}

}  // namespace CorvaneSyncer
