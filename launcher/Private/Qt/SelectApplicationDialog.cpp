/*
 * Lets the user pick the application for a file and maintain the remembered list. The constructor
 * fills mModel from the list file and adds the offered application, if there is one; the view
 * shows the model through a sorting proxy, so view rows and model rows differ and must be mapped.
 * Add, edit and remove change the model, then write the whole list back at once, even if the
 * dialog is cancelled later. Accepting emits the selected path. mOffered marks the one item that
 * is kept out of the file until it is chosen.
 */
#include "launcher/SelectApplicationDialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QWindow>

#include <algorithm>

namespace Launcher {
namespace {

QPushButton* MakeButton(QString const& text, QWidget* parent) {
    auto* const button = new QPushButton(text, parent);
    // In a dialog, an auto-default button takes over the Enter key when it has the focus. Switched
    // off, Enter stays with the button that is set as default.
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

QString ToQt(boost::filesystem::path const& path) {
    return QString::fromStdString(path.string());
}

// The dialogs' texts are looked up under their class names, as the translation files have them.
QString InSelect(char const* key) {
    return QCoreApplication::translate("SelectApplicationDialog", key);
}
QString InEdit(char const* key) {
    return QCoreApplication::translate("EditApplicationDialog", key);
}

// A text without its translation is the bare key: the argument then follows it.
QString WithArgument(QString const& text, QString const& argument) {
    return text.contains("%1") ? text.arg(argument) : text + " " + argument;
}

}  // namespace

void setSmallFontSize(QWidget* widget) {
    QFont font = QApplication::font();
    font.setPointSize(font.pointSize() - 2);
    widget->setFont(font);
}

SelectApplicationDialog::SelectApplicationDialog(QWidget* parent,
                                                 boost::filesystem::path const& file,
                                                 boost::filesystem::path listFile,
                                                 std::optional<boost::filesystem::path> offered)
    : QDialog(parent),
      mList(std::move(listFile)),
      mOffered(offered ? std::make_shared<ApplicationItem const>(*offered) : nullptr),
      mRemoveButton(MakeButton(InSelect("applications.button.remove"), this)),
      mEditButton(MakeButton(InSelect("applications.button.edit"), this)),
      mOpenButton(MakeButton(InSelect("application.button.open"), this)),
      mView(new QTableView(this)),
      mModel(std::make_shared<ApplicationTableModel>()),
      mProxy(new QSortFilterProxyModel(this)) {
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowStaysOnTopHint);
    setMinimumSize(700, 450);

    mProxy->setSourceModel(mModel.get());
    // Rows added later are sorted in at once, so a new item may appear anywhere in the view.
    mProxy->setDynamicSortFilter(true);
    // setModel gives the view a new selection model, so the connection to selectionModel below has
    // to come after it.
    mView->setModel(mProxy);
    mView->setSortingEnabled(true);
    mView->sortByColumn(0, Qt::AscendingOrder);
    mView->setFrameShape(QFrame::Box);
    mView->setSelectionMode(QAbstractItemView::SingleSelection);
    mView->setSelectionBehavior(QAbstractItemView::SelectRows);
    mView->setShowGrid(false);
    mView->setItemDelegate(new NoFocusBorderDelegate(mView));
    mView->setColumnWidth(0, 250);
    mView->verticalHeader()->setDefaultSectionSize(20);
    mView->verticalHeader()->hide();
    QHeaderView* const header = mView->horizontalHeader();
    header->setHighlightSections(false);
    header->setSectionsClickable(true);
    header->setStretchLastSection(true);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    mView->setAlternatingRowColors(true);
    QPalette palette = mView->palette();
    palette.setColor(QPalette::All, foregroundRole(), QColor(157, 157, 157));
    mView->setPalette(palette);
    setSmallFontSize(header);
    setSmallFontSize(mView);

    auto* const caption =
        new QLabel(InSelect("applications.caption.chooseapplicationtoopenfile"), this);
    caption->setWordWrap(true);
    auto* const fileLabel = new QLabel(
        WithArgument(InSelect("applications.caption.file"), ToQt(file.filename())), this);
    QPushButton* const add = MakeButton(InSelect("applications.button.add"), this);
    QPushButton* const cancel = MakeButton(InSelect("application.button.cancel"), this);
    mOpenButton->setDefault(true);

