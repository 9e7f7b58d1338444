#pragma once
// The transfers that desktop programs wait for. It comes up only when one takes longer than a
// moment, shows up to three of them, and reopens where the user last left it.

#include "cs_syncactivity.h"

#include <QDialog>
#include <QPoint>
#include <QTimer>

class QListView;

namespace CorvaneSyncer {

class ProgressDialog : public QDialog {
    Q_OBJECT

  public:
    // `delayMs` is how long a request runs before the dialog shows it.
    explicit ProgressDialog(QWidget* parent, int delayMs = 2000);

    bool isWaitingToShow() const { return timer_.isActive(); }

  public slots:
    void showAfterDelay();
    void slotStateUpdated(CorvaneSyncer::SyncActivityTableModel::SyncState state, QString host);
    void slotUpdateSize();

  private:
    void resizeToRows();

    QListView* list_;
    QTimer timer_;
    QPoint lastPosition_;
};

}  // namespace CorvaneSyncer
