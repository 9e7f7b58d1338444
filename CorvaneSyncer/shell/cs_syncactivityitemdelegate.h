#pragma once
// Paints one row of an activity list: the item's icon, its name, and below it either what is
// being done with a thin progress bar, or the outcome and how long ago it finished.

#include "cs_syncactivity.h"

#include <QDateTime>
#include <QFont>
#include <QPoint>
#include <QStyledItemDelegate>

#include <cstdint>
#include <functional>
#include <vector>

namespace CorvaneSyncer {

// The translation key of what a row says is being done or was done.
char const* ActivityStatusKey(ItemKind kind, ActivityType type, bool running, bool failed,
                              bool hasMessage);
// How long ago an item finished, `seconds` before now, on `finished`.
QString ActivityAgeText(std::int64_t seconds, QDate const& finished);

// `text` cut at the end, with "...", so that it is at most `width` pixels wide in `font`.
QString ElideToWidth(QString const& text, QFont const& font, int width);

class SyncActivityItemDelegate : public QStyledItemDelegate {
    Q_OBJECT

  public:
    // The rows are 65 pixels high; `preferredWidth` serves only for the size hint. `now` tells
    // the time that ages are counted to (the clock when empty).
    SyncActivityItemDelegate(QObject* parent, int preferredWidth,
                             std::function<QDateTime()> now = {});

    void paint(QPainter* painter, QStyleOptionViewItem const& option,
               QModelIndex const& index) const override;
    QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override;

    struct RowText {
        QString text;
        QPoint baseline;
        QFont font;
    };
    // The texts a row of `item` shows in `row`, each where it starts, the painter's font being
    // `font`.
    std::vector<RowText> rowTexts(SyncActivityItem const& item, QRect const& row,
                                  QFont const& font) const;

  private:
    QString statusText(SyncActivityItem const& item) const;

    int preferredWidth_;
    std::function<QDateTime()> now_;
};

}  // namespace CorvaneSyncer
