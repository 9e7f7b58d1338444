/*
 * Carries one single sign-on from a fresh state id to a session id. The run fetches the address of
 * the provider's page from the server, hands it to the GUI thread to open, and then lets the proxy
 * poll with the same state id, which ties the browser's sign-in to this run. The network manager
 * is created, used and released inside the run, because it belongs to the worker's thread.
 * Exceptions become failure codes through FailureOf.
 */
#include "validatessoworker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QEventLoop>
#include <QTimer>
#include <QUuid>

#include <exception>
#include <sstream>
#include <string>

#include "aa_tproxy.h"
#include "attemptfailure.h"
#include "qz_eexception.h"
#include "qz_tdict.h"
#include "qz_tstring.h"
#include "requestsettings.h"

namespace CVAuthQt {

namespace {

constexpr char const* kThisFile = "CVAuthQt/validatessoworker";

// How often the waits look for a stop request.
constexpr int kStopPollMs = 50;

std::string Printed(QZ_TAny const& value) {
    std::ostringstream out;
    value.PrintOn(out);
    return out.str();
}

}  // namespace

ValidateSSOWorker::ValidateSSOWorker(A_TProxy& proxy, QString const& host,
                                     QVariant const& properties)
    : mProxy(proxy), mHost(host), mProperties(properties.toMap()) {}

ValidateSSOWorker::~ValidateSSOWorker() = default;

// Fills the entry's query template: with the name "corp", "idp={idp}&state={id}&mod={mod}" becomes
// "idp=corp&state=<state id>&mod=tnl". An entry without "prot" yields an empty scheme and is
// refused like http.
std::optional<QUrl> ValidateSSOWorker::AuthRequestUrl(QVariantMap const& properties,
                                                      QString const& host, QString const& stateId) {
    QString const scheme = properties.value(QStringLiteral("prot")).toString();
    if (scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    QString query = properties.value(QStringLiteral("query")).toString();
    query.replace(QLatin1String("{idp}"), properties.value(QStringLiteral("name")).toString());
    query.replace(QLatin1String("{id}"), stateId);
    query.replace(QLatin1String("{mod}"), QLatin1String("tnl"));
    QUrl url;
    url.setScheme(scheme);
    url.setHost(host);
    url.setPath(properties.value(QStringLiteral("path")).toString());
    url.setQuery(query, QUrl::TolerantMode);
    return url;
}

std::optional<QUrl> ValidateSSOWorker::SignInPage(QByteArray const& body) {
    QUrl const page(QString::fromUtf8(body).trimmed(), QUrl::StrictMode);
    QString const scheme = page.scheme().toLower();
    if (!page.isValid() || page.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        return std::nullopt;
    }
    return page;
}

// Logging without ignoring the errors lets the handshake fail, so the request ends in the reply
// error branch of OpenSignInPage.
void ValidateSSOWorker::sslErrorOccured(QNetworkReply*, QList<QSslError> const& errors) {
    LogSslErrors(errors);
}

// Needs mManager to be set. A timeOut of zero or less sets no time limit; the stop poll still
// runs.
QNetworkReply* ValidateSSOWorker::waitForData(QNetworkRequest& request, int timeOut) {
    QEventLoop loop;
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, &loop, &QEventLoop::quit);
    if (timeOut > 0) {
        timer->start(timeOut);
    }
    // A stop request from the dialog ends the wait within one poll.
    QTimer stopPoll;
    QObject::connect(&stopPoll, &QTimer::timeout, &loop, [this, &loop] {
        if (isInterruptionRequested()) {
            loop.quit();
        }
    });
    stopPoll.start(kStopPollMs);

    QNetworkReply* reply = mManager->get(request);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!isInterruptionRequested()) {
        loop.exec();
    }
    // A single-shot timer turns inactive when it fires, so an inactive timer here means the time
    // ran out, even if the reply finished in the same moment.
    bool const timedOut = timeOut > 0 && !timer->isActive();
    if (timedOut || !reply->isFinished()) {
        // abort() makes the reply emit finished, which must no longer reach the local loop.
        QObject::disconnect(reply, nullptr, &loop, nullptr);
        // The manager, the reply's parent, takes it along when the run releases it.
        reply->abort();
        return nullptr;
    }
    timer->stop();
    return reply;
}

bool ValidateSSOWorker::OpenSignInPage(QString const& stateId) {
    std::optional<QUrl> const url = AuthRequestUrl(mProperties, mHost, stateId);
    if (!url) {
        qCritical("Failed to login: the sign-on request must use https");
        emit emitFailure(OtherFailure);
        return false;
    }
    // The path alone is logged, which keeps the state id in the query out of the log.
    qDebug() << "authRequest:" << url->path();
    QNetworkRequest request = SignInRequest(*url);
    mManager = SignInManager(this);
    // Owned here although the manager is its parent: the reply is deleted on return, before run
    // releases the manager.
    std::unique_ptr<QNetworkReply> const reply(waitForData(request, kRequestTimeOut));
    if (!reply) {
        mManager.reset();
        return false;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qInfo() << "HTTP GET: reply error:" << NetworkErrorName(reply->error());
        emit emitFailure(OtherFailure);
        return false;
    }
    std::optional<QUrl> const page = SignInPage(reply->readAll());
    if (!page) {
        qCritical("Failed to login: the server named no web page to sign in on");
        emit emitFailure(OtherFailure);
        return false;
    }
    // The platform's services belong to the GUI thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [target = *page] { QDesktopServices::openUrl(target); },
        Qt::QueuedConnection);
    return true;
}

void ValidateSSOWorker::SignIn(QString const& stateId) {
    QZ_TString const name(
        mProperties.value(QStringLiteral("name")).toString().toUtf8().constData());
    QZ_TDict const answer = mProxy.WaitUntilLoggedIn(QZ_TString(stateId.toUtf8().constData()), name,
                                                     [this] { return isInterruptionRequested(); });
    // Thrown so that FailureOf can search the text: an "err" containing EXC-NEEDTOBEMEMBEROF ends
    // as NeedToBeMemberOf.
    if (answer.HasKey("err")) {
        std::string const text =
            "Unexpected status code : " + Printed(answer["status"]) + "\n" + Printed(answer["err"]);
        QZ_THROW_MSG(QZ_EException, text.c_str());
    }
    // A session id that arrives despite a stop request is still delivered; without one, the
    // stopped run ends silently.
    if (!answer.HasKey("session.id") && isInterruptionRequested()) {
        return;
    }
    QZ_TString const& session = QZ_DynamicCastTo<QZ_TString>(answer["session.id"]);
    emit emitSessionID(QString::fromUtf8(session.c_str()));
}

void ValidateSSOWorker::run() {
    std::optional<SignInError> const failure = FailureOf(
        [this] {
            QString const stateId = QUuid::createUuid().toString(QUuid::WithoutBraces);
            bool const opened = OpenSignInPage(stateId);
            mManager.reset();
            if (opened) {
                SignIn(stateId);
            }
        },
        true, {"Failed to login: ", "Failed to login: "});
    // Repeats the release for an attempt that threw before reaching its own, so the manager is
    // still deleted on the thread that created it.
    mManager.reset();
    if (failure) {
        emit emitFailure(*failure);
    }
}

}  // namespace CVAuthQt
