// Signs in with a user name and password on a thread of its own.
#ifndef CVAUTHQT_VALIDATEPASSWORDWORKER_H
#define CVAUTHQT_VALIDATEPASSWORDWORKER_H

#include <QString>
#include <QThread>

#include "signinerror.h"

class A_TProxy;

namespace CVAuthQt {

class ValidatePasswordWorker : public QThread {
    Q_OBJECT

  public:
    ValidatePasswordWorker(A_TProxy& proxy, QString const& userName, QString const& password);

    // Only while the thread is not running.
    void SetUserName(QString const& userName) { mUserName = userName; }
    void SetPassword(QString const& password) { mPassword = password; }

  signals:
    void emitSessionID(QString const& sessionId);
    void emitFailure(SignInError error);

  protected:
    void run() override;

  private:
    QString mUserName;
    QString mPassword;
    A_TProxy& mProxy;
};

}  // namespace CVAuthQt

#endif
