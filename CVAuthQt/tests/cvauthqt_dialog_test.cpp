// The sign-in dialog, its workers and the forgot-password dialog against the test double's
// account services: the HTTPS server on port 443 in a private network namespace, the proxy
// tunnelled, the test CA trusted by the proxy and by Qt. Message boxes are recorded and closed
// as they show; the browser is a URL handler that records what it was asked to open.
#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

#include "aa_init.h"
#include "aa_tproxy.h"
#include "account_services.h"
#include "authdialog.h"
#include "clickablelabel.h"
#include "cvauthqt.h"
#include "cvauthqt_test_support.h"
#include "cvt_httpsserver.h"
#include "forgotpassworddialog.h"
#include "peer_support.h"
#include "qzm_tclient.h"
#include "validatessoworker.h"

using namespace CVAuthQt;
using corvane::testdouble::AccountScript;
using corvane::testdouble::AccountServices;
using corvane::testdouble::HttpAnswer;
using corvane::testdouble::HttpsCall;
using cvauthqt_test::BoxCloser;
using cvauthqt_test::MessageLog;
using Leaf = CorvaneTest::TestPki::Leaf;

namespace {

// Set once in main before the tests start; initTestCase skips the whole test object while it is
// false.
bool gInPrivateNetwork = false;

QString const kHost = QStringLiteral("127.0.0.1");

// Builds one entry of the server's method list. The placeholders in the query stay unfilled,
// because filling them is the worker's task under test; prot can be set to "http" to provoke a
// refusal.
std::string Provider(char const* name, char const* prot = "https") {
    return std::string(R"({"signon-method":"oidc","name":")") + name + R"(","prot":")" + prot +
           R"(","path":")" + AccountServices::kAuthRequestPath +
           R"(","query":"idp={idp}&state={id}&mod={mod}","meth":"GET"})";
}

std::string const kPasswordOnly = R"([{"type":"usr-pw"}])";
std::string const kProvidersAndPassword =
    "[" + Provider("corp") + "," + Provider("partner") + R"(,{"type":"usr-pw"}])";

// The browser: records every address the library asks the desktop to open.
class Browser : public QObject {
    Q_OBJECT

  public:
    // The handlers are registered for the whole process, and Qt calls the slot by its name, so
    // open must remain a slot. "file" and "quarneledit" are covered too: a page that should have
    // been refused is then recorded instead of starting a program on the test machine.
    Browser() {
        for (char const* scheme : {"https", "http", "file", "quarneledit"}) {
            QDesktopServices::setUrlHandler(scheme, this, "open");
        }
    }
    // Gives the schemes back, so that a later test does not reach this object.
    ~Browser() override {
        for (char const* scheme : {"https", "http", "file", "quarneledit"}) {
            QDesktopServices::unsetUrlHandler(scheme);
        }
    }
    // Filled on the GUI thread, where the worker queues its openUrl call, so the tests read it
    // without a lock.
    QList<QUrl> opened;

  public slots:
    void open(QUrl const& url) { opened.append(url); }
};

// The server, its account services and a tunnelled proxy for one test.
struct Peer {
    explicit Peer(AccountScript script, Leaf leaf = Leaf::Good) {
        server = std::make_unique<CorvaneTest::HttpsServer>(*corvane::testdouble::Pki(), leaf,
                                                            "127.0.0.1", QZM_TClient::kTunnelPort);
        services = std::make_unique<AccountServices>(*server, std::move(script), false);
        // A process-wide default, set before the proxy is built; DialogTest::cleanup switches it
        // back after each test.
        QZM_TClient::SetDefaultTunneling(true);
        proxy = std::make_unique<A_TProxy>("127.0.0.1");
        // Pauses this short let several polls fit into the five seconds that QTRY_COMPARE waits by
        // default.
        A_TProxy::WaitTiming timing;
        timing.initialDelay = std::chrono::milliseconds(20);
        timing.pause = std::chrono::milliseconds(100);
        timing.errorPause = std::chrono::milliseconds(100);
        timing.limit = std::chrono::milliseconds(20000);
        proxy->SetWaitTimingForTesting(timing);
    }
    // Releases the users before what they use: the services were built on the server, so the
    // server goes last.
    ~Peer() {
        proxy.reset();
        services.reset();
        server.reset();
    }

