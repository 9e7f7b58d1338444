#pragma once
// Lets the user choose between the server's and the mirror's copy of a file that changed on
// both sides, or that one side deleted; a worker waits for the answer (1 the server's state,
// 2 the mirror's, 3 keep both).

#include <QDialog>
#include <QString>

#include <cstdint>
#include <ctime>
#include <future>

class QRadioButton;

namespace CorvaneSyncer {

class ConflictDialog : public QDialog {
    Q_OBJECT

  public:
    // A time of 0 means that side's copy is gone. `promise` belongs to the waiting worker; it is
    // answered once through the SignalEmitter.
    ConflictDialog(QString const& name, std::uint64_t cvsize, std::time_t cvtime,
                   std::uint64_t cachesize, std::time_t cachetime, std::promise<int>* promise);

  public slots:
    void slotApply();

  protected:
    // Escape and closing the window have no button of their own. They answer the option that
    // deletes nothing on either side, whatever is checked: keep both when both copies changed,
    // else the copy that still exists wins.
    void reject() override;

  private:
    int Checked() const;
    void Reply(int code);

    std::promise<int>* promise_;
    QRadioButton* first_;
    QRadioButton* second_;
    QRadioButton* third_;
    int nonDeleting_ = 3;
    bool answered_ = false;
};

}  // namespace CorvaneSyncer
