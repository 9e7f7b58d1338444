// The parts of the sign-in library that need no server: the message lines, the proxy factory's
// process-wide transport, the language fallback, the method list and failure codes, the
// single sign-on's address checks, the password-reset form and the link label.
#include <QApplication>
#include <QEnterEvent>
#include <QFile>
#include <QImage>
#include <QMovie>
#include <QHostAddress>
#include <QMessageLogger>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

#include <memory>

#include "aa_init.h"
#include "aa_tproxy.h"
#include "authinterface.h"
#include "clickablelabel.h"
#include "cvauthqt.h"
#include "cvauthqt_test_support.h"
#include "forgotpassworddialog.h"
#include "peer_support.h"
#include "qz_tarray.h"
#include "qz_tdict.h"
#include "qzm_tclient.h"
#include "retrieveauthenticationmethodsworker.h"
#include "signinerror.h"
#include "validatessoworker.h"

using namespace CVAuthQt;
using cvauthqt_test::MessageLog;

namespace {

// Written once at the start of main and only read afterwards, by createProxy. While it is false,
// rows whose host is a name rather than an address literal are skipped.
bool gInPrivateNetwork = false;

}  // namespace

// Qt Test calls the private slots by name: initTestCase once at the start, init before every test,
// and a slot ending in _data to supply the rows for the slot it is named after. The message log
// and the client's default transport are process-wide, so tests must not leave entries or settings
// that another row could see.
class FacadeTest : public QObject {
    Q_OBJECT

  private slots:
    // A failed check here makes Qt Test skip all the test functions, so nothing below runs without
    // the client runtime initialised.
    void initTestCase() {
        QVERIFY(__QZ_INITIALIZATION_FUNCTION_aaserver_c__());
        MessageLog::Instance().Install();
    }
    // Qt Test also runs this before each data row, so tests can count the log from zero and index
    // its first entries.
    void init() { MessageLog::Instance().Clear(); }

