#pragma once
// The preferences: how many days and how many GB of files the mirror keeps, with the size the
// mirror takes now.

#include "cs_cachesettings.h"

#include <QDialog>

class QDoubleSpinBox;
class QLabel;
class QSpinBox;

namespace CorvaneSyncer {

// The current-size line: "<small>" and the size in MB below 1 GB, in GB from there on.
QString CurrentSizeText(std::uint64_t bytes);

class SettingsDialog : public QDialog {
    Q_OBJECT

  public:
    SettingsDialog(QWidget* parent, CacheControl& control);

    void build();
    // Showing reads the stored limits and the mirror's size afresh.
    void setVisible(bool visible) override;

  public slots:
    void slotApply();

  private:
    CacheControl& control_;
    QSpinBox* days_ = nullptr;
    QDoubleSpinBox* size_ = nullptr;
    QLabel* current_ = nullptr;
};

}  // namespace CorvaneSyncer
