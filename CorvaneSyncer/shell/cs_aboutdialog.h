#pragma once
// The about box: product, version and copyright, with the way to the legal notices.

#include <QDialog>

namespace CorvaneSyncer {

class CopyrightDialog;

class AboutDialog : public QDialog {
    Q_OBJECT

  public:
    explicit AboutDialog(QWidget* parent);

  public slots:
    // Opens the legal notices, made on first use and kept for the next.
    void slotLegalNotice();

  private:
    CopyrightDialog* copyright_ = nullptr;
};

}  // namespace CorvaneSyncer
