// Asks the server, on a thread of its own, which authentication methods it offers.
#ifndef CVAUTHQT_RETRIEVEAUTHENTICATIONMETHODSWORKER_H
#define CVAUTHQT_RETRIEVEAUTHENTICATIONMETHODSWORKER_H

#include <QString>
#include <QThread>

#include "qz_tarray.h"
#include "qz_tstring.h"
#include "signinerror.h"

class A_TProxy;

namespace CVAuthQt {

class RetrieveAuthenticationMethodsWorker : public QThread {
    Q_OBJECT

  public:
    static constexpr int kTimeOut = 30000;

    RetrieveAuthenticationMethodsWorker(A_TProxy& proxy, QString const& host);

    // One flat map of texts per method: the method's own texts and those of its dictionaries
    // one level down (a later equal key wins); values of other types are left out.
    static AuthMethods MethodsOf(QZ_TArray const& list);

  signals:
    void emitAuthMethods(AuthMethods const& methods);
    void emitFailure();

  protected:
    void run() override;

  private:
    A_TProxy& mProxy;
    QZ_TString const mHost;
};

}  // namespace CVAuthQt

#endif
