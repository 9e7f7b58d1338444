// The remembered applications as a two-column table (name, path) for the application dialog,
// and the entry each row shows. Entries never change; an edit replaces one by a new one.
#ifndef LAUNCHER_APPLICATIONTABLEMODEL_H
#define LAUNCHER_APPLICATIONTABLEMODEL_H

#include <QAbstractTableModel>
#include <QIcon>
#include <QItemDelegate>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Launcher {

class ApplicationItem {
  public:
    explicit ApplicationItem(boost::filesystem::path path);

    boost::filesystem::path const& getApplicationPath() const { return mPath; }
    std::string const& getApplicationName() const { return mName; }
    QIcon const& getApplicationIcon() const { return mIcon; }

  private:
    boost::filesystem::path const mPath;
    std::string const mName;
    QIcon const mIcon;
};

class ApplicationTableModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    using Item = std::shared_ptr<ApplicationItem const>;

    explicit ApplicationTableModel(QObject* parent = nullptr);

    int rowCount(QModelIndex const& parent = {}) const override;
    int columnCount(QModelIndex const& parent = {}) const override;
    QVariant data(QModelIndex const& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void addItem(Item item);
    // The first entry that is this very object; nothing when there is none.
    void removeItem(Item const& item);
    Item getItemAt(int row) const;
    int getItemCount() const { return static_cast<int>(mItems.size()); }

  private:
    std::vector<Item> mItems;
};

// Draws no focus rectangle around the current cell.
class NoFocusBorderDelegate : public QItemDelegate {
  public:
    using QItemDelegate::QItemDelegate;

  protected:
    void drawFocus(QPainter*, QStyleOptionViewItem const&, QRect const&) const override {}
};

}  // namespace Launcher

#endif
