// The window in which a user signs in to one server: it asks the server for its sign-in
// methods, shows the password form, one link per identity provider, or both, runs each attempt
// on a worker thread, and emits the session id once one attempt succeeds.
//
// The GUI thread never waits for a worker. A second OK during a check, or OK during a single
// sign-on, is queued until the running attempt has ended (a single sign-on is asked to stop
// first); a close asks the single sign-on to stop and completes once every worker has ended,
// so a session that arrives meanwhile still reaches the caller. The destructor alone blocks: it
// must not leave threads behind that use the caller's account proxy.
#ifndef CVAUTHQT_AUTHDIALOG_H
#define CVAUTHQT_AUTHDIALOG_H

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QVariant>

#include <memory>

#include "signinerror.h"

class A_TProxy;
class QDialogButtonBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMovie;
class QPushButton;
class QThread;

namespace CVAuthQt {

class ClickableLabel;
class RetrieveAuthenticationMethodsWorker;
class ValidatePasswordWorker;
class ValidateSSOWorker;

class AuthDialog : public QDialog {
    Q_OBJECT

  public:
    AuthDialog(QWidget* parent, A_TProxy& proxy, QString const& host);
    ~AuthDialog() override;

    void setServername(QString const& host);
    void setIcon(QIcon const& icon);
    void setUsername(QString const& userName);
    void setBusy(bool on);

    QString informationText() const;
    bool isBusy() const;
    QPushButton* okButton() const;

  signals:
    void emitSessionID(QString const& sessionId);

  public slots:
    void addAuthMethods(AuthMethods const& methods);
    void busyOff();
    void enableOKButton(QString const& text);
    void slotAcceptLogin();
    void ssoLogin(QVariant properties);
    void slotConnectionFailed();
    void slotSignInFailed(SignInError error);
    void slotSSOFailed(SignInError error);
    void receiveSessionID(QString const& sessionId);
    void slotForgotPassword();
    void slotCheckTooltip();

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Build();
    void ShowInputs(bool password, bool singleSignOn);
    void StartPasswordCheck();
    bool AnyWorkerRunning() const;
    void ShowFailureBox(QString const& text, QString const& details);
    QString FailureDetails(SignInError error, QString const& otherwise) const;

    QLabel* mUserNameCaption;
    QLabel* mIcon;
    QLabel* mInformation;
    QLabel* mTitle;
    QLabel* mPasswordCaption;
    QLabel* mBusy;
    QLineEdit* mUserName;
    QLineEdit* mPassword;
    ClickableLabel* mForgotPassword;
    QFrame* mSeparator;
    QWidget* mSsoGroup;
    QDialogButtonBox* mButtons;
    std::unique_ptr<RetrieveAuthenticationMethodsWorker> mMethodsWorker;
    std::unique_ptr<ValidatePasswordWorker> mPasswordWorker;
    std::unique_ptr<ValidateSSOWorker> mSsoWorker;
    A_TProxy& mProxy;
    QString mHost;

    QMovie* mBusyAnimation;
    // An OK that waits for the running attempt to end.
    bool mPasswordCheckQueued = false;
    // A close that waits for the workers to end.
    bool mClosing = false;
    bool mSignedIn = false;
};

}  // namespace CVAuthQt

#endif