    // Compares the start of the target, so "/cv/auth/startsession.idp" also finds a call with a
    // query behind it. Later matches overwrite earlier ones; nothing comes back when the path was
    // not called, which the tests use to prove that no request went out.
    std::optional<HttpsCall> LastCallTo(std::string const& path) const {
        std::optional<HttpsCall> found;
        for (HttpsCall const& call : services->HttpsCalls()) {
            if (call.target.rfind(path, 0) == 0) {
                found = call;
            }
        }
        return found;
    }

    std::unique_ptr<CorvaneTest::HttpsServer> server;
    std::unique_ptr<AccountServices> services;
    std::unique_ptr<A_TProxy> proxy;
};

// A sign-in dialog on its own server, shown; the browser records what it was asked to open.
struct ReadyDialog {
    explicit ReadyDialog(AccountScript script)
        : peer(std::move(script)),
          dialog(nullptr, *peer.proxy, kHost),
          session(&dialog, &AuthDialog::emitSessionID) {
        dialog.show();
    }
    // Runs the event loop until the dialog has its answer about the sign-in methods, and returns
    // false if that takes longer than qWaitFor's default time. A failed connection ends the busy
    // state too, so true does not mean that a form is shown.
    bool WaitUntilReady() {
        return QTest::qWaitFor([this] { return !dialog.isBusy(); });
    }

    // The order of the members matters twice. The dialog uses the peer's proxy and the spy watches
    // the dialog, so destruction in reverse order removes the spy, then the dialog with its
    // workers, then the browser and the server. The tests also unpack the members by position, so
    // a new or moved member changes each of those bindings.
    Peer peer;
    Browser browser;
    AuthDialog dialog;
    QSignalSpy session;
};

AccountScript WithMethods(std::string const& json) {
    AccountScript script;
    script.authMethodsJson = json;
    return script;
}

// Searches the whole widget tree below the parent and gives null when no object of that type has
// the name. The object names are therefore part of what the dialog must keep stable.
template <class T>
T* Child(QObject const& parent, char const* name) {
    return parent.findChild<T*>(QString::fromLatin1(name));
}

// Asks isHidden() instead of isVisible(), so the result reflects what the dialog did to this
// widget and not whether its window is on the screen. A missing widget counts as not shown.
bool ShownIn(QWidget const* widget) {
    return widget != nullptr && !widget->isHidden();
}

// The line is recognised by its shape. Labels are frames as well and turn up in the same search,
// so the first frame found need not be the separator.
QFrame* Separator(AuthDialog const& dialog) {
    for (QFrame* frame : dialog.findChildren<QFrame*>()) {
        if (frame->frameShape() == QFrame::HLine) {
            return frame;
        }
    }
    return nullptr;
}

// Links are numbered from 0 in the order of the providers; an index past the last one gives null.
ClickableLabel* Link(AuthDialog const& dialog, int index) {
    return dialog.findChild<ClickableLabel*>("AUTH DIALOG SSO ENTRY " + QString::number(index));
}

// Setting the name comes first because it enables OK, and click() does nothing on a disabled
// button. The call returns without waiting for the answer.
void SignInWith(AuthDialog& dialog, QString const& user, QString const& password) {
    Child<QLineEdit>(dialog, "AUTH DIALOG USER NAME")->setText(user);
    Child<QLineEdit>(dialog, "AUTH DIALOG PASSWORD")->setText(password);
    dialog.okButton()->click();
}

}  // namespace

// Qt Test runs each private slot as a test, once per row when a slot with the suffix _data
// supplies rows; init and cleanup run around each row. The tests share the box recorder and the
// message log, which is why init empties both.
class DialogTest : public QObject {
    Q_OBJECT

  private slots:
    // A skip in this slot skips the remaining tests as well, so a machine without the namespace or
    // the openssl command reports skips and not failures.
    void initTestCase() {
        if (!gInPrivateNetwork) {
            QSKIP("no private network namespace for port 443");
        }
        if (!cvauthqt_test::TrustTestCa()) {
            QSKIP("the openssl command could not make the test certificates");
        }
        qRegisterMetaType<AuthMethods>("QVector<QMap<QString, QString>>");
        // The worker's signals cross threads as queued calls and are recorded by spies, and both
        // look up argument types by name. The signals spell this type without its namespace, so it
        // is registered under that spelling.
        qRegisterMetaType<SignInError>("SignInError");
        // After QtTest's own handler, which qExec installs.
        MessageLog::Instance().Install();
    }
    // Tests compare exact numbers of boxes and search the log, so leftovers from the previous row
    // would distort both.
    void init() {
        MessageLog::Instance().Clear();
        boxes.Clear();
    }
    // Runs after a failed test too, so the tunnelling that Peer switched on does not leak into the
    // next one.
    void cleanup() { QZM_TClient::SetDefaultTunneling(false); }

