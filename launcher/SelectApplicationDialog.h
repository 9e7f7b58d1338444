// The application dialog: the remembered applications (QuarnelAppLauncher.cfg), which the user
// extends, edits and shrinks, and from which one is chosen to open the fetched file. An
// application that a link named but the user has not remembered is offered as a row of its own;
// it is remembered only when the user opens the file with it.
#ifndef LAUNCHER_SELECTAPPLICATIONDIALOG_H
#define LAUNCHER_SELECTAPPLICATIONDIALOG_H

#include <QDialog>

#include <memory>
#include <optional>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "launcher/ApplicationTableModel.h"
#include "launcher/ApplicationsList.h"

class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class QWidget;

namespace Launcher {

// The widget's own font, two points below the application's.
void setSmallFontSize(QWidget* widget);

class SelectApplicationDialog : public QDialog {
    Q_OBJECT

  public:
    using Item = ApplicationTableModel::Item;

    SelectApplicationDialog(QWidget* parent, boost::filesystem::path const& file,
                            boost::filesystem::path listFile = ApplicationsList::DefaultFile(),
                            std::optional<boost::filesystem::path> offered = std::nullopt);

    std::vector<Item> readApplicationsFromJson();
    void writeApplicationsToJson(std::vector<Item> const& items);
    void populateApplicationsList();
    std::vector<Item> getAllApplications() const;
    Item getSelectedApplication() const;
    void selectApplicationRow(Item const& item);
    void calculateButtonStates();

    QTableView* view() const { return mView; }

  signals:
    void ApplicationPathSelected(boost::filesystem::path const& path);

  public slots:
    void onAddApplicationClicked();
    void onEditApplicationClicked();
    void onRemoveApplicationClicked();
    void onAccepted();

  private:
    ApplicationsList mList;
    Item mOffered;
    QPushButton* mRemoveButton;
    QPushButton* mEditButton;
    QPushButton* mOpenButton;
    QTableView* mView;
    std::shared_ptr<ApplicationTableModel> mModel;
    QSortFilterProxyModel* mProxy;
};

class EditApplicationDialog : public QDialog {
    Q_OBJECT

  public:
    EditApplicationDialog(QWidget* parent, ApplicationTableModel::Item const& item);
    std::string GetNewApplicationPath() const;
    QLineEdit* pathEdit() const { return mPathEdit; }

  public slots:
    void onBrowseClicked();

  private:
    QLineEdit* mPathEdit;
};

}  // namespace Launcher

#endif
