/*
 * Asks whether a deletion should also be made on the server and hands the yes or no to a waiting
 * promise. Both buttons and the dialog's own reject end in Reply, which passes on the first answer
 * and drops later ones. Delete means true; skipping or closing the window means false.
 */
#include "cs_confirmationdialog.h"

#include "cs_dialogparts.h"
#include "cs_signalemitter.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace CorvaneSyncer {
namespace {

QString Text(char const* key) {
    return QCoreApplication::translate("CorvaneSyncer::ConfirmationDialog", key);
}

}  // namespace

// The promise is kept as a bare pointer, so it must stay alive until Reply has passed it on.
ConfirmationDialog::ConfirmationDialog(QString const& name, std::promise<bool>* promise)
    : promise_(promise) {
    dialogparts::SetQuestionFrame(*this);
    setWindowTitle(Text(
        QT_TRANSLATE_NOOP("CorvaneSyncer::ConfirmationDialog", "confirm.title.DELETECONFIRM")));

    auto* const icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
    auto* const nameLabel = new QLabel(name, this);
    QFont nameFont = dialogparts::Enlarged(font());
    nameFont.setWeight(QFont::Bold);
    nameLabel->setFont(nameFont);

    auto* const texts = new QVBoxLayout;
    texts->addWidget(new QLabel(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConfirmationDialog", "confirm.title.text")), this));
    texts->addSpacing(5);
    texts->addWidget(nameLabel);
    texts->addSpacing(5);
    texts->addWidget(new QLabel(Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConfirmationDialog",
                                                       "confirm.caption.DELETE_SERVER")),
                                this));
    auto* const top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addSpacing(20);
    top->addLayout(texts);

    auto* const buttons = new QDialogButtonBox(this);
    auto* const deleteButton =
        buttons->addButton(Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConfirmationDialog",
                                                  "confirm.button.DELETE_SERVER")),
                           QDialogButtonBox::AcceptRole);
    auto* const skipButton =
        buttons->addButton(Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConfirmationDialog",
                                                  "confirm.button.SKIP_DELETE_SERVER")),
                           QDialogButtonBox::RejectRole);
    // Push buttons in a dialog are auto-default, so a focused delete button would take over the
    // Enter key. With this off and skip as the default, Enter skips the deletion unless the user
    // presses delete itself.
    deleteButton->setAutoDefault(false);
    deleteButton->setDefault(false);
    skipButton->setDefault(true);
    skipButton->setFocus();
    connect(deleteButton, &QPushButton::clicked, this, &ConfirmationDialog::slotDelete);
    connect(skipButton, &QPushButton::clicked, this, &ConfirmationDialog::slotSkip);

    auto* const column = new QVBoxLayout(this);
    column->addLayout(top);
    column->addSpacing(10);
    column->addWidget(dialogparts::SunkenLine(this));
    column->addWidget(buttons);
}

void ConfirmationDialog::slotDelete() {
    Reply(true);
}

void ConfirmationDialog::slotSkip() {
    Reply(false);
}

// Qt calls this for Escape and for closing the window. Without the override the dialog would
// vanish and leave the promise unanswered.
void ConfirmationDialog::reject() {
    Reply(false);
}

// The flag is set before done, so a call arriving while the dialog closes is dropped; a
// std::promise accepts a single value. The dialog is closed before the answer goes out.
void ConfirmationDialog::Reply(bool deleteOnServer) {
    if (answered_)
        return;
    answered_ = true;
    done(deleteOnServer ? Accepted : Rejected);
    SignalEmitter::getInstance()->Answer(promise_, deleteOnServer);
}

}  // namespace CorvaneSyncer