    // Each row gives the server's method list and the expected form, links and text. A single
    // space is the text expected when the list holds nothing that the dialog can offer.
    void layouts_data() {
        QTest::addColumn<QString>("methods");
        QTest::addColumn<bool>("form");
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<QString>("information");
        QTest::newRow("password only")
            << QString::fromStdString(kPasswordOnly) << true << QStringList()
            << R"(Enter a user name and password that is valid for "127.0.0.1".)";
        QTest::newRow("two providers and the password")
            << QString::fromStdString(kProvidersAndPassword) << true
            << QStringList{"Sign In with corp", "Sign In with partner"}
            << "Sign in with your identity provider or enter a user name and password that is "
               R"(valid for "127.0.0.1".)";
        QTest::newRow("a provider only, other kinds ignored")
            << QString::fromStdString("[" + Provider("corp") +
                                      R"(,{"signon-method":"saml","name":"x"},{"type":"krb"}])")
            << false << QStringList{"Sign In with corp"}
            << R"(Sign in to "127.0.0.1" with your identity provider.)";
        // The entry would count as a password method by its type alone; its "signon-method" takes
        // precedence, so no form may appear.
        QTest::newRow("signon-method decides over type")
            << R"([{"signon-method":"saml","type":"usr-pw"}])" << false << QStringList() << " ";
        QTest::newRow("empty list") << "[]" << false << QStringList() << " ";
    }
    void layouts() {
        QFETCH(QString, methods);
        QFETCH(bool, form);
        QFETCH(QStringList, links);
        QFETCH(QString, information);
        Peer peer(WithMethods(methods.toStdString()));
        AuthDialog dialog(nullptr, *peer.proxy, kHost);
        dialog.show();
        // Read before control goes back to the event loop, so the methods worker's answer cannot
        // have replaced the text yet.
        QCOMPARE(dialog.informationText(), QString("Connecting to 127.0.0.1..."));
        QTRY_VERIFY(!dialog.isBusy());
        QCOMPARE(dialog.informationText(), information);
        QCOMPARE(ShownIn(Child<QLineEdit>(dialog, "AUTH DIALOG USER NAME")), form);
        QCOMPARE(ShownIn(Child<QLineEdit>(dialog, "AUTH DIALOG PASSWORD")), form);
        QCOMPARE(ShownIn(Child<QWidget>(dialog, "AUTH DIALOG SSO GROUP")), !links.isEmpty());
        // The separator goes with the links, even in the row that has a provider but no form.
        QCOMPARE(ShownIn(Separator(dialog)), !links.isEmpty());
        for (int i = 0; i < links.size(); ++i) {
            QVERIFY2(Link(dialog, i) != nullptr, qPrintable(links[i]));
            QCOMPARE(Link(dialog, i)->text(), links[i]);
            QCOMPARE(Link(dialog, i)->parentWidget(),
                     Child<QWidget>(dialog, "AUTH DIALOG SSO GROUP"));
        }
        // Asks for one link too many: with two providers, index 2 must not exist. This catches
        // ignored methods that were given a link after all.
        QCOMPARE(Link(dialog, int(links.size())), nullptr);
        QVERIFY(boxes.Boxes().isEmpty());
    }

    void okFollowsTheUserName() {
        ReadyDialog ready(WithMethods(kPasswordOnly));
        auto& [peer, browser, dialog, session] = ready;
        QVERIFY(ready.WaitUntilReady());
        QVERIFY(!dialog.okButton()->isEnabled());
        auto* user = Child<QLineEdit>(dialog, "AUTH DIALOG USER NAME");
        // A typed character and setUsername below are two ways to fill the field, and OK has to
        // follow both.
        QTest::keyClick(user, 'a');
        QVERIFY(dialog.okButton()->isEnabled());
        user->clear();
        QVERIFY(!dialog.okButton()->isEnabled());
        dialog.setUsername("alice");
        QVERIFY(dialog.okButton()->isEnabled());
        // With the name already filled in, the password is the next thing to type, so the focus
        // has to be there.
        QCOMPARE(dialog.focusWidget(), Child<QLineEdit>(dialog, "AUTH DIALOG PASSWORD"));
    }

