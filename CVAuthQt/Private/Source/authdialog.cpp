/*
 * Runs a sign-in window whose network work happens in up to three worker threads: one asks the
 * server which sign-in methods it offers, the others check a password or run a single sign-on.
 * Worker signals arrive as queued events in the GUI thread, so mSignedIn, mClosing and
 * mPasswordCheckQueued are touched there alone and need no lock. The offered methods decide which
 * inputs show; a successful check passes the session ID on and closes the window. busyOff runs
 * when a worker has ended and picks the next step: finish a close, start a waiting password check,
 * or go idle.
 */
#include "authdialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMovie>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QVariantMap>

#include "clickablelabel.h"
#include "forgotpassworddialog.h"
#include "retrieveauthenticationmethodsworker.h"
#include "validatepasswordworker.h"
#include "validatessoworker.h"

namespace CVAuthQt {

namespace {

QString const kSsoEntryName = QStringLiteral("AUTH DIALOG SSO ENTRY ");

bool Running(QThread const* worker) {
    return worker != nullptr && worker->isRunning();
}

QVariantMap LinkProperties(QMap<QString, QString> const& method) {
    QVariantMap properties;
    for (char const* key : {"query", "path", "prot", "meth", "name"}) {
        properties.insert(QLatin1String(key), method.value(QLatin1String(key)));
    }
    return properties;
}

}  // namespace

// Build has to come before setServername, which writes to the widgets and starts the first worker.
// The query is thus under way before the dialog is shown, and its answer waits in the event queue
// until an event loop runs.
AuthDialog::AuthDialog(QWidget* parent, A_TProxy& proxy, QString const& host)
    : QDialog(parent), mProxy(proxy) {
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) | Qt::WindowStaysOnTopHint);
    Build();
    setWindowTitle(tr("applications.logon.title.signin"));
    setServername(host);
    raise();
    activateWindow();
}

// The account proxy is the caller's: no thread that uses it may outlive the dialog.
AuthDialog::~AuthDialog() {
    // The single sign-on is asked to stop early; the other two workers are left to run to their
    // end.
    if (mSsoWorker) {
        mSsoWorker->requestInterruption();
    }
    // wait blocks the GUI thread until run has returned. It has to happen before the unique_ptr
    // members are destroyed, because destroying a QThread that is still running aborts the
    // program.
    for (QThread* worker : std::initializer_list<QThread*>{
             mMethodsWorker.get(), mPasswordWorker.get(), mSsoWorker.get()}) {
        if (worker != nullptr) {
            worker->wait();
        }
    }
}

