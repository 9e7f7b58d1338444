#pragma once
// The legal notices: the copyright lines and the notices file shipped with the program.

#include <QDialog>
#include <QString>

class QTextBrowser;

namespace CorvaneSyncer {

class CopyrightDialog : public QDialog {
    Q_OBJECT

  public:
    // The notices file of the program's bundle, below the application's folder.
    static QString NoticesPath();

    explicit CopyrightDialog(QWidget* parent, QString const& noticesPath = NoticesPath());

    QTextBrowser* browser() const { return browser_; }

  private:
    QTextBrowser* browser_;
};

}  // namespace CorvaneSyncer
