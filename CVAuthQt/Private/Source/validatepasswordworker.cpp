/*
 * Runs one password login on the worker thread: the stored name and password go to the proxy as
 * UTF-8, and the session id in its answer goes out as a signal. FailureOf turns an exception into
 * a code, which is emitted after the attempt.
 */
#include "validatepasswordworker.h"

#include <QDebug>

#include "aa_tproxy.h"
#include "attemptfailure.h"
#include "qz_tdict.h"
#include "qz_tstring.h"

namespace CVAuthQt {

ValidatePasswordWorker::ValidatePasswordWorker(A_TProxy& proxy, QString const& userName,
                                               QString const& password)
    : mUserName(userName), mPassword(password), mProxy(proxy) {}

void ValidatePasswordWorker::run() {
    std::optional<SignInError> const failure = FailureOf(
        [this] {
            // Both UTF-8 buffers are temporaries that live until the end of this statement, so
            // their pointers stay valid during the login.
            QZ_TDict const answer = mProxy.Login(QZ_TString(mUserName.toUtf8().constData()),
                                                 QZ_TString(mPassword.toUtf8().constData()));
            QZ_TString const& session = QZ_DynamicCastTo<QZ_TString>(answer["session.id"]);
            emit emitSessionID(QString::fromUtf8(session.c_str()));
            qInfo() << "Signed in to" << mProxy.Client().Host().c_str() << "as" << mUserName;
        },
        false, {"Login failed:", "Login failed : "});
    if (failure) {
        emit emitFailure(*failure);
    }
}

}  // namespace CVAuthQt