    // An answer that cannot be parsed must look to the user like a server that cannot be reached:
    // one box, a lasting text in the dialog, and no form.
    void connectionFailure() {
        ReadyDialog ready(WithMethods("this is no JSON"));
        auto& [peer, browser, dialog, session] = ready;
        QVERIFY(ready.WaitUntilReady());
        // The check macros leave the test function on a mismatch, so the first element is not
        // touched when the list is empty.
        QTRY_COMPARE(boxes.Boxes().size(), 1);
        QCOMPARE(boxes.Boxes()[0].text, QString("Failed to connect to server."));
        QCOMPARE(boxes.Boxes()[0].details,
                 QString(R"(There was a problem connecting to "127.0.0.1". Please verify whether )"
                         "Corvane is up and running."));
        QTRY_COMPARE(dialog.informationText(), QString(R"(Failed to connect to "127.0.0.1".)"));
        QVERIFY(!ShownIn(Child<QLineEdit>(dialog, "AUTH DIALOG USER NAME")));
    }

    // The codes are the values of SignInError. Codes 0 and 4 are listed for both ways to sign in
    // because their texts differ: the password form reports a system failure, single sign-on a
    // possible firewall. Code 3 has no password row, since ServerFailureOf gives it for single
    // sign-on alone.
    void failureDetails_data() {
        QTest::addColumn<bool>("singleSignOn");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("details");
        QString const wrong =
            "The user name or password you entered is incorrect. Please try again.";
        QString const sessions =
            "The maximum number of client connections has been reached. "
            "Please contact your Corvane system administrator.";
        QString const member =
            "You are not a member of any required group. Please check with "
            "the administrator of the involved identity provider.";
        QString const fatal =
            "The system could not sign you in. Please verify whether Corvane "
            "is up and running.";
        QString const firewall =
            "A firewall may be blocking Corvane. Please contact your administrator.";
        QTest::newRow("password, not allowed") << false << 0 << fatal;
        QTest::newRow("password, failed") << false << 1 << wrong;
        QTest::newRow("password, sessions") << false << 2 << sessions;
        QTest::newRow("password, other") << false << 4 << fatal;
        QTest::newRow("sso, not allowed") << true << 0 << firewall;
        QTest::newRow("sso, failed") << true << 1 << wrong;
        QTest::newRow("sso, member") << true << 3 << member;
        QTest::newRow("sso, other") << true << 4 << firewall;
    }
    // Calls the failure slots directly, so each code can be tested without making the server
    // produce it. The box has come and gone by the time the slot returns, which is why its record
    // is compared without waiting.
    void failureDetails() {
        QFETCH(bool, singleSignOn);
        QFETCH(int, code);
        QFETCH(QString, details);
        Peer peer(WithMethods(kPasswordOnly));
        AuthDialog dialog(nullptr, *peer.proxy, kHost);
        QTRY_VERIFY(!dialog.isBusy());
        // The password failure names the user in its text, so the field needs a value before the
        // slot runs.
        Child<QLineEdit>(dialog, "AUTH DIALOG USER NAME")->setText("bob");
        if (singleSignOn) {
            dialog.slotSSOFailed(static_cast<SignInError>(code));
        } else {
            dialog.slotSignInFailed(static_cast<SignInError>(code));
        }
        QCOMPARE(boxes.Boxes().size(), 1);
        QCOMPARE(boxes.Boxes()[0].text, singleSignOn
                                            ? QString("Failed to Sign In with SSO account.")
                                            : QString(R"(Sign-in failed for "bob".)"));
        QCOMPARE(boxes.Boxes()[0].details, details);
    }

    // The whole road through the server: a wrong password, then the right one.
    void passwordSignIn() {
        ReadyDialog ready(WithMethods(kPasswordOnly));
        auto& [peer, browser, dialog, session] = ready;
        QVERIFY(ready.WaitUntilReady());
        SignInWith(dialog, "alice", "wrong");
        QTRY_COMPARE(boxes.Boxes().size(), 1);
        QCOMPARE(boxes.Boxes()[0].details,
                 QString("The user name or password you entered is incorrect. Please try again."));
        // Waits for the first check to end; an OK before that would be queued, which is the
        // subject of secondOkDuringACheck.
        QTRY_VERIFY(!dialog.isBusy());
        SignInWith(dialog, "alice", "s3cret");
        QTRY_COMPARE(session.count(), 1);
        QCOMPARE(session[0][0].toString(), QString("S-1"));
        QTRY_VERIFY(!dialog.isVisible());
        // Qt's debug stream puts quotes around a QString but not around a plain C string, hence
        // the quoted name next to the bare host.
        QVERIFY(MessageLog::Instance().Contains(R"(Info: Signed in to 127.0.0.1 as "alice")"));
        QVERIFY(!MessageLog::Instance().Contains("s3cret"));
    }