    void messageLines_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("expected");
        // The type numbers are those of Qt's QtMsgType, where info was given 4, after fatal at 3,
        // so the order is not one of severity.
        QTest::newRow("debug") << 0 << "Debug: hello(f.cpp:12, fn";
        QTest::newRow("warning") << 1 << "Warning: hello(f.cpp:12, fn";
        QTest::newRow("critical") << 2 << "Critical: hello(f.cpp:12, fn";
        QTest::newRow("fatal") << 3 << "Fatal: hello(f.cpp:12, fn";
        QTest::newRow("info") << 4 << "Info: hello(f.cpp:12, fn";
        // A type with no known label loses the whole prefix, colon included, but the message and
        // its location are still written.
        QTest::newRow("unknown type") << 9 << "hello(f.cpp:12, fn";
    }
    void messageLines() {
        QFETCH(int, type);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(MessageLine(type, "f.cpp", 12, "fn", "hello")), expected);
    }

    // What Qt reports reaches the callback, with the type and without a closing parenthesis.
    void handlerReceivesQtMessages() {
        // A null file and function turn into empty text and the line stays 0, which gives "(:0, "
        // in the expected string.
        QMessageLogger(nullptr, 0, nullptr).warning("no context");
        QMessageLogger("here.cpp", 7, "void f()").info("with context");
        auto const lines = MessageLog::Instance().Lines();
        QCOMPARE(lines.size(), std::size_t{2});
        QCOMPARE(lines[0].first, 1);
        QCOMPARE(lines[0].second, std::string("Warning: no context(:0, "));
        QCOMPARE(lines[1].first, 4);
        QCOMPARE(lines[1].second, std::string("Info: with context(here.cpp:7, void f()"));
    }

    void createProxy_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("tunnelled");
        QTest::newRow("auto, private 10/8") << "10.1.2.3" << int(Auto) << false;
        QTest::newRow("auto, private 192.168/16") << "192.168.7.1" << int(Auto) << false;
        QTest::newRow("auto, public") << "192.0.2.1" << int(Auto) << true;
        // The .invalid domain is reserved and never resolves. A host that cannot be looked up is
        // treated like a public one, so Auto tunnels.
        QTest::newRow("auto, no such host") << "no-such-host.invalid" << int(Auto) << true;
        QTest::newRow("direct") << "192.0.2.1" << int(Direct) << false;
        // An explicit choice beats the address: this private host would go direct under Auto.
        QTest::newRow("tunnel") << "10.1.2.3" << int(Tunnel) << true;
        // The same host is tunnelled under Auto, so false here shows that an unknown value does
        // not fall back to Auto.
        QTest::newRow("out of range") << "192.0.2.1" << 3 << false;
    }
    void createProxy() {
        QFETCH(QString, host);
        QFETCH(int, type);
        QFETCH(bool, tunnelled);
        // QHostAddress is null for text that is not an address literal, so only the host name row
        // can be skipped, and it is skipped before any process-wide setting is touched.
        if (!gInPrivateNetwork && QHostAddress(host).isNull()) {
            QSKIP("a name lookup leaves the machine outside a private network namespace");
        }
        // Plants a foreign user agent first, so the comparison further down passes only if
        // CreateProxy replaced it. Otherwise a value left by an earlier row could satisfy it.
        QZM_TClient::SetDefaultUserAgent(QZ_TString("someone else"));
        // The leading :: and the doubled name select the class inside the namespace; with the
        // using directive above, the bare name could mean either. The returned object is owned and
        // deleted here.
        std::unique_ptr<A_TProxy> const proxy(::CVAuthQt::CVAuthQt::CreateProxy(
            host.toStdString(), static_cast<ConnectionType>(type)));
        QCOMPARE(proxy->Client().IsTunnelingEnabled(), tunnelled);
        // Process-wide: a client made afterwards takes the same transport.
        QZM_TClient later;
        QCOMPARE(later.IsTunnelingEnabled(), tunnelled);
        QCOMPARE(QZM_TClient::GetDefaultUserAgent(),
                 QZM_TClient::BuildDefaultUserAgent(QZ_TString(), QZ_TString()));
        // Turns tunnelling off again so that a tunnelled row does not affect the rows and tests
        // after it.
        QZM_TClient::SetDefaultTunneling(false);
    }

    // The test program carries a German catalogue of one text beside the library's English one.
    void translations_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("warned");
        QTest::newRow("English") << "en"
                                 << "Sign In"
                                 << ":/Strings/CVAuthQt_en" << false;
        // Both spellings of the Swiss locale must end at the plain German catalogue, without a
        // warning, since a match on the language alone counts as success.
        QTest::newRow("de-CH, by its underscore name") << "de-CH"
                                                       << "Anmelden"
                                                       << ":/Strings/CVAuthQt_de" << false;
        QTest::newRow("de_CH, cut back") << "de_CH"
                                         << "Anmelden"
                                         << ":/Strings/CVAuthQt_de" << false;
        // The fallback to English still counts as loaded, so LoadTranslation returns true and the
        // warning is the only sign that French was missing.
        QTest::newRow("no catalogue") << "fr"
                                      << "Sign In"
                                      << ":/Strings/CVAuthQt_en" << true;
    }
    void translations() {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, file);
        QFETCH(bool, warned);
        QTranslator translator;
        QVERIFY(AuthInterface::LoadTranslation(translator, language));
        QCOMPARE(translator.filePath(), file);
        QCOMPARE(translator.translate("CVAuthQt::AuthDialog", "applications.logon.title.signin"),
                 title);
        // The message is followed directly by the "(" of its location, so including it pins the
        // full language name: for "fr" the text sought ends in "for fr(".
        std::string const warning =
            "Warning: Failed to load translations for " + language.toStdString() + "(";
        QCOMPARE(MessageLog::Instance().Contains(warning), warned);
        QVERIFY(!MessageLog::Instance().Contains("english"));
    }

    void serverFailures_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("singleSignOn");
        QTest::addColumn<int>("code");
        QTest::newRow("after other text")
            << "server said: EXC-LOGINFAILED" << false << int(LoginFailed);
        // The order of the search decides, not the position in the text: EXC-LOGINFAILED wins
        // although it comes second.
        QTest::newRow("two failures, the first searched wins")
            << "EXC-LOGINNOTALLOWED EXC-LOGINFAILED" << false << int(LoginFailed);
        QTest::newRow("not allowed") << "EXC-LOGINNOTALLOWED" << false << int(LoginNotAllowed);
        QTest::newRow("sessions") << "x EXC-MAXSESSIONSREACHED" << true << int(MaxSessionsReached);
        QTest::newRow("membership, single sign-on")
            << "Unexpected status code : 401\nEXC-NEEDTOBEMEMBEROF" << true
            << int(NeedToBeMemberOf);
        // The membership code is recognised only for single sign-on. With a password the same text
        // yields no failure, written as -1.
        QTest::newRow("membership, password") << "EXC-NEEDTOBEMEMBEROF" << false << -1;
        QTest::newRow("anything else") << "connect" << true << -1;
    }
    void serverFailures() {
        QFETCH(QString, message);
        QFETCH(bool, singleSignOn);
        QFETCH(int, code);
        std::optional<SignInError> const found =
            ServerFailureOf(message.toStdString(), singleSignOn);
        QCOMPARE(found ? int(*found) : -1, code);
    }

    void methodList() {
        QZ_TDict password;
        password.Add("type", QZ_TAny("usr-pw"));
        QZ_TDict provider;
        provider.Add("signon-method", QZ_TAny("oidc"));
        provider.Add("name", QZ_TAny("outer"));
        // A number is not turned into text; the entry is left out of the resulting map.
        provider.Add("max", QZ_TAny(3));
        QZ_TDict params;
        params.Add("path", QZ_TAny("/sso"));
        params.Add("name", QZ_TAny("inner"));
        QZ_TDict deeper;
        deeper.Add("hidden", QZ_TAny("no"));
        // Entries of "params" are lifted into the method's own map, but a dictionary nested inside
        // it is not opened, so "hidden" must not appear.
        params.Add("deeper", QZ_TAny(deeper));
        provider.Add("params", QZ_TAny(params));
        AuthMethods const methods = RetrieveAuthenticationMethodsWorker::MethodsOf(
            QZ_TArray{QZ_TAny(password), QZ_TAny(provider)});
        QCOMPARE(methods.size(), 2);
        QCOMPARE(methods[0], (QMap<QString, QString>{{"type", "usr-pw"}}));
        QCOMPARE(methods[1].value("signon-method"), QString("oidc"));
        QCOMPARE(methods[1].value("path"), QString("/sso"));
        QVERIFY(!methods[1].contains("max"));
        QVERIFY(!methods[1].contains("hidden"));
        // The three keys are signon-method, path and name. The name occurs both outside and inside
        // "params" but takes one slot, and the next check accepts either value.
        QCOMPARE(methods[1].size(), 3);
        QVERIFY(methods[1].value("name") == "outer" || methods[1].value("name") == "inner");
    }

    void authRequestUrl_data() {
        QTest::addColumn<QString>("prot");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expected");
        // Traced: {id} becomes the state argument STATE, {idp} the "name" property corp, and {mod}
        // becomes tnl. The rest of the query, "&x=1", is kept.
        QTest::newRow("all three in one value")
            << "https"
            << "v={id},{idp},{mod}&x=1"
            << "https://cv.example.test/cv/sso?v=STATE,corp,tnl&x=1";
        QTest::newRow("no placeholders") << "https"
                                         << "a=b&c"
                                         << "https://cv.example.test/cv/sso?a=b&c";
        // Only https produces an address; the empty expectation in this row and the next two
        // stands for no result.
        QTest::newRow("plain http refused") << "http"
                                            << "s={id}"
                                            << "";
        QTest::newRow("no protocol refused") << ""
                                             << "s={id}"
                                             << "";
        QTest::newRow("file refused") << "file"
                                      << ""
                                      << "";
    }
    void authRequestUrl() {
        QFETCH(QString, prot);
        QFETCH(QString, query);
        QFETCH(QString, expected);
        // The host is not among the properties: it comes from the separate argument, while
        // protocol, path and query are taken from here.
        QVariantMap const properties{{"prot", prot},
                                     {"path", "/cv/sso"},
                                     {"query", query},
                                     {"name", "corp"},
                                     {"meth", "GET"}};
        std::optional<QUrl> const url =
            ValidateSSOWorker::AuthRequestUrl(properties, "cv.example.test", "STATE");
        QCOMPARE(url ? url->toString(QUrl::FullyEncoded) : QString(), expected);
    }

    void signInPage_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << QByteArray("https://idp.example.test/auth?x=1") << true;
        // Unlike the request address, the sign-in page may use plain http, and white space at the
        // end of the body is tolerated.
        QTest::newRow("http, line break after")
            << QByteArray("http://idp.example.test/a\n") << true;
        QTest::newRow("file") << QByteArray("file:///usr/bin/xterm") << false;
        QTest::newRow("own scheme") << QByteArray("quarneledit://host/x") << false;
        // The right scheme is not enough; an address without a host is refused too.
        QTest::newRow("no host") << QByteArray("https:///x") << false;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("javascript") << QByteArray("javascript:alert(1)") << false;
    }
    void signInPage() {
        QFETCH(QByteArray, body);
        QFETCH(bool, opened);
        QCOMPARE(ValidateSSOWorker::SignInPage(body).has_value(), opened);
    }

    void resetPasswordForm() {
        // Encoding "&" as %26 and "=" as %3D keeps the typed text inside the email field, where it
        // would otherwise start a new one. A blank becomes %20.
        QCOMPARE(ForgotPasswordDialog::FormBody("a b&c=d@x.test"),
                 QByteArray("email=a%20b%26c%3Dd%40x.test&lang=en&lnk=0"));
        // A bare "+" would reach the server as a blank.
        QCOMPARE(ForgotPasswordDialog::FormBody("user+tag@x.test"),
                 QByteArray("email=user%2Btag%40x.test&lang=en&lnk=0"));
        // The address is encoded byte by byte from UTF-8, so the single letter "ö" becomes the two
        // bytes %C3%B6.
        QCOMPARE(ForgotPasswordDialog::FormBody(QString::fromUtf8("jörg")),
                 QByteArray("email=j%C3%B6rg&lang=en&lnk=0"));
    }

    // The images the dialog shows and the English catalogue are compiled into the library.
    void resources() {
        QMovie busy(":/Resources/busy.gif");
        QVERIFY(busy.isValid());
        QCOMPARE(busy.frameCount(), 8);
        QCOMPARE(QImage(":/Resources/Corvane_48.png").size(), QSize(48, 48));
        QCOMPARE(QImage(":/Resources/Corvane_48@2x.png").size(), QSize(96, 96));
        QVERIFY(QFile::exists(":/Strings/CVAuthQt_en"));
        // The catalogue is stored under its bare name, the same path that translations expects
        // from filePath.
        QVERIFY(!QFile::exists(":/Strings/CVAuthQt_en.qm"));
    }

    void clickableLabel() {
        ClickableLabel label;
        label.setText("link");
        QSignalSpy clicked(&label, &ClickableLabel::clicked);
        QTest::mouseClick(&label, Qt::RightButton);
        QTest::mouseClick(&label, Qt::LeftButton);
        // Both buttons count, so one right and one left click give two signals.
        QCOMPARE(clicked.count(), 2);
        QCOMPARE(label.styleSheet(), QString("QLabel { color : blue; }"));

        // No real pointer moves, so the event is built by hand. sendEvent delivers it before
        // returning, which lets the next line check the font at once.
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(&label, &enter);
        QVERIFY(label.font().underline());
        // Disabled under the pointer: grey, and no underline on the next entry.
        label.setEnabled(false);
        QCOMPARE(label.styleSheet(), QString("QLabel { color : gray; }"));
        // The pointer has to leave before it can enter again. Both events live on the stack, and
        // since sendEvent does not take ownership, the enter event can be sent twice.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&label, &leave);
        QApplication::sendEvent(&label, &enter);
        QVERIFY(!label.font().underline());
        label.setEnabled(true);
        QCOMPARE(label.styleSheet(), QString("QLabel { color : blue; }"));
    }
};

// The private network namespace keeps the lookup of a name that does not resolve on this machine.
int main(int argc, char** argv) {
    // Done before QApplication exists, because on Linux threads inherit the network namespace of
    // the thread that creates them. If it fails, the tests still run, apart from the host name
    // row.
    gInPrivateNetwork = corvane::testdouble::EnterPrivateNetwork();
    QApplication app(argc, argv);
    FacadeTest test;
    // qExec returns the number of failed tests, so the exit code is zero only when none failed.
    return QTest::qExec(&test, argc, argv);
}
#include "cvauthqt_facade_test.moc"
