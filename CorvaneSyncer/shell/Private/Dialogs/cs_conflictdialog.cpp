/*
 * Asks which copy of a file wins a sync conflict and hands the number of the chosen option, 1 to
 * 3, to a waiting promise. A time of zero means that side has no copy, and the constructor picks
 * texts, preselection and layout from the two times. Apply sends the checked option, while closing
 * the window sends nonDeleting_. Both go through Reply, which lets just the first answer out.
 */
#include "cs_conflictdialog.h"

#include "cs_dialogparts.h"
#include "cs_dialogtexts.h"
#include "cs_signalemitter.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>

namespace CorvaneSyncer {
namespace {

QString Text(char const* key) {
    return QCoreApplication::translate("CorvaneSyncer::ConflictDialog", key);
}

// Shows the date in local time and the system's long format. The label is disabled merely to look
// grey.
QLabel* CopyLine(std::time_t time, std::uint64_t size, QWidget* parent) {
    QString const when = QLocale::system().toString(
        QDateTime::fromSecsSinceEpoch(static_cast<qint64>(time)), QLocale::LongFormat);
    auto* const line = new QLabel(when + " " + sizeToQString(size), parent);
    line->setEnabled(false);
    return line;
}

// An option's text with its age mark; `age` is how many seconds its copy is newer than the
// other one, so equal times carry no mark.
QString WithAge(char const* key, double age) {
    if (age > 0)
        return Text(key) + " " +
               Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog",
                                      "conflict.caption.MOSTRECENT"));
    if (age < 0)
        return Text(key) + " " +
               Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "conflict.caption.OLDER"));
    return Text(key);
}

// Radio buttons exclude each other when they share a parent, so the options must all be given the
// same one.
QRadioButton* Option(QString const& text, char const* name, QWidget* parent) {
    auto* const option = new QRadioButton(text, parent);
    option->setObjectName(name);
    return option;
}

}  // namespace