    // A second OK while a check runs is not lost and does not block: it runs, with the fields
    // as they are then, once the first check has answered.
    void secondOkDuringACheck() {
        AccountScript script = WithMethods(kPasswordOnly);
        // Keeps the first check running long enough for the second OK to fall into it.
        script.loginDelayMs = 600;
        ReadyDialog ready(std::move(script));
        auto& [peer, browser, dialog, session] = ready;
        QVERIFY(ready.WaitUntilReady());
        SignInWith(dialog, "alice", "wrong");
        QElapsedTimer clock;
        clock.start();
        SignInWith(dialog, "alice", "s3cret");
        // The first answer takes 600 ms, so an OK that waited for it could not return within 300
        // ms.
        QVERIFY(clock.elapsed() < 300);
        QTRY_COMPARE_WITH_TIMEOUT(session.count(), 1, 5000);
        QCOMPARE(session[0][0].toString(), QString("S-1"));
        // The single box belongs to the wrong password of the first check; the second check used
        // the corrected field and succeeded.
        QCOMPARE(boxes.Boxes().size(), 1);
        QCOMPARE(boxes.Boxes()[0].text, QString(R"(Sign-in failed for "alice".)"));
    }

    // The reused worker takes the second link's provider.
    void secondLinkAfterAFailedFirst() {
        // The first provider asks for plain http, so AuthRequestUrl refuses it and the run fails
        // before a request is sent. That leaves a used worker behind for the second link.
        AccountScript script =
            WithMethods("[" + Provider("broken", "http") + "," + Provider("partner") + "]");
        script.startSessionHttps = {HttpAnswer::Session()};
        ReadyDialog ready(std::move(script));
        auto& [peer, browser, dialog, session] = ready;
        QVERIFY(ready.WaitUntilReady());
        QTest::mouseClick(Link(dialog, 0), Qt::LeftButton);
        QTRY_COMPARE(boxes.Boxes().size(), 1);
        // The links come back once the failed run is over; a click before that would meet a
        // disabled link.
        QTRY_VERIFY(Child<QWidget>(dialog, "AUTH DIALOG SSO GROUP")->isEnabled());
        QTest::mouseClick(Link(dialog, 1), Qt::LeftButton);
        QTRY_COMPARE(session.count(), 1);
        std::optional<HttpsCall> const poll = peer.LastCallTo("/cv/auth/startsession.idp");
        QVERIFY(poll.has_value());
        // The state begins with the provider's name, so properties left over from the first link
        // would show up here as "broken,".
        QVERIFY(poll->target.rfind("/cv/auth/startsession.idp?state=partner,", 0) == 0);
    }