// The widgets are children of the dialog, which deletes them. The inputs start hidden and stay so
// until addAuthMethods knows what the server offers.
void AuthDialog::Build() {
    mUserNameCaption = new QLabel(tr("applications.logon.username"), this);
    mIcon = new QLabel(this);
    mIcon->setPixmap(QPixmap(QStringLiteral(":/Resources/Corvane_48.png")));
    mInformation = new QLabel(this);
    mInformation->setWordWrap(true);
    mInformation->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    mTitle = new QLabel(tr("applications.logon.message.signintocv"), this);
    mPasswordCaption = new QLabel(tr("applications.logon.password"), this);
    mBusy = new QLabel(this);
    mBusyAnimation = new QMovie(QStringLiteral(":/Resources/busy.gif"), QByteArray(), mBusy);
    mBusy->setMovie(mBusyAnimation);
    mUserName = new QLineEdit(this);
    mUserName->setObjectName(QStringLiteral("AUTH DIALOG USER NAME"));
    mPassword = new QLineEdit(this);
    mPassword->setObjectName(QStringLiteral("AUTH DIALOG PASSWORD"));
    mPassword->setEchoMode(QLineEdit::Password);
    mForgotPassword = new ClickableLabel(this);
    mForgotPassword->setText(tr("applications.button.FORGOT_PASSWORD"));
    mForgotPassword->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    mSeparator = new QFrame(this);
    mSeparator->setFrameShape(QFrame::HLine);
    mSeparator->setFrameShadow(QFrame::Sunken);
    mSsoGroup = new QWidget(this);
    mSsoGroup->setObjectName(QStringLiteral("AUTH DIALOG SSO GROUP"));
    mButtons = new QDialogButtonBox(this);
    mButtons->addButton(QDialogButtonBox::Ok)->setText(tr("applications.logon.button.signin"));
    mButtons->addButton(QDialogButtonBox::Cancel)->setText(tr("applications.caption.CANCEL"));
    mUserNameCaption->setBuddy(mUserName);
    mPasswordCaption->setBuddy(mPassword);

    auto* grid = new QGridLayout(this);
    // The icon covers rows 0 to 6 of column 0, and the busy animation sits below it in row 7. A
    // column span of -1 stretches a cell to the right edge of the grid.
    grid->addWidget(mIcon, 0, 0, 7, 1, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(mTitle, 0, 2, 1, -1, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(mInformation, 2, 2, 2, -1);
    grid->addWidget(mSsoGroup, 4, 2, 1, -1, Qt::AlignLeft);
    grid->addWidget(mSeparator, 5, 2, 1, -1);
    grid->setRowMinimumHeight(5, 20);
    grid->addWidget(mUserNameCaption, 6, 2);
    grid->addWidget(mUserName, 6, 3);
    grid->addWidget(mPasswordCaption, 7, 2);
    grid->addWidget(mPassword, 7, 3);
    grid->addWidget(mForgotPassword, 8, 1, 1, -1, Qt::AlignRight);
    grid->addWidget(mBusy, 7, 0, 1, 1);
    grid->addWidget(new QLabel(this), 9, 0, 1, -1);
    grid->addWidget(mButtons, 10, 0, 1, -1);

    // Cancel goes through close, and so through closeEvent, which can put the closing off while a
    // worker runs. The button box's own accepted and rejected signals stay unconnected, so OK does
    // not end the dialog by itself.
    connect(mButtons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this,
            &QDialog::close);
    connect(okButton(), &QPushButton::clicked, this, &AuthDialog::slotAcceptLogin);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &QDialog::close);
    connect(mForgotPassword, &ClickableLabel::clicked, this, &AuthDialog::slotForgotPassword);
    connect(mUserName, &QLineEdit::textChanged, this, &AuthDialog::enableOKButton);
    ShowInputs(false, false);
    mPassword->installEventFilter(this);
    setMinimumWidth(375);
}

QString AuthDialog::informationText() const {
    return mInformation->text();
}

// isHidden reflects the label's own show and hide calls. isVisible would also depend on the dialog
// being on screen and would report false for the query started in the constructor.
bool AuthDialog::isBusy() const {
    return !mBusy->isHidden();
}

QPushButton* AuthDialog::okButton() const {
    return mButtons->button(QDialogButtonBox::Ok);
}

void AuthDialog::ShowInputs(bool password, bool singleSignOn) {
    for (QWidget* widget : std::initializer_list<QWidget*>{
             mUserNameCaption, mUserName, mPasswordCaption, mPassword, mForgotPassword}) {
        widget->setVisible(password);
    }
    mSsoGroup->setVisible(singleSignOn);
    mSeparator->setVisible(singleSignOn);
}

void AuthDialog::setServername(QString const& host) {
    mHost = host;
    mInformation->setText(tr("applications.logon.info.connectingtoserver").arg(host));
    okButton()->setEnabled(false);
    ShowInputs(false, false);
    // The connections are made before start, so that no result is emitted unheard. The worker
    // emits its result inside run, hence addAuthMethods or slotConnectionFailed is queued ahead of
    // busyOff.
    mMethodsWorker = std::make_unique<RetrieveAuthenticationMethodsWorker>(mProxy, host);
    connect(mMethodsWorker.get(), &RetrieveAuthenticationMethodsWorker::emitAuthMethods, this,
            &AuthDialog::addAuthMethods);
    connect(mMethodsWorker.get(), &QThread::finished, this, &AuthDialog::busyOff);
    connect(mMethodsWorker.get(), &RetrieveAuthenticationMethodsWorker::emitFailure, this,
            &AuthDialog::slotConnectionFailed);
    setBusy(true);
    mMethodsWorker->start();
}

void AuthDialog::setIcon(QIcon const& icon) {
    // The built-in icon stays when the program has none of its own.
    if (!icon.isNull()) {
        mIcon->setPixmap(icon.pixmap(48, 48));
    }
}

void AuthDialog::setUsername(QString const& userName) {
    mUserName->setText(userName);
    mPassword->setFocus();
}

void AuthDialog::setBusy(bool on) {
    if (on) {
        mBusy->show();
        mBusyAnimation->start();
    } else {
        mBusyAnimation->stop();
        mBusy->hide();
    }
}

// Turns the server's list into inputs. An entry with a "signon-method" becomes a link if that
// method is "oidc" and is skipped otherwise, whatever its "type" says; an entry without one
// enables the password fields if its "type" is "usr-pw".
void AuthDialog::addAuthMethods(AuthMethods const& methods) {
    bool password = false;
    QList<ClickableLabel*> links;
    for (qsizetype index = 0; index < methods.size(); ++index) {
        QMap<QString, QString> const& method = methods[index];
        if (method.contains(QStringLiteral("signon-method"))) {
            if (method.value(QStringLiteral("signon-method")) != QLatin1String("oidc")) {
                continue;
            }
            auto* link = new ClickableLabel(this);
            link->setText(tr("applications.logon.button.signinwithsso")
                              .arg(method.value(QStringLiteral("name"))));
            link->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
            // The number is the position in the server's list, not among the links: with a
            // password entry at 0 and an oidc entry at 1, the single link's name ends in 1.
            link->setObjectName(kSsoEntryName + QString::number(index));
            // Captured by value below, since the methods list is gone by the time the user clicks.
            QVariant const properties(LinkProperties(method));
            connect(link, &ClickableLabel::clicked, this,
                    [this, properties] { ssoLogin(properties); });
            links.append(link);
        } else if (method.value(QStringLiteral("type")) == QLatin1String("usr-pw")) {
            password = true;
        }
    }
    bool const singleSignOn = !links.isEmpty();
    if (singleSignOn) {
        auto* column = new QVBoxLayout(mSsoGroup);
        column->setContentsMargins(0, 0, 0, 0);
        // Adding a link to this layout makes mSsoGroup its parent, so enabling or disabling the
        // group acts on the links as well.
        for (ClickableLabel* link : links) {
            column->addWidget(link);
        }
        mInformation->setText((password ? tr("applications.logon.info.basicorssoauth")
                                        : tr("applications.logon.info.ssoauth"))
                                  .arg(mHost));
    } else if (password) {
        mInformation->setText(tr("applications.logon.info.basicauth").arg(mHost));
    } else {
        mInformation->setText(QStringLiteral(" "));
    }
    ShowInputs(password, singleSignOn);
    // A preset user name sends the focus straight to the password.
    if (password) {
        (mUserName->text().isEmpty() ? mUserName : mPassword)->setFocus();
    }
}

bool AuthDialog::AnyWorkerRunning() const {
    return Running(mMethodsWorker.get()) || Running(mPasswordWorker.get()) ||
           Running(mSsoWorker.get());
}

// The order of the tests matters: a close in progress goes before a waiting password check, and
// that goes before returning to idle.
void AuthDialog::busyOff() {
    if (mClosing) {
        if (!AnyWorkerRunning()) {
            close();
        }
        return;
    }
    // The flag is cleared before the check starts, so one wait leads to one check.
    // StartPasswordCheck sets the window busy again, hence the return without going idle.
    if (mPasswordCheckQueued && !AnyWorkerRunning()) {
        mPasswordCheckQueued = false;
        if (!mSignedIn) {
            StartPasswordCheck();
            return;
        }
    }
    // One worker may end while another is at work, for example when a password check began just
    // before the methods worker had finished. The window then stays busy until the last one ends.
    if (AnyWorkerRunning()) {
        return;
    }
    setBusy(false);
    enableOKButton(QString());
    if (mSsoGroup->isVisible()) {
        mSsoGroup->setEnabled(true);
    }
}

// isVisible is also false while the dialog itself is off screen, so a name preset before it is
// shown leaves OK disabled until busyOff calls this again. The argument is ignored, and an empty
// password does not keep OK disabled.
void AuthDialog::enableOKButton(QString const&) {
    okButton()->setEnabled(mUserName->isVisible() && !mUserName->text().isEmpty());
}

void AuthDialog::slotAcceptLogin() {
    if (mSignedIn || mClosing) {
        return;
    }
    if (Running(mSsoWorker.get())) {
        // The user gave up on the browser: the single sign-on stops, then the check runs.
        mSsoWorker->requestInterruption();
        mPasswordCheckQueued = true;
        return;
    }
    // Further clicks during a running check set the same flag, so they add up to one more check.
    // It uses the name and password found in the fields when it starts, not those at the time of
    // the click.
    if (Running(mPasswordWorker.get())) {
        mPasswordCheckQueued = true;
        return;
    }
    StartPasswordCheck();
}

// Must not be called while the password worker runs, as its name and password are replaced here;
// slotAcceptLogin and busyOff both test for that first.
void AuthDialog::StartPasswordCheck() {
    QString const userName = mUserName->text();
    QString const password = mPassword->text();
    // A finished QThread can be started again, so the worker is kept. Its signals are connected
    // just once, on creation; connecting them on each attempt would call the slots several times.
    if (mPasswordWorker) {
        mPasswordWorker->SetUserName(userName);
        mPasswordWorker->SetPassword(password);
    } else {
        mPasswordWorker = std::make_unique<ValidatePasswordWorker>(mProxy, userName, password);
        connect(mPasswordWorker.get(), &ValidatePasswordWorker::emitSessionID, this,
                &AuthDialog::receiveSessionID);
        connect(mPasswordWorker.get(), &QThread::finished, this, &AuthDialog::busyOff);
        connect(mPasswordWorker.get(), &ValidatePasswordWorker::emitFailure, this,
                &AuthDialog::slotSignInFailed);
    }
    // Both attempts keep their session in the shared proxy: one at a time.
    mSsoGroup->setEnabled(false);
    setBusy(true);
    mPasswordWorker->start();
}

// Unlike a click on OK, a click on a link is dropped, not queued, while either check is running.
void AuthDialog::ssoLogin(QVariant properties) {
    if (mSignedIn || mClosing || Running(mPasswordWorker.get()) || Running(mSsoWorker.get())) {
        return;
    }
    if (mSsoWorker) {
        mSsoWorker->SetProperties(properties);
    } else {
        mSsoWorker = std::make_unique<ValidateSSOWorker>(mProxy, mHost, properties);
        connect(mSsoWorker.get(), &ValidateSSOWorker::emitSessionID, this,
                &AuthDialog::receiveSessionID);
        connect(mSsoWorker.get(), &QThread::finished, this, &AuthDialog::busyOff);
        connect(mSsoWorker.get(), &ValidateSSOWorker::emitFailure, this,
                &AuthDialog::slotSSOFailed);
    }
    mSsoGroup->setEnabled(false);
    setBusy(true);
    mSsoWorker->start();
}

// The dialog stays on top, so a box without the same flag could open behind it. exec runs a nested
// event loop, in which busyOff may be called before this method returns.
void AuthDialog::ShowFailureBox(QString const& text, QString const& details) {
    QMessageBox box;
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    box.setWindowTitle(QStringLiteral(" "));
    box.setIcon(QMessageBox::Critical);
    box.setText(text);
    box.setInformativeText(details);
    box.exec();
}

// The inputs stay hidden after a failure, which also keeps OK disabled; what remains for the user
// is to cancel.
void AuthDialog::slotConnectionFailed() {
    if (mClosing) {
        return;
    }
    ShowFailureBox(tr("applications.logon.message.connectingfailed"),
                   tr("applications.logon.info.connectingfailed").arg(mHost));
    mInformation->setText(tr("applications.logon.message.connectingfailed2").arg(mHost));
}

// Errors without a text of their own get the caller's fallback, which differs between password and
// single sign-on.
QString AuthDialog::FailureDetails(SignInError error, QString const& otherwise) const {
    switch (error) {
        case NeedToBeMemberOf:
            return tr("applications.logon.info.notrequiredmembership");
        case MaxSessionsReached:
            return tr("applications.logon.info.maxsessions");
        case LoginFailed:
            return tr("applications.logon.info.logonfailed");
        default:
            return otherwise;
    }
}

void AuthDialog::slotSignInFailed(SignInError error) {
    if (mClosing) {
        return;
    }
    ShowFailureBox(tr("applications.logon.message.logonfailed").arg(mUserName->text()),
                   FailureDetails(error, tr("applications.logon.info.fatalerror")));
}

void AuthDialog::slotSSOFailed(SignInError error) {
    if (mClosing) {
        return;
    }
    ShowFailureBox(tr("applications.logon.message.signinwithssofailed"),
                   FailureDetails(error, tr("applications.logon.info.signinwithssofailed")));
    // While the box was open, busyOff may have started a waiting password check. The links must
    // then stay disabled until that check ends.
    if (!Running(mSsoWorker.get()) && !Running(mPasswordWorker.get())) {
        mSsoGroup->setEnabled(true);
    }
}

// The session ID is emitted before close, so that the receiver has it when exec returns. The
// worker may not have left run yet; closeEvent then delays the closing, and mSignedIn keeps new
// attempts from starting meanwhile.
void AuthDialog::receiveSessionID(QString const& sessionId) {
    mSignedIn = true;
    mPasswordCheckQueued = false;
    emit emitSessionID(sessionId);
    setBusy(false);
    close();
}

void AuthDialog::slotForgotPassword() {
    ForgotPasswordDialog dialog(this, mHost);
    dialog.exec();
}

void AuthDialog::slotCheckTooltip() {
    QToolTip::showText(mPassword->mapToGlobal(QPoint(0, 0)), QString(), mPassword);
}

// The key press is observed, not consumed: the base class's result lets it go on to the password
// field.
bool AuthDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mPassword && event->type() == QEvent::KeyPress) {
        slotCheckTooltip();
    }
    return QDialog::eventFilter(watched, event);
}

void AuthDialog::closeEvent(QCloseEvent* event) {
    if (!AnyWorkerRunning()) {
        QDialog::closeEvent(event);
        return;
    }
    // Completed by busyOff once the last worker has ended; the window stays, busy and idle.
    event->ignore();
    // From here on the failure slots return without a message box, and new attempts are refused.
    mClosing = true;
    mPasswordCheckQueued = false;
    if (mSsoWorker) {
        mSsoWorker->requestInterruption();
    }
    // Shows the animation again if receiveSessionID has just turned it off, as the window remains
    // until the worker ends.
    setBusy(true);
    for (QWidget* widget : std::initializer_list<QWidget*>{mSsoGroup, mUserName, mPassword,
                                                           mForgotPassword, mButtons}) {
        widget->setEnabled(false);
    }
}

}  // namespace CVAuthQt
