/*
 * Shows a small window on top of others that lists the user's running requests. Changes in the
 * request list start a delay timer, and the window appears only if rows remain when it fires, so
 * short requests do not make it flash up. It then follows the number of rows and hides when the
 * list is empty or up to date.
 */
#include "cs_progressdialog.h"

#include "cs_syncactivityitemdelegate.h"

#include <QCoreApplication>
#include <QListView>
#include <QVBoxLayout>

#include <algorithm>

namespace CorvaneSyncer {
namespace {

constexpr int kWidth = 600;
constexpr int kRowHeight = 65;
constexpr int kMostRows = 3;

}  // namespace

ProgressDialog::ProgressDialog(QWidget* parent, int const delayMs)
    : QDialog(parent), list_(new QListView(this)) {
    setWindowFlags((windowFlags() | Qt::WindowStaysOnTopHint) & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(
        QCoreApplication::translate("CorvaneSyncer::ProgressDialog", "progress.title.PROGRESS"));
    SyncActivityTableModel& requests = theRequestActivities();
    list_->setModel(&requests);
    list_->setItemDelegate(new SyncActivityItemDelegate(list_, kWidth));
    list_->setUniformItemSizes(true);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setFrameShape(QFrame::NoFrame);
    auto* const column = new QVBoxLayout(this);
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    // The height follows the rows alone, down to one row and its margins.
    column->setSizeConstraint(QLayout::SetNoConstraint);
    column->addWidget(list_);

    timer_.setSingleShot(true);
    timer_.setInterval(delayMs);
    connect(&timer_, &QTimer::timeout, this, &ProgressDialog::showAfterDelay);
    // These connections are queued because the list can emit while holding its mutex, and the
    // slots call rowCount(), which takes that mutex.
    connect(&requests, &SyncActivityTableModel::syncStateChanged, this,
            &ProgressDialog::slotStateUpdated, Qt::QueuedConnection);
    connect(&requests, &QAbstractItemModel::rowsInserted, this, &ProgressDialog::slotUpdateSize,
            Qt::QueuedConnection);
    connect(&requests, &QAbstractItemModel::rowsRemoved, this, &ProgressDialog::slotUpdateSize,
            Qt::QueuedConnection);
    connect(&requests, &QAbstractItemModel::modelReset, this, &ProgressDialog::slotUpdateSize,
            Qt::QueuedConnection);
}

void ProgressDialog::resizeToRows() {
    int const rows = std::min(theRequestActivities().rowCount(), kMostRows);
    // Two rows give 600 by 132 pixels; the 2 extra are the layout's top and bottom margins. Beyond
    // three rows the view scrolls.
    resize(kWidth, rows * kRowHeight + 2);
}

void ProgressDialog::slotUpdateSize() {
    if (theRequestActivities().rowCount() == 0) {
        // Remembers where the user left the window, for showAfterDelay to restore.
        lastPosition_ = pos();
        if (isVisible())
            hide();
        QCoreApplication::processEvents();
        return;
    }
    resizeToRows();
    if (isVisible()) {
        raise();
        activateWindow();
    } else if (!timer_.isActive()) {
        // A running timer is not restarted, so a steady stream of new rows cannot keep postponing
        // the window.
        timer_.start();
    }
}

void ProgressDialog::showAfterDelay() {
    // The requests may have ended during the delay.
    if (theRequestActivities().rowCount() == 0)
        return;
    resizeToRows();
    if (!isVisible()) {
        // A null point, (0, 0), counts as no remembered position and leaves the placement to the
        // window system.
        if (!lastPosition_.isNull())
            move(lastPosition_);
        show();
    }
    raise();
    activateWindow();
}

void ProgressDialog::slotStateUpdated(SyncActivityTableModel::SyncState const state,
                                      QString /*host*/) {
    if (state == SyncActivityTableModel::UP_TO_DATE)
        hide();
    else if (state == SyncActivityTableModel::SYNCING)
        slotUpdateSize();
    QCoreApplication::processEvents();
}

}  // namespace CorvaneSyncer
