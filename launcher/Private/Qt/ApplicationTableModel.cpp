/*
 * Holds the applications of the dialog as a flat table of two columns, name with icon and path.
 * Each row is a shared ApplicationItem, whose name and icon are worked out from its path once, at
 * construction. Views read through data and headerData, while addItem and removeItem change mItems
 * and announce each change to them. Items are told apart by pointer, not by path.
 */
#include "launcher/ApplicationTableModel.h"

#include <QCoreApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QPixmap>

#include <algorithm>

#include "launcher/ApplicationsList.h"

namespace Launcher {
namespace {

QIcon IconOf(boost::filesystem::path const& path) {
    QFileIconProvider const provider;
    QIcon icon = provider.icon(QFileInfo(QString::fromStdString(path.string())));
    return icon.isNull() ? provider.icon(QFileIconProvider::File) : icon;
}

}  // namespace

// Name and icon are derived from mPath, not from the moved-from parameter, so mPath must be
// declared first.
ApplicationItem::ApplicationItem(boost::filesystem::path path)
    : mPath(std::move(path)), mName(ApplicationDisplayName(mPath)), mIcon(IconOf(mPath)) {}

ApplicationTableModel::ApplicationTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int ApplicationTableModel::rowCount(QModelIndex const& parent) const {
    // A valid parent is a cell, and cells have no children in a table; the same holds for
    // columnCount.
    return parent.isValid() ? 0 : getItemCount();
}

int ApplicationTableModel::columnCount(QModelIndex const& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant ApplicationTableModel::data(QModelIndex const& index, int role) const {
    // An invalid index and a row out of range both end as a null item, for which the view gets an
    // empty value.
    Item const item = index.isValid() ? getItemAt(index.row()) : nullptr;
    if (!item) {
        return {};
    }
    bool const text = role == Qt::DisplayRole || role == Qt::ToolTipRole;
    if (index.column() == 0) {
        if (text) {
            return QString::fromStdString(item->getApplicationName());
        }
        if (role == Qt::DecorationRole) {
            return item->getApplicationIcon();
        }
    } else if (index.column() == 1 && text) {
        return QString::fromStdString(item->getApplicationPath().string());
    }
    return {};
}

QVariant ApplicationTableModel::headerData(int section, Qt::Orientation orientation,
                                           int role) const {
    if (orientation == Qt::Vertical) {
        return {};
    }
    if (section == 0 && role == Qt::DisplayRole) {
        return QCoreApplication::translate("ApplicationTableModel", "applications.column.name");
    }
    if (section == 0 && role == Qt::DecorationRole) {
        // The transparent pixmap takes up the room of an icon in front of the heading of the name
        // column.
        QPixmap blank(18, 18);
        blank.fill(Qt::transparent);
        return blank;
    }
    if (section == 1 && role == Qt::DisplayRole) {
        return QCoreApplication::translate("ApplicationTableModel", "applications.column.path");
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

void ApplicationTableModel::addItem(Item item) {
    int const row = getItemCount();
    // Rows are announced before mItems changes and confirmed afterwards; without this pair,
    // attached views and proxies would keep stale row numbers.
    beginInsertRows({}, row, row);
    mItems.push_back(std::move(item));
    endInsertRows();
}

void ApplicationTableModel::removeItem(Item const& item) {
    // Compares shared pointers: another item with the same path does not match, and an unknown
    // item changes nothing.
    auto const found = std::find(mItems.begin(), mItems.end(), item);
    if (found == mItems.end()) {
        return;
    }
    int const row = static_cast<int>(found - mItems.begin());
    beginRemoveRows({}, row, row);
    mItems.erase(found);
    endRemoveRows();
}

ApplicationTableModel::Item ApplicationTableModel::getItemAt(int row) const {
    if (row < 0 || row >= getItemCount()) {
        return nullptr;
    }
    return mItems[static_cast<std::size_t>(row)];
}

}  // namespace Launcher