    // Rows 3 to 6 hold the table, with three buttons beside it. Row 6 has no button and takes the
    // spare height, which keeps the buttons at the top.
    auto* const grid = new QGridLayout(this);
    grid->addWidget(caption, 0, 0, 1, 2);
    grid->addWidget(fileLabel, 1, 0, 1, 2);
    grid->setRowMinimumHeight(2, 10);
    grid->addWidget(mView, 3, 0, 4, 1);
    grid->addWidget(add, 3, 1);
    grid->addWidget(mEditButton, 4, 1);
    grid->addWidget(mRemoveButton, 5, 1);
    grid->setRowStretch(6, 1);
    grid->setRowMinimumHeight(7, 20);
    auto* const buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(mOpenButton);
    buttons->addStretch();
    grid->addLayout(buttons, 8, 0, 1, 2);
    grid->setRowMinimumHeight(9, 10);

    connect(add, &QPushButton::clicked, this, &SelectApplicationDialog::onAddApplicationClicked);
    connect(mEditButton, &QPushButton::clicked, this,
            &SelectApplicationDialog::onEditApplicationClicked);
    connect(mRemoveButton, &QPushButton::clicked, this,
            &SelectApplicationDialog::onRemoveApplicationClicked);
    // Open, cancel and a double click only end the dialog; the chosen path is reported by
    // onAccepted, which every accept reaches through the accepted signal.
    connect(mOpenButton, &QPushButton::pressed, this, &QDialog::accept);
    connect(cancel, &QPushButton::pressed, this, &QDialog::reject);
    connect(mView, &QTableView::doubleClicked, this, &QDialog::accept);
    connect(this, &QDialog::accepted, this, &SelectApplicationDialog::onAccepted);
    connect(mView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &SelectApplicationDialog::calculateButtonStates);

