/*
 * Gives the module's HTTPS requests common TLS settings and user agent, and turns SSL and network
 * errors into log text.
 */
#include "requestsettings.h"

#include <QDebug>
#include <QMetaEnum>
#include <QSslConfiguration>
#include <QSslSocket>

namespace CVAuthQt {

QNetworkRequest SignInRequest(QUrl const& url) {
    QNetworkRequest request(url);
    // The default configuration carries the trust store (which tests extend with their CA).
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Requires a valid certificate from the server; the request fails otherwise.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::SecureProtocols);
    // The request stores the configuration as it is now, so changes to it have to come before this
    // line.
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("CVAuthQt"));
    return request;
}

void LogSslErrors(QList<QSslError> const& errors) {
    for (QSslError const& error : errors) {
        if (error.error() != QSslError::NoError) {
            qWarning() << "SSL error:" << error.errorString()
                       << "(certificate:" << error.certificate() << ")";
        }
    }
}

char const* NetworkErrorName(QNetworkReply::NetworkError error) {
    // valueToKey returns null for a value that the enum does not name.
    char const* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return name != nullptr ? name : "UnknownNetworkError";
}

}  // namespace CVAuthQt
