// The settings of every network request of the sign-in module: a manager of its own per run,
// the peer's chain verified against the default trust store and its name matched, TLS 1.2 and
// later, and the module's own user agent. No TLS error is ever ignored.
#ifndef CVAUTHQT_REQUESTSETTINGS_H
#define CVAUTHQT_REQUESTSETTINGS_H

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QUrl>

#include <memory>

namespace CVAuthQt {

QNetworkRequest SignInRequest(QUrl const& url);

// A manager whose TLS errors go to the owner's slot sslErrorOccured.
template <class Owner>
std::unique_ptr<QNetworkAccessManager> SignInManager(Owner* owner) {
    auto manager = std::make_unique<QNetworkAccessManager>();
    QObject::connect(manager.get(), &QNetworkAccessManager::sslErrors, owner,
                     &Owner::sslErrorOccured, Qt::DirectConnection);
    return manager;
}

// A warning per error, with the certificate it concerns.
void LogSslErrors(QList<QSslError> const& errors);

// The name of the error code, as the network module spells it.
char const* NetworkErrorName(QNetworkReply::NetworkError error);

}  // namespace CVAuthQt

#endif
