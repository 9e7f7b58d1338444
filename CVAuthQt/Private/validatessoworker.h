// Signs in through an identity provider in the user's browser, on a thread of its own: asks the
// server for the provider's sign-in page, opens it, then waits for the server to report the
// session. A stop request (QThread::requestInterruption) ends every wait of the run early; the
// run then ends without a signal.
#ifndef CVAUTHQT_VALIDATESSOWORKER_H
#define CVAUTHQT_VALIDATESSOWORKER_H

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QString>
#include <QThread>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

#include "signinerror.h"

class A_TProxy;

namespace CVAuthQt {

class ValidateSSOWorker : public QThread {
    Q_OBJECT

  public:
    static constexpr int kRequestTimeOut = 180000;

    ValidateSSOWorker(A_TProxy& proxy, QString const& host, QVariant const& properties);
    ~ValidateSSOWorker() override;

    // Only while the thread is not running.
    void SetProperties(QVariant const& properties) { mProperties = properties.toMap(); }

    // The authentication request for the entry's properties and the state id; nothing when the
    // entry's protocol is not https (the state id and the sign-in must not travel in the clear).
    static std::optional<QUrl> AuthRequestUrl(QVariantMap const& properties, QString const& host,
                                              QString const& stateId);
    // The sign-in page the server named, when it is a web address: any other scheme (a file, a
    // program's own scheme) could start something on this machine instead of showing a page.
    static std::optional<QUrl> SignInPage(QByteArray const& body);

    // The finished reply, or null after the time-out or a stop request.
    QNetworkReply* waitForData(QNetworkRequest& request, int timeOut);

  public slots:
    void sslErrorOccured(QNetworkReply* reply, QList<QSslError> const& errors);

  signals:
    void emitSessionID(QString const& sessionId);
    void emitFailure(SignInError error);

  protected:
    void run() override;

  private:
    // False when the run is to end here (stopped, timed out, or failed and reported).
    bool OpenSignInPage(QString const& stateId);
    void SignIn(QString const& stateId);

    A_TProxy& mProxy;
    QString const mHost;
    QVariantMap mProperties;
    std::unique_ptr<QNetworkAccessManager> mManager;
};

}  // namespace CVAuthQt

#endif
