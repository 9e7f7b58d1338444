#pragma once
// Asks whether a file deleted in the mirror is deleted on the server too; a worker waits for
// the answer. Skipping is the default, so a stray Return keeps the server's copy.

#include <QDialog>
#include <QString>

#include <future>

namespace CorvaneSyncer {

class ConfirmationDialog : public QDialog {
    Q_OBJECT

  public:
    // `promise` belongs to the waiting worker; it is answered once through the SignalEmitter.
    ConfirmationDialog(QString const& name, std::promise<bool>* promise);

  public slots:
    void slotDelete();
    void slotSkip();

  protected:
    // Escape and closing the window have no button of their own: they skip, the choice that
    // deletes nothing, so the worker is answered.
    void reject() override;

  private:
    void Reply(bool deleteOnServer);

    std::promise<bool>* promise_;
    bool answered_ = false;
};

}  // namespace CorvaneSyncer
