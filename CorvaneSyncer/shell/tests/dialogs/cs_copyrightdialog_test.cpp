// The about box with its version line and, once, its legal notices; the legal-notices dialog: the
// copyright on one line, then the notices file, or the copyright alone when the file cannot be
// read.
#include "cs_aboutdialog.h"
#include "cs_copyrightdialog.h"
#include "cs_dialogtexts.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include "../cs_test_application.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace CorvaneSyncer {
namespace {

class CopyrightDialogTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        app_ = testing::StartTestApplication<QApplication>("cs_copyrightdialog_test");
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    void TearDown() override { std::filesystem::remove(path_); }

    static QApplication* app_;
    // CTest runs each test in a process of its own, several at once: a name shared between them
    // lets one test's notices file show up in (or vanish from) another.
    std::filesystem::path const path_ =
        std::filesystem::temp_directory_path() / ("cs-copyright-" + std::to_string(::getpid()));
};
QApplication* CopyrightDialogTest::app_ = nullptr;

TEST_F(CopyrightDialogTest, ShowsTheCopyrightOnOneLineThenTheNotices) {
    std::ofstream(path_) << "This product includes <zlib>.\n\n";
    CopyrightDialog const dialog(nullptr, QString::fromStdString(path_.string()));
    QString const text = dialog.browser()->toPlainText();
    EXPECT_FALSE(text.contains('\n' + QString("All rights reserved."))) << text.toStdString();
    EXPECT_TRUE(text.contains("This product includes <zlib>.")) << text.toStdString();
    EXPECT_TRUE(dialog.browser()->toHtml().contains("font-weight"));
    EXPECT_GE(dialog.minimumWidth(), 550);
    EXPECT_GE(dialog.minimumHeight(), 450);
}

TEST_F(CopyrightDialogTest, AnUnreadableNoticesFileLeavesTheCopyrightAlone) {
    CopyrightDialog const dialog(nullptr, QString::fromStdString(path_.string()));
    QTextBrowser probe;
    probe.setHtml(GetCopyrightString().replace("<br/>", " "));
    EXPECT_EQ(dialog.browser()->toPlainText(), probe.toPlainText());
}

TEST_F(CopyrightDialogTest, TheAboutBoxShowsTheVersionAndOpensTheNoticesOnce) {
    QWidget owner;
    auto* const about = new AboutDialog(&owner);
    about->show();
    EXPECT_EQ(about->findChild<QLabel*>("version")->text(), "26.03 CUST (145)");
    EXPECT_TRUE(about->findChild<QLabel*>("copyright")->text().contains(GetCopyrightString()));
    EXPECT_FALSE(about->findChild<QLabel*>()->pixmap().isNull()) << "the icon is in the resources";
    auto* const notices = about->findChild<QPushButton*>();
    ASSERT_NE(notices, nullptr);
    EXPECT_TRUE(notices->isDefault());
    notices->click();
    notices->click();
    auto const opened = owner.findChildren<CopyrightDialog*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened.front()->isVisible());
}

}  // namespace
}  // namespace CorvaneSyncer