    // The close waits for the check without holding the GUI thread, and the check's session
    // still reaches the caller of ShowDialog.
    void closeDuringPasswordCheckReturnsTheSession() {
        AccountScript script = WithMethods(kPasswordOnly);
        script.loginDelayMs = 1500;
        Peer peer(std::move(script));
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(50);
        QElapsedTimer clock;
        QTimer driver;
        // ShowDialog blocks this function until the dialog is done, so a timer has to operate it
        // from inside its event loop. The clock doubles as a marker: once it is valid the sign-in
        // has been clicked, and later ticks do nothing.
        connect(&driver, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<AuthDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || dialog->isBusy() || clock.isValid()) {
                return;
            }
            SignInWith(*dialog, "alice", "s3cret");
            clock.start();
            // Closes 200 ms into a login of 1500 ms, so the close has to wait about 1300 ms. With
            // the dialog as context, the call is dropped if the dialog is gone by then.
            QTimer::singleShot(200, dialog, &QDialog::close);
        });
        driver.start(20);
        ::CVAuthQt::CVAuthQt signIn(*peer.proxy, kHost.toStdString());
        // main has already created the application, so no real arguments are needed.
        std::optional<std::string> const session = signIn.ShowDialog(0, nullptr, "en");
        QCOMPARE(session, std::optional<std::string>("S-1"));
        // The clock starts just after the click, so the bound lies 100 ms below the login delay to
        // allow for that.
        QVERIFY(clock.elapsed() >= 1400);
        // The event loop kept running while the close waited.
        QVERIFY2(ticks > 20, qPrintable(QString::number(ticks)));
    }

    void cancelReturnsNothingAndRunsAgain() {
        Peer peer(WithMethods(kPasswordOnly));
        ::CVAuthQt::CVAuthQt signIn(*peer.proxy, kHost.toStdString());
        QTimer canceller;
        // The timer keeps repeating, so it also cancels the dialog of the second run. It waits for
        // the busy state to end, which lets each run finish its methods request.
        connect(&canceller, &QTimer::timeout, [] {
            auto* dialog = qobject_cast<AuthDialog*>(QApplication::activeModalWidget());
            if (dialog != nullptr && !dialog->isBusy()) {
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
            }
        });
        canceller.start(50);
        for (int run = 0; run < 2; ++run) {
            QCOMPARE(signIn.ShowDialog(0, nullptr, "en"), std::nullopt);
        }
        QCOMPARE(peer.LastCallTo("/cv/auth/login.idp"), std::nullopt);
        // Two calls are the methods request of each run; a cancelled dialog must not send anything
        // else.
        QCOMPARE(peer.services->HttpsCalls().size(), std::size_t{2});
    }

    void singleSignOnEndToEnd() {
        AccountScript script = WithMethods(kProvidersAndPassword);
        // Two pending answers make the worker poll a third time before it gets the session, so a
        // single poll would not pass.
        script.startSessionHttps = {HttpAnswer::Pending(), HttpAnswer::Pending(),
                                    HttpAnswer::Session()};
        script.authRequest.body = "https://idp.example.test/authorize?client=cv";
        ReadyDialog ready(std::move(script));
        auto& [peer, browser, dialog, session] = ready;
        QVERIFY(ready.WaitUntilReady());
        // Index 1 is "partner", the second provider, so a worker that took the first entry would
        // fail the checks below.
        QTest::mouseClick(Link(dialog, 1), Qt::LeftButton);
        QVERIFY(!Child<QWidget>(dialog, "AUTH DIALOG SSO GROUP")->isEnabled());
        QTRY_COMPARE(session.count(), 1);
        QCOMPARE(session[0][0].toString(), QString("S-1"));
        QCOMPARE(browser.opened, QList<QUrl>{QUrl("https://idp.example.test/authorize?client=cv")});

        std::optional<HttpsCall> const request = peer.LastCallTo(AccountServices::kAuthRequestPath);
        QVERIFY(request.has_value());
        // A UUID without braces has 36 characters: 32 hexadecimal digits and 4 hyphens. The group
        // captures it so that the poll can be checked against the same id.
        QRegularExpression const sent("^GET [^ ]*\\?idp=partner&state=([0-9a-f-]{36})&mod=tnl ");
        QRegularExpressionMatch const match = sent.match(QString::fromStdString(request->head));
        QVERIFY2(match.hasMatch(), request->head.c_str());
        QVERIFY(request->head.find("User-Agent: CVAuthQt\r\n") != std::string::npos);
        std::optional<HttpsCall> const poll = peer.LastCallTo("/cv/auth/startsession.idp");
        QVERIFY(poll.has_value());
        // The poll must carry the captured id between the provider's name and "tnl"; a different
        // id would leave the browser's sign-in unconnected to this run.
        QVERIFY(poll->target.find("partner," + match.captured(1).toStdString() + ",tnl") !=
                std::string::npos);
        QVERIFY(MessageLog::Instance().Contains(std::string("Debug: authRequest: \"") +
                                                AccountServices::kAuthRequestPath + "\""));
        // The log may show the path of the request but not the state id that its query carries.
        QVERIFY(!MessageLog::Instance().Contains(match.captured(1).toStdString()));
    }

    // Only https goes out, and only a web page is opened.
    void singleSignOnRefusals_data() {
        QTest::addColumn<QString>("prot");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("requested");
        QTest::newRow("plain http request") << "http"
                                            << "https://idp.example.test/" << false;
        QTest::newRow("file page") << "https"
                                   << "file:///usr/bin/xterm" << true;
        QTest::newRow("program's own scheme") << "https"
                                              << "quarneledit://x/y" << true;
    }
    void singleSignOnRefusals() {
        QFETCH(QString, prot);
        QFETCH(QString, body);
        QFETCH(bool, requested);
        AccountScript script = WithMethods("[" + Provider("corp", qPrintable(prot)) + "]");
        script.authRequest.body = body.toStdString();
        ReadyDialog ready(std::move(script));
        auto& [peer, browser, dialog, session] = ready;
        QVERIFY(ready.WaitUntilReady());
        QTest::mouseClick(Link(dialog, 0), Qt::LeftButton);
        QTRY_COMPARE(boxes.Boxes().size(), 1);
        QCOMPARE(boxes.Boxes()[0].details,
                 QString("A firewall may be blocking Corvane. Please contact your administrator."));
        QTRY_VERIFY(Child<QWidget>(dialog, "AUTH DIALOG SSO GROUP")->isEnabled());
        // Opening a page is queued to the GUI thread, so an unwanted one could arrive after the
        // box. The pause gives it time to show up before the list is checked.
        QTest::qWait(100);
        QVERIFY(browser.opened.isEmpty());
        QCOMPARE(peer.LastCallTo(AccountServices::kAuthRequestPath).has_value(), requested);
        // After a refusal the run must end without starting to poll for a session.
        QCOMPARE(peer.LastCallTo("/cv/auth/startsession.idp"), std::nullopt);
    }

    void singleSignOnTlsError() {
        // This server presents a certificate that must not be accepted. The worker runs without a
        // dialog here, so its signals can be observed directly.
        Peer peer(AccountScript{}, Leaf::Untrusted);
        Browser browser;
        QVariantMap const properties{{"prot", "https"},
                                     {"path", AccountServices::kAuthRequestPath},
                                     {"query", "idp={idp}&state={id}"},
                                     {"name", "corp"},
                                     {"meth", "GET"}};
        ValidateSSOWorker worker(*peer.proxy, kHost, properties);
        QSignalSpy failure(&worker, &ValidateSSOWorker::emitFailure);
        QSignalSpy finished(&worker, &QThread::finished);
        worker.start();
        QTRY_COMPARE(finished.count(), 1);
        // The failure is emitted inside run and therefore before the thread finishes, so the count
        // no longer changes at this point.
        QCOMPARE(failure.count(), 1);
        QCOMPARE(failure[0][0].value<SignInError>(), OtherFailure);
        // The first line comes from the TLS error slot and the second from the reply's error,
        // which shows that logging the error did not let the request continue.
        QVERIFY(MessageLog::Instance().Contains("Warning: SSL error:"));
        QVERIFY(MessageLog::Instance().Contains(
            "Info: HTTP GET: reply error: SslHandshakeFailedError"));
        QVERIFY(browser.opened.isEmpty());
    }

    // A close during the wait for the browser ends the wait within a poll, without a session.
    void closeDuringSingleSignOn() {
        AccountScript script = WithMethods(kProvidersAndPassword);
        script.startSessionHttps = {HttpAnswer::Pending(200)};
        ReadyDialog ready(std::move(script));
        auto& [peer, browser, dialog, session] = ready;
        QSignalSpy finished(&dialog, &QDialog::finished);
        QVERIFY(ready.WaitUntilReady());
        QTest::mouseClick(Link(dialog, 0), Qt::LeftButton);
        QTRY_COMPARE(browser.opened.size(), 1);
        // The page is opened before the polling starts; the pause moves the close into the polling
        // phase.
        QTest::qWait(300);
        QElapsedTimer clock;
        clock.start();
        dialog.close();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 3000);
        // The proxy's own limit is 20 seconds, so an end within 2 seconds must come from the stop
        // request.
        QVERIFY(clock.elapsed() < 2000);
        QCOMPARE(session.count(), 0);
        QVERIFY(boxes.Boxes().isEmpty());
    }

    // OK during the wait for the browser gives up on it and checks the password instead.
    void okDuringSingleSignOnSwitchesToThePassword() {
        AccountScript script = WithMethods(kProvidersAndPassword);
        script.startSessionHttps = {HttpAnswer::Pending(200)};
        ReadyDialog ready(std::move(script));
        auto& [peer, browser, dialog, session] = ready;
        QVERIFY(ready.WaitUntilReady());
        QTest::mouseClick(Link(dialog, 0), Qt::LeftButton);
        QTRY_COMPARE(browser.opened.size(), 1);
        // Clicked while the worker still waits for the browser. The dialog asks that run to stop
        // and keeps the password check queued until it has ended.
        SignInWith(dialog, "alice", "s3cret");
        QTRY_COMPARE_WITH_TIMEOUT(session.count(), 1, 5000);
        QCOMPARE(session[0][0].toString(), QString("S-1"));
        // Shows that the session came from the password login. The abandoned sign-on must not
        // raise a failure box either, as the next check confirms.
        QVERIFY(peer.LastCallTo("/cv/auth/login.idp").has_value());
        QVERIFY(boxes.Boxes().isEmpty());
    }

    // A row without a failure text takes the success branch of the test; otherwise the text is
    // what the failure box must show as details.
    void forgotPassword_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("failure");
        QTest::newRow("sent") << 200 << QString();
        QTest::newRow("not found") << 404 << "Not Found";
    }
    void forgotPassword() {
        QFETCH(int, status);
        QFETCH(QString, failure);
        AccountScript script;
        script.forgotPassword = HttpAnswer::Status(static_cast<unsigned>(status));
        Peer peer(std::move(script));
        ForgotPasswordDialog dialog(nullptr, kHost);
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.show();
        auto* name = dialog.findChild<QLineEdit*>();
        name->setText("jörg@example.test");
        // The slot waits for the reply in a nested event loop, so the request and its outcome can
        // be checked as soon as it returns.
        dialog.slotResetPassword();

        std::optional<HttpsCall> const call = peer.LastCallTo("/cv/auth/forgotpw.idp");
        QVERIFY(call.has_value());
        QCOMPARE(call->method, std::string("POST"));
        // The name is percent-encoded as UTF-8: "ö" is the two bytes C3 B6 and "@" becomes %40, so
        // neither can break the form's structure.
        QCOMPARE(call->body, std::string("email=j%C3%B6rg%40example.test&lang=en&lnk=0"));
        QVERIFY(call->head.find("Content-Type: application/x-www-form-urlencoded\r\n") !=
                std::string::npos);
        QVERIFY(call->head.find("User-Agent: CVAuthQt\r\n") != std::string::npos);
        QPushButton* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        if (failure.isEmpty()) {
            QVERIFY(boxes.Boxes().isEmpty());
            QCOMPARE(dialog.titleText(), QString("An e-mail has been sent."));
            QVERIFY(name->isHidden());
            QCOMPARE(ok->text(), QString("OK"));
            QVERIFY(ok->isEnabled());
            // After a sent mail, OK has a second meaning: it closes the dialog. The call count
            // stays at 1, so the click did not ask for another mail.
            ok->click();
            QCOMPARE(peer.services->HttpsCalls().size(), std::size_t{1});
        } else {
            QCOMPARE(boxes.Boxes().size(), 1);
            QCOMPARE(boxes.Boxes()[0].text, QString("Failed to reset password."));
            QCOMPARE(boxes.Boxes()[0].details, failure);
            QCOMPARE(boxes.Boxes()[0].icon, QMessageBox::Critical);
            QVERIFY(MessageLog::Instance().Contains("Info: HTTP POST returns 404:Not Found("));
        }
        // Holds for both rows: after a success the click above ends the dialog, after a failure
        // the slot has ended it itself.
        QCOMPARE(finished.count(), 1);
    }

    // Without a name the slot stops before the network: the user gets a hint, the dialog stays
    // open for another try, and the server sees no call.
    void forgotPasswordNeedsAName() {
        Peer peer(AccountScript{});
        ForgotPasswordDialog dialog(nullptr, kHost);
        dialog.show();
        dialog.slotResetPassword();
        QCOMPARE(boxes.Boxes().size(), 1);
        QCOMPARE(boxes.Boxes()[0].text, QString("Complete the name or e-mail address."));
        QCOMPARE(boxes.Boxes()[0].details, QString("The name or e-mail address is required."));
        QVERIFY(dialog.isVisible());
        QVERIFY(peer.services->HttpsCalls().empty());
    }

  private:
    BoxCloser boxes;
};

int main(int argc, char** argv) {
    // Entered before the application and the worker threads exist, because new threads inherit the
    // network namespace of the thread that starts them.
    gInPrivateNetwork = corvane::testdouble::EnterPrivateNetwork();
    if (!__QZ_INITIALIZATION_FUNCTION_aaserver_c__()) {
        return 1;
    }
    QApplication app(argc, argv);
    // The failure boxes have no parent; the dialogs under test must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QTranslator translator;
    // The tests compare English texts, so the language is fixed here and does not depend on the
    // system's.
    AuthInterface::LoadTranslation(translator, "en");
    // Qt keeps a pointer to the translator. Declared after the application and before the test
    // object, it outlives the tests and is gone before the application is.
    QApplication::installTranslator(&translator);
    DialogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "cvauthqt_dialog_test.moc"
