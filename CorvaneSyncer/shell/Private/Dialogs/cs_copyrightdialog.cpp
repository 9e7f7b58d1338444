#include "cs_copyrightdialog.h"

#include "cs_dialogtexts.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace CorvaneSyncer {
namespace {

// The key arrives here as a variable, so each caller wraps its literal in QT_TRANSLATE_NOOP for
// the translation tools to find. A key without a translation is shown as it is.
QString Text(char const* key) {
    return QCoreApplication::translate("CorvaneSyncer::CopyrightDialog", key);
}

}  // namespace

QString CopyrightDialog::NoticesPath() {
    return QCoreApplication::applicationDirPath() + "/../Resources/Licenses/TextInSoftware.txt";
}

CopyrightDialog::CopyrightDialog(QWidget* parent, QString const& noticesPath)
    : QDialog(parent), browser_(new QTextBrowser(this)) {
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                    Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                    Qt::WindowStaysOnTopHint) &
                   ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(Text(QT_TRANSLATE_NOOP("CorvaneSyncer::CopyrightDialog", "copyrightdlg.title")));
    setMinimumSize(550, 450);

    browser_->setReadOnly(true);
    // The about box breaks the copyright into lines; here it runs on as one paragraph.
    browser_->setHtml(GetCopyrightString().replace("<br/>", " ") +
                      ReadCopyrightNotices(noticesPath));

    auto* const done = new QPushButton(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::CopyrightDialog", "copyrightdlg.button.DONE")),
        this);
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);

    auto* const column = new QVBoxLayout(this);
    column->addWidget(browser_);
    column->addWidget(done, 0, Qt::AlignHCenter);
}

}  // namespace CorvaneSyncer
