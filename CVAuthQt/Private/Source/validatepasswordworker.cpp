#include "validatepasswordworker.h"

#include <QDebug>

#include <exception>
#include <sstream>

#include "aa_tproxy.h"
#include "qz_eexception.h"
#include "qz_tdict.h"
#include "qz_tstring.h"

namespace CVAuthQt {

ValidatePasswordWorker::ValidatePasswordWorker(A_TProxy& proxy, QString const& userName,
                                               QString const& password)
    : mUserName(userName), mPassword(password), mProxy(proxy) {}

void ValidatePasswordWorker::run() {
    SignInError code = OtherFailure;
    try {
        QZ_TDict const answer = mProxy.Login(QZ_TString(mUserName.toUtf8().constData()),
                                             QZ_TString(mPassword.toUtf8().constData()));
        QZ_TString const& session = QZ_DynamicCastTo<QZ_TString>(answer["session.id"]);
        emit emitSessionID(QString::fromUtf8(session.c_str()));
        qInfo() << "Signed in to" << mProxy.Client().Host().c_str() << "as" << mUserName;
        return;
    } catch (QZ_EException const& error) {
        if (auto const known = ServerFailureOf(error.QZ_Message().c_str(), false)) {
            code = *known;
        } else {
            std::ostringstream printed;
            error.PrintOn(printed);
            qCritical("Login failed:%s", printed.str().c_str());
        }
    } catch (std::exception const& error) {
        qCritical("Login failed : %s", error.what());
    } catch (...) {
    }
    emit emitFailure(code);
}

}  // namespace CVAuthQt
