#include "cs_aboutdialog.h"

#include "cs_copyrightdialog.h"
#include "cs_dialogtexts.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace CorvaneSyncer {
namespace {

// The context must match the one in the QT_TRANSLATE_NOOP marks, or the lookup finds nothing and
// returns the key itself.
QString Text(char const* key) {
    return QCoreApplication::translate("CorvaneSyncer::AboutDialog", key);
}

QLabel* Centred(QString const& text, QWidget* parent) {
    auto* const label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    // CustomizeWindowHint switches off the default window decorations, so the title bar and system
    // menu have to be requested by name. The mask comes last to remove the help button.
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                    Qt::WindowSystemMenuHint | Qt::WindowStaysOnTopHint) &
                   ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(Text(QT_TRANSLATE_NOOP("CorvaneSyncer::AboutDialog", "aboutdlg.title")));

    auto* const icon = Centred({}, this);
    icon->setPixmap(QPixmap(":/Resources/about_icon_96.png"));
    auto* const product = Centred(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::AboutDialog", "aboutdlg.caption.product")), this);
    product->setStyleSheet("font-weight: bold");
    auto* const version = Centred(QString("%1 %2 (%3)").arg("26.03", "CUST", "145"), this);
    version->setObjectName("version");
    auto* const copyright =
        Centred("<div style = 'text-align:center'>" + GetCopyrightString() + "</div>", this);
    copyright->setObjectName("copyright");
    auto* const notices = new QPushButton(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::AboutDialog", "aboutdlg.button.copyright")), this);
    notices->setDefault(true);
    connect(notices, &QPushButton::clicked, this, &AboutDialog::slotLegalNotice);

    auto* const column = new QVBoxLayout(this);
    column->addWidget(icon);
    column->addWidget(product);
    column->addWidget(version);
    column->addWidget(copyright);
    column->addStretch();
    column->addWidget(notices, 0, Qt::AlignHCenter);
    // Ties the window to the size its contents ask for, so the user cannot resize it.
    column->setSizeConstraint(QLayout::SetFixedSize);
}

void AboutDialog::slotLegalNotice() {
    // Owned by the about box's owner; an about box of its own owns it when it has none.
    if (copyright_ == nullptr)
        copyright_ = new CopyrightDialog(parentWidget() ? parentWidget() : this);
    // A notices window that is already open may lie behind others; show alone would not bring it
    // forward.
    copyright_->show();
    copyright_->activateWindow();
    copyright_->raise();
}

}  // namespace CorvaneSyncer
