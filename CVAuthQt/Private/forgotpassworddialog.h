// Asks for an account name or e-mail address and asks the server to mail password-reset
// instructions. The request is waited for in a nested event loop on the GUI thread.
#ifndef CVAUTHQT_FORGOTPASSWORDDIALOG_H
#define CVAUTHQT_FORGOTPASSWORDDIALOG_H

#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QNetworkReply>
#include <QSslError>
#include <QString>

#include <optional>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace CVAuthQt {

class ForgotPasswordDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kTimeOut = 180000;

    ForgotPasswordDialog(QWidget* parent, QString const& host);

    // The form that goes to the server: the name, then the fixed language and link mode.
    static QByteArray FormBody(QString const& nameOrEmail);

    QString titleText() const;
    QString informationText() const;

  public slots:
    void slotResetPassword();
    void sslErrorOccured(QNetworkReply* reply, QList<QSslError> const& errors);

  private:
    void Build();
    // The details of the failure box, or nothing when the mail went out.
    std::optional<QString> SendRequest();
    void ShowSent();
    void ShowFailure(QString const& details);

    QLabel* mInformation;
    QLabel* mTitle;
    QLineEdit* mName;
    QDialogButtonBox* mButtons;
    QString const mHost;
    bool mSent = false;
};

}  // namespace CVAuthQt

#endif
