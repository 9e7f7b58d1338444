/*
 * Drives the dialog in which the user picks an application for a document, against a list file in
 * a temporary folder. A test usually writes the list first, opens the dialog on the same file,
 * calls the slots that clicks would call and reads the file again to see what was saved. The paths
 * that the dialogs emit are gathered in the fixture, across all dialogs of one test.
 */
#include "launcher/SelectApplicationDialog.h"

#include "../../../CorvaneSyncer/transport/tests/cs_test_log.h"

#include "la_test_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QTranslator>

#include <cstdlib>
#include <memory>
#include <fstream>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using Launcher::ApplicationsList;
using Launcher::EditApplicationDialog;
using Launcher::SelectApplicationDialog;
using V = std::vector<std::string>;

namespace {

class SelectApplicationDialogTest : public testing::Test {
  protected:
    // Declared first and so destroyed last of the members; the dialogs are locals of the test
    // bodies and are gone before it.
    std::unique_ptr<QApplication> app_ = la_test::MakeApplication();
    void SetUp() override {
        folder_ = fs::temp_directory_path() / fs::unique_path("la-dialog-%%%%%%%%");
        // Only the names are set here; nothing is created, so a test that writes no list meets a
        // missing file.
        file_ = folder_ / "QuarnelAppLauncher.cfg";
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::unique_ptr<SelectApplicationDialog> Dialog(std::optional<fs::path> offered = {}) {
        auto dialog = std::make_unique<SelectApplicationDialog>(nullptr, "/m/jobs/report.pdf",
                                                                file_, offered);
        // Connected before the caller gets the dialog, so no choice is missed. The fixture
        // outlives the dialogs, which keeps the captured pointer valid.
        QObject::connect(dialog.get(), &SelectApplicationDialog::ApplicationPathSelected,
                         [this](fs::path const& path) { emitted_.push_back(path.string()); });
        return dialog;
    }
    static QString Row(SelectApplicationDialog const& dialog, int row, int column = 0) {
        return dialog.view()->model()->index(row, column).data().toString();
    }
    static bool OpenEnabled(SelectApplicationDialog const& dialog) {
        for (auto* button : dialog.findChildren<QPushButton*>()) {
            // Without a translator a button's text is its key, which makes the key usable for the
            // search. The result is false as well when no button bears it.
            if (button->text() == "application.button.open") {
                return button->isEnabled();
            }
        }
        return false;
    }

    cs_test::LogCapture log_;
    fs::path folder_;
    fs::path file_;
    V emitted_;
};

TEST_F(SelectApplicationDialogTest, FirstUseShowsAnEmptyListWithNothingToOpen) {
    auto dialog = Dialog();
    EXPECT_EQ(dialog->view()->model()->rowCount(), 0);
    EXPECT_EQ(dialog->getSelectedApplication(), nullptr);
    EXPECT_FALSE(OpenEnabled(*dialog));
    bool logged = false;
    for (auto const& line : log_.Lines()) {
        logged = logged || line.find("Could not read the applications list") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(SelectApplicationDialogTest, ListIsSortedByNameAndTheChoiceIsEmitted) {
    // Written out of order on purpose: the rows must come sorted by the shown name, Gimp, Text
    // Edit, Zed.
    ApplicationsList(file_).Write({"/usr/bin/zed", "/opt/TextEdit.app", "/usr/bin/gimp"});
    auto dialog = Dialog();
    ASSERT_EQ(dialog->view()->model()->rowCount(), 3);
    EXPECT_EQ(Row(*dialog, 0), "Gimp");
    EXPECT_EQ(Row(*dialog, 1), "Text Edit");
    EXPECT_EQ(Row(*dialog, 2), "Zed");
    // Nothing has been clicked yet: the first row is already selected when the dialog opens, so
    // there is something to open.
    EXPECT_TRUE(OpenEnabled(*dialog));
    ASSERT_NE(dialog->getSelectedApplication(), nullptr);
    EXPECT_EQ(dialog->getSelectedApplication()->getApplicationPath(), "/usr/bin/gimp");

    dialog->view()->selectRow(1);
    dialog->accept();
    EXPECT_EQ(emitted_, V{"/opt/TextEdit.app"});
    auto again = Dialog();
    again->reject();
    // Still the one path from the first dialog, as a rejected dialog emits nothing.
    EXPECT_EQ(emitted_.size(), 1u);
}

TEST_F(SelectApplicationDialogTest, RemoveAndEditWriteTheList) {
    ApplicationsList(file_).Write({"/usr/bin/gimp", "/usr/bin/zed"});
    auto dialog = Dialog();
    dialog->onRemoveApplicationClicked();  // the first row: Gimp
    // The removal is in the file at once, without the dialog being accepted.
    EXPECT_EQ(ApplicationsList::ReadFile(file_), V{"/usr/bin/zed"});

    dialog->view()->selectRow(0);
    // The edit slot below blocks in its own modal dialog, so the answer has to be queued
    // beforehand; the timer fires once that dialog's event loop runs.
    QTimer::singleShot(0, [] {
        auto* const edit = qobject_cast<EditApplicationDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(edit, nullptr);
        edit->grab().save("edit_application_dialog.png");
        edit->pathEdit()->setText("/opt/Zed2.app");
        edit->accept();
    });
    dialog->onEditApplicationClicked();
    EXPECT_EQ(ApplicationsList::ReadFile(file_), V{"/opt/Zed2.app"});
    // The name is derived anew from the edited path: Zed2.app becomes "Zed 2".
    EXPECT_EQ(dialog->getSelectedApplication()->getApplicationName(), "Zed 2");
}

// A link's application is offered, not run; it joins the list when the user opens with it.
TEST_F(SelectApplicationDialogTest, OfferedApplicationIsRememberedOnlyWhenChosen) {
    ApplicationsList(file_).Write({"/usr/bin/gimp"});
    {
        auto dialog = Dialog(fs::path("/tmp/Offered.app"));
        // The offered application stands beside the one from the file and is the selected row.
        ASSERT_EQ(dialog->view()->model()->rowCount(), 2);
        EXPECT_EQ(dialog->getSelectedApplication()->getApplicationPath(), "/tmp/Offered.app");
        dialog->onRemoveApplicationClicked();
        // Taking the offered entry off leaves the file as it was, since it had never been written
        // there.
        EXPECT_EQ(ApplicationsList::ReadFile(file_), V{"/usr/bin/gimp"});
        dialog->reject();
    }
    // The picture in English, as a user sees it.
    QTranslator english;
    ASSERT_TRUE(english.load("QuarnelAppLauncher_en", LA_TRANSLATIONS));
    // Installed before the dialog is built, so that its texts are already looked up in English.
    QCoreApplication::installTranslator(&english);
    auto dialog = Dialog(fs::path("/tmp/Offered.app"));
    dialog->resize(700, 450);
    dialog->grab().save("select_application_dialog.png");
    QCoreApplication::removeTranslator(&english);
    dialog->accept();
    // A single path although two dialogs were opened: the rejected one added nothing.
    EXPECT_EQ(emitted_, V{"/tmp/Offered.app"});
    // Accepting is what puts the offered path into the file, after the entry that was there.
    EXPECT_EQ(ApplicationsList::ReadFile(file_), (V{"/usr/bin/gimp", "/tmp/Offered.app"}));
}

}  // namespace