    populateApplicationsList();
    // Nothing is selected in an empty list: nothing to edit, remove or open.
    calculateButtonStates();
    raise();
    activateWindow();
}

// Each call makes new items, which never equal those already in the model, even for the same path.
std::vector<SelectApplicationDialog::Item> SelectApplicationDialog::readApplicationsFromJson() {
    std::vector<Item> items;
    for (std::string const& path : mList.Read()) {
        items.push_back(std::make_shared<ApplicationItem const>(path));
    }
    return items;
}

// Replaces the stored list with the given items. The offered one is skipped by pointer, so
// changing other rows does not remember it by the way.
void SelectApplicationDialog::writeApplicationsToJson(std::vector<Item> const& items) {
    std::vector<std::string> paths;
    for (Item const& item : items) {
        if (item != mOffered) {
            paths.push_back(item->getApplicationPath().string());
        }
    }
    mList.Write(paths);
}

// Appends to the model without clearing it, so a second call would show the remembered rows twice.
// The offered application is selected if there is one, otherwise the first row in sorted order.
void SelectApplicationDialog::populateApplicationsList() {
    for (Item const& item : readApplicationsFromJson()) {
        mModel->addItem(item);
    }
    if (mOffered) {
        mModel->addItem(mOffered);
        selectApplicationRow(mOffered);
        return;
    }
    mView->selectRow(0);
}

// Goes by model rows, so the order written to the file does not depend on how the view is sorted.
std::vector<SelectApplicationDialog::Item> SelectApplicationDialog::getAllApplications() const {
    std::vector<Item> items;
    for (int row = 0; row < mModel->getItemCount(); ++row) {
        items.push_back(mModel->getItemAt(row));
    }
    return items;
}

// Null when no row is selected. The view's row is mapped back first: with "Zed" and "Ant" in the
// model, "Ant" is row 0 in the view but row 1 in the model.
SelectApplicationDialog::Item SelectApplicationDialog::getSelectedApplication() const {
    QModelIndexList const rows = mView->selectionModel()->selectedRows();
    if (rows.size() != 1) {
        return nullptr;
    }
    return mModel->getItemAt(mProxy->mapToSource(rows.front()).row());
}

// Searches the model's rows, then maps to the proxy, the reverse of getSelectedApplication. An
// item that is not in the model leaves the selection as it is.
void SelectApplicationDialog::selectApplicationRow(Item const& item) {
    for (int row = 0; row < mModel->getItemCount(); ++row) {
        if (mModel->getItemAt(row) == item) {
            QModelIndex const index = mProxy->mapFromSource(mModel->index(row, 0));
            mView->selectionModel()->select(
                index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            return;
        }
    }
}

// Runs at each change of the selection. Edit, remove and open act on the selected row, so they are
// enabled together; the focus then returns to the table for the arrow keys.
void SelectApplicationDialog::calculateButtonStates() {
    bool const selected = mView->selectionModel()->hasSelection();
    mEditButton->setEnabled(selected);
    mRemoveButton->setEnabled(selected);
    mOpenButton->setEnabled(selected);
    if (selected) {
        mView->setFocus();
    }
}

void SelectApplicationDialog::onAddApplicationClicked() {
    QString const chosen = QFileDialog::getOpenFileName(this, "Select Application");
    // An empty name means that the file dialog was cancelled.
    if (chosen.isEmpty()) {
        return;
    }
    auto const item =
        std::make_shared<ApplicationItem const>(QDir::toNativeSeparators(chosen).toStdString());
    // No check for duplicates: adding the same path twice gives two rows, each with its own item.
    mModel->addItem(item);
    selectApplicationRow(item);
    writeApplicationsToJson(getAllApplications());
}

void SelectApplicationDialog::onEditApplicationClicked() {
    // This shared pointer keeps the old item alive after its row has been removed.
    Item const old = getSelectedApplication();
    if (!old) {
        return;
    }
    EditApplicationDialog edit(this, old);
    if (edit.exec() != QDialog::Accepted) {
        return;
    }
    // Items are constant, so an edit replaces the item with a new one instead of changing its
    // path.
    auto const item = std::make_shared<ApplicationItem const>(edit.GetNewApplicationPath());
    mModel->addItem(item);
    mModel->removeItem(old);
    selectApplicationRow(item);
    writeApplicationsToJson(getAllApplications());
}

void SelectApplicationDialog::onRemoveApplicationClicked() {
    // Without a selection the pointer is null, and neither the model nor the file is touched.
    if (Item const item = getSelectedApplication()) {
        mModel->removeItem(item);
        writeApplicationsToJson(getAllApplications());
    }
}

void SelectApplicationDialog::onAccepted() {
    Item const item = getSelectedApplication();
    if (item && item == mOffered) {
        // Chosen by the user now: remembered from here on.
        mOffered = nullptr;
        writeApplicationsToJson(getAllApplications());
    }
    emit ApplicationPathSelected(item ? item->getApplicationPath() : boost::filesystem::path());
}

// Edits a copy of the path in a text field and leaves the item alone. The caller reads
// GetNewApplicationPath after an accepted exec and builds the new item itself.
EditApplicationDialog::EditApplicationDialog(QWidget* parent,
                                             ApplicationTableModel::Item const& item)
    : QDialog(parent), mPathEdit(new QLineEdit(ToQt(item->getApplicationPath()), this)) {
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setMinimumWidth(500);
    auto* const info = new QLabel(WithArgument(InEdit("applications.info.newpathforapplication"),
                                               QString::fromStdString(item->getApplicationName())),
                                  this);
    info->setWordWrap(true);
    QPushButton* const browse = MakeButton(InEdit("applications.button.browse"), this);
    QPushButton* const accept = MakeButton(InEdit("applications.button.accept"), this);
    QPushButton* const cancel = MakeButton(InEdit("applications.button.cancel"), this);
    // Enter in the path field triggers this button, since the others are not auto-default.
    accept->setDefault(true);

    auto* const grid = new QGridLayout(this);
    grid->addWidget(info, 0, 0, 1, 2);
    auto* const pathRow = new QHBoxLayout();
    pathRow->addWidget(mPathEdit);
    pathRow->addWidget(browse);
    grid->addLayout(pathRow, 1, 0, 1, 2);
    grid->setRowMinimumHeight(7, 20);
    auto* const buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(accept);
    buttons->addStretch();
    grid->addLayout(buttons, 8, 0, 1, 2);
    grid->setRowMinimumHeight(9, 10);

    connect(accept, &QPushButton::pressed, this, &QDialog::accept);
    connect(cancel, &QPushButton::pressed, this, &QDialog::reject);
    connect(browse, &QPushButton::pressed, this, &EditApplicationDialog::onBrowseClicked);
    raise();
    activateWindow();
}

// The field's text as it stands; nothing here checks that such a file exists.
std::string EditApplicationDialog::GetNewApplicationPath() const {
    return mPathEdit->text().toStdString();
}

void EditApplicationDialog::onBrowseClicked() {
    QString const chosen =
        QFileDialog::getOpenFileName(this, InEdit("applications.browse.selectapplication"));
    // A cancelled file dialog keeps the typed path. A chosen one only fills the field and counts
    // once the dialog is accepted.
    if (!chosen.isEmpty()) {
        mPathEdit->setText(QDir::toNativeSeparators(chosen));
    }
}

}  // namespace Launcher