// The buttons are created in the initializer list because the branches below set their texts and
// checks. The promise is not owned and must live until Reply has used it.
ConflictDialog::ConflictDialog(QString const& name, std::uint64_t cvsize, std::time_t cvtime,
                               std::uint64_t cachesize, std::time_t cachetime,
                               std::promise<int>* promise)
    : promise_(promise),
      first_(Option({}, "first", this)),
      second_(Option({}, "second", this)),
      third_(Option(
          Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "conflict.action.KEEP_BOTH")),
          "third", this)) {
    dialogparts::SetQuestionFrame(*this);
    setWindowTitle(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "conflict.title.SYNCCONFLICT")));

    bool const bothChanged = cvtime != 0 && cachetime != 0;
    char const* caption =
        QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "conflict.caption.BOTH_CHANGED");
    if (bothChanged) {
        // Positive when the server's copy is the newer one.
        double const age = std::difftime(cvtime, cachetime);
        // With cvtime 100 and cachetime 40 the age is 60: the first option is marked as most
        // recent, and the second gets -60 and is marked as older. Equal times give no marks and
        // the first option is checked.
        first_->setText(WithAge(
            QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "conflict.action.FROM_CV"), age));
        second_->setText(WithAge(
            QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "conflict.action.FROM_CACHE"),
            -age));
        (age >= 0 ? first_ : second_)->setChecked(true);
    } else if (cvtime != 0) {
        caption =
            QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "conflict.caption.DELETED_CACHE");
        first_->setText(Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog",
                                               "conflict.action.DOWNLOAD_FROM_SERVER")));
        second_->setText(Text(
            QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "conflict.action.REMOVE_SERVER")));
        second_->setChecked(true);
        // The preselected second option removes the server's copy, so closing the window must
        // answer 1, the download, instead.
        nonDeleting_ = 1;
    } else {
        caption =
            QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "conflict.caption.DELETED_SERVER");
        first_->setText(Text(
            QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "conflict.action.REMOVE_LOCAL")));
        second_->setText(Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog",
                                                "conflict.action.UPLOAD_TO_SERVER")));
        second_->setChecked(true);
        // Here the first option deletes the local copy, so closing the window answers 2, the
        // upload.
        nonDeleting_ = 2;
    }

    auto* const title = new QLabel(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "conflict.title.text")), this);
    auto* const nameLabel = new QLabel(name, this);
    title->setFont(dialogparts::Enlarged(font()));
    nameLabel->setFont(dialogparts::Enlarged(font()));
    auto* const apply = new QPushButton(
        Text(QT_TRANSLATE_NOOP("CorvaneSyncer::ConflictDialog", "settings.button.APPLY")), this);
    apply->setDefault(true);
    connect(apply, &QPushButton::clicked, this, &ConflictDialog::slotApply);
    auto* const buttons = new QDialogButtonBox(this);
    buttons->addButton(apply, QDialogButtonBox::AcceptRole);

    int const indicator = style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth);
    // Some styles report -1 for this metric; the added 8 then still gives a usable gap of 7.
    int const spacing = style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing) + 8;
    auto* const grid = new QGridLayout;
    auto* const column = new QVBoxLayout(this);
    column->addWidget(title);
    column->addSpacing(5);
    column->addWidget(new QLabel(Text(caption), this));
    column->addSpacing(5);
    column->addWidget(nameLabel);
    if (bothChanged) {
        // Each option spans columns 1 to 3 and its date line sits one row below in column 2.
        // Column 1 is about as wide as the radio indicator, which indents the date to the option's
        // text. Column 4 takes up the spare width.
        grid->addWidget(first_, 0, 1, 1, 3);
        grid->addWidget(new QLabel(this), 0, 4);
        grid->addWidget(CopyLine(cvtime, cvsize, this), 1, 2);
        grid->addWidget(second_, 2, 1, 1, 3);
        grid->addWidget(CopyLine(cachetime, cachesize, this), 3, 2);
        grid->addWidget(third_, 4, 1, 1, 3);
        grid->setVerticalSpacing(spacing);
        grid->setColumnMinimumWidth(0, indicator);
        grid->setColumnMinimumWidth(1, indicator - 3);
        grid->setColumnStretch(0, 0);
        grid->setColumnStretch(1, 0);
        grid->setColumnStretch(4, 1);
        grid->setColumnMinimumWidth(4, apply->sizeHint().width());
    } else {
        // Only one copy exists, so its line goes above the options instead of below one of them.
        column->addWidget(cvtime != 0 ? CopyLine(cvtime, cvsize, this)
                                      : CopyLine(cachetime, cachesize, this));
        grid->addWidget(first_, 0, 1, 1, 2);
        grid->addWidget(second_, 1, 1, 1, 2);
        grid->setVerticalSpacing(spacing + first_->sizeHint().height() / 2);
        // The button is a child of the dialog but in no layout here, so it would otherwise show up
        // in the window's corner. Hidden, it cannot be picked, and 3 is never sent from this form.
        third_->hide();
    }
    column->addSpacing(10);
    column->addLayout(grid, 1);
    column->addSpacing(10);
    column->addWidget(dialogparts::SunkenLine(this));
    column->addWidget(buttons);
}

// The numbers follow the order of the options; 1 is also the result if none is checked.
int ConflictDialog::Checked() const {
    if (second_->isChecked())
        return 2;
    if (third_->isChecked())
        return 3;
    return 1;
}

void ConflictDialog::slotApply() {
    Reply(Checked());
}

// Reached by Escape and by closing the window. The checked option is ignored, since the user did
// not confirm it.
void ConflictDialog::reject() {
    Reply(nonDeleting_);
}

// The dialog result is Accepted for each code, even after reject, so the choice can be read from
// the promise alone. The flag is set first because the promise can be fulfilled just once.
void ConflictDialog::Reply(int code) {
    if (answered_)
        return;
    answered_ = true;
    done(Accepted);
    SignalEmitter::getInstance()->Answer(promise_, code);
}

}  // namespace CorvaneSyncer
