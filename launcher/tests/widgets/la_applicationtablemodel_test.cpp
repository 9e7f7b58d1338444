/*
 * Checks what the table of applications shows for each role and column, and how it behaves when
 * entries are removed. Items are built from a path alone and held by shared pointer, so a test can
 * tell two entries with the same path apart.
 */
#include "launcher/ApplicationTableModel.h"

#include "la_test_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPixmap>

#include <cstdlib>
#include <memory>

using Launcher::ApplicationItem;
using Launcher::ApplicationTableModel;

namespace {

class ApplicationTableModelTest : public testing::Test {
  protected:
    // Icons and pixmaps need a running QApplication; as a member it outlives the models in the
    // test bodies.
    std::unique_ptr<QApplication> app_ = la_test::MakeApplication();
    static ApplicationTableModel::Item Item(char const* path) {
        return std::make_shared<ApplicationItem const>(path);
    }
};

TEST_F(ApplicationTableModelTest, RowsShowNameIconAndPath) {
    ApplicationTableModel model;
    auto const editor = Item("/usr/share/applications/TextEdit.desktop");
    model.addItem(editor);
    model.addItem(Item("/opt/painter2024"));
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.columnCount(), 2);
    // The name comes from the file name: the extension goes and a blank is put before an inner
    // capital. Likewise painter2024 becomes "Painter 2024".
    EXPECT_EQ(model.data(model.index(0, 0), Qt::DisplayRole).toString(), "Text Edit");
    EXPECT_EQ(model.data(model.index(0, 0), Qt::ToolTipRole).toString(), "Text Edit");
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_EQ(model.data(model.index(0, 1), Qt::DisplayRole).toString(),
              "/usr/share/applications/TextEdit.desktop");
    EXPECT_FALSE(model.data(model.index(0, 1), Qt::DecorationRole).isValid());
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::EditRole).isValid());
    EXPECT_FALSE(model.data(model.index(5, 0), Qt::DisplayRole).isValid());
    EXPECT_EQ(model.data(model.index(1, 0), Qt::DisplayRole).toString(), "Painter 2024");

    // No translator is installed, so the header shows the bare text key.
    EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
              "applications.column.name");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(),
              "applications.column.path");
    EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DecorationRole).value<QPixmap>().size(),
              QSize(18, 18));
    EXPECT_FALSE(model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
}

TEST_F(ApplicationTableModelTest, RemoveTakesThatVeryEntry) {
    ApplicationTableModel model;
    auto const first = Item("/usr/bin/gimp");
    // Same path but another object: a removal by path would take row 0.
    auto const twin = Item("/usr/bin/gimp");
    model.addItem(first);
    model.addItem(twin);
    int removed = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [&](QModelIndex const&, int row, int) { removed = row + 1; });
    model.removeItem(twin);
    EXPECT_EQ(removed, 2);
    ASSERT_EQ(model.getItemCount(), 1);
    EXPECT_EQ(model.getItemAt(0), first);
    // Removing an entry that is no longer there changes nothing.
    model.removeItem(twin);
    EXPECT_EQ(model.getItemCount(), 1);
    EXPECT_EQ(model.getItemAt(1), nullptr);
    EXPECT_EQ(model.getItemAt(-1), nullptr);
}

}  // namespace
