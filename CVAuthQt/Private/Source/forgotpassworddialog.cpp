/*
 * Asks for a name or e-mail address and posts it to the server's password reset page. The request
 * runs while a local event loop keeps the window responsive, so the sending method can simply
 * return its outcome. On success the same dialog turns into a confirmation; on failure a message
 * box appears and the dialog closes.
 */
#include "forgotpassworddialog.h"

#include <QDebug>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <memory>

#include "requestsettings.h"

namespace CVAuthQt {

namespace {

void ShowBox(QMessageBox::Icon icon, QString const& text, QString const& details) {
    QMessageBox box;
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    box.setIcon(icon);
    box.setText(text);
    box.setInformativeText(details);
    box.exec();
}

}  // namespace

ForgotPasswordDialog::ForgotPasswordDialog(QWidget* parent, QString const& host)
    : QDialog(parent), mHost(host) {
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowStaysOnTopHint);
    Build();
    setWindowTitle(tr("applications.title.RESET_PASSWORD"));
    setWindowModality(Qt::WindowModal);
    resize(350, 150);
}

void ForgotPasswordDialog::Build() {
    mTitle = new QLabel(tr("applications.message.RESET_PASSWORD"), this);
    mInformation = new QLabel(tr("applications.info.RESET_PASSWORD"), this);
    mInformation->setWordWrap(true);
    mInformation->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    mName = new QLineEdit(this);
    mName->setPlaceholderText(tr("applications.placeholder.NAME_OR_EMAIL"));
    mButtons = new QDialogButtonBox(this);
    QPushButton* ok = mButtons->addButton(QDialogButtonBox::Ok);
    ok->setText(tr("applications.button.RESET_PASSWORD"));
    QPushButton* cancel = mButtons->addButton(QDialogButtonBox::Cancel);
    cancel->setText(tr("applications.caption.CANCEL"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::close);
    connect(ok, &QPushButton::clicked, this, &ForgotPasswordDialog::slotResetPassword);

    auto* grid = new QGridLayout(this);
    grid->addWidget(mTitle, 0, 0, 1, -1, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(mInformation, 1, 0, 2, -1);
    grid->addWidget(mName, 3, 0, 1, -1);
    grid->addWidget(mButtons, 5, 0, 1, -1, Qt::AlignRight);
}

QString ForgotPasswordDialog::titleText() const {
    return mTitle->text();
}

QString ForgotPasswordDialog::informationText() const {
    return mInformation->text();
}

// Every character but the unreserved ones is encoded: a form decodes a bare "+" as a blank, so
// "user+tag@example.test" must not go out with its "+" as it is.
QByteArray ForgotPasswordDialog::FormBody(QString const& nameOrEmail) {
    // With the address above the body is "email=user%2Btag%40example.test&lang=en&lnk=0".
    return "email=" + QUrl::toPercentEncoding(nameOrEmail) + "&lang=en&lnk=0";
}

// The errors are logged and not ignored: without a call to ignoreSslErrors, Qt lets the request
// fail.
void ForgotPasswordDialog::sslErrorOccured(QNetworkReply*, QList<QSslError> const& errors) {
    LogSslErrors(errors);
}

// The OK button has two roles: it sends the request first and, once mSent is set, closes the
// dialog.
void ForgotPasswordDialog::slotResetPassword() {
    if (mSent) {
        close();
        return;
    }
    if (mName->text().isEmpty()) {
        ShowBox(QMessageBox::Information, tr("applications.message.NAME_OR_EMAIL_REQUIRED"),
                tr("applications.info.NAME_OR_EMAIL_REQUIRED"));
        return;
    }
    // SendRequest runs an event loop in which clicks are still delivered; with the button enabled,
    // a second click would send a second request.
    mButtons->button(QDialogButtonBox::Ok)->setEnabled(false);
    if (std::optional<QString> const failure = SendRequest()) {
        ShowFailure(*failure);
    } else {
        ShowSent();
    }
}

// Returns nothing on success, otherwise the text to show to the user.
std::optional<QString> ForgotPasswordDialog::SendRequest() {
    QString details = tr("applications.info.FAILED_TO_RESET_PASSWORD");
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(mHost);
    url.setPath(QStringLiteral("/cv/auth/forgotpw.idp"));
    QNetworkRequest request = SignInRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));

    std::unique_ptr<QNetworkAccessManager> const manager = SignInManager(this);
    // Declared after the manager, so the reply is destroyed before the manager it came from.
    std::unique_ptr<QNetworkReply> const reply(manager->post(request, FormBody(mName->text())));
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // The loop ends on whichever comes first, the timer or the end of the request.
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(manager.get(), &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
    connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(kTimeOut);
    // A reply that has already finished would not emit finished again, and the loop would then
    // wait for the whole timeout.
    if (reply->isRunning()) {
        loop.exec();
    }

    // Reached unfinished when the timer ended the loop; the user gets the general text set at the
    // top.
    if (!reply->isFinished()) {
        reply->abort();
        return details;
    }
    // Qt also reports an error for HTTP statuses such as 404. Without a status there was no HTTP
    // answer at all, for example because the host was not found, and Qt's own error text is the
    // useful one. A 404 goes on to the status test below and yields the server's reason phrase.
    if (reply->error() != QNetworkReply::NoError &&
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isNull()) {
        qInfo("HTTP POST reply error %s:%s", NetworkErrorName(reply->error()),
              qUtf8Printable(reply->errorString()));
        return reply->errorString();
    }
    int const status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400) {
        QString const reason =
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        qInfo("HTTP POST returns %d:%s", status, qUtf8Printable(reason));
        return reason;
    }
    return std::nullopt;
}

// mSent changes what the next click on OK does, so the button is relabelled and enabled again, and
// Cancel is no longer needed.
void ForgotPasswordDialog::ShowSent() {
    mSent = true;
    mTitle->setText(tr("applications.message.RESET_PASSWORD_MAIL_SENT"));
    mInformation->setText(tr("applications.info.RESET_PASSWORD_MAIL_SENT"));
    mName->hide();
    mButtons->button(QDialogButtonBox::Cancel)->hide();
    QPushButton* ok = mButtons->button(QDialogButtonBox::Ok);
    ok->setText(tr("applications.caption.OK"));
    ok->setEnabled(true);
}

void ForgotPasswordDialog::ShowFailure(QString const& details) {
    ShowBox(QMessageBox::Critical, tr("applications.message.FAILED_TO_RESET_PASSWORD"), details);
    close();
}

}  // namespace CVAuthQt
