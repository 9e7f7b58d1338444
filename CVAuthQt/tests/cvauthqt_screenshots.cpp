// Renders the sign-in dialog on a real display (Xvfb in CI) and writes PNG pictures into the
// folder named on the command line: the password form alone, two identity providers with the
// password form, a failed password check with its message box, and the forgot-password dialog.
// The server is the test double on port 443 in a private network namespace. The program fails
// when a picture comes out blank (one colour, or nearly so).
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "aa_init.h"
#include "aa_tproxy.h"
#include "account_services.h"
#include "authdialog.h"
#include "cvauthqt_test_support.h"
#include "cvt_httpsserver.h"
#include "forgotpassworddialog.h"
#include "peer_support.h"
#include "qzm_tclient.h"

using corvane::testdouble::AccountScript;
using corvane::testdouble::AccountServices;

namespace {

// The text stops inside the "name" value, so whoever appends to it supplies the name and closes
// the object: kProvider + corp"} is one complete provider. The braces in the query are literal
// characters here; nothing in this program fills them in.
std::string const kProvider = std::string(R"({"signon-method":"oidc","prot":"https","path":")") +
                              AccountServices::kAuthRequestPath +
                              R"(","query":"idp={idp}&state={id}&mod={mod}","name":")";

// Runs the calling thread's event loop in slices of at most about 20 ms, so timers, painting and
// network replies go on while the caller waits. The condition is tested before the deadline, so
// one that already holds gives true even with ms = 0.
bool WaitUntil(std::function<bool()> const& done, int ms = 10000) {
    QDeadlineTimer const deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets the window system map and paint the windows before they are grabbed.
void Settle() {
    // The condition never holds, so the event loop runs for the full 400 ms; the false result is
    // expected and dropped.
    WaitUntil([] { return false; }, 400);
}

// A picture of one colour, or with all but a few pixels of one colour, shows nothing.
bool Blank(QImage const& image) {
    QSet<QRgb> colours;
    // Every second pixel in each direction is sampled, a quarter of the picture. A null image has
    // no size, so the loops do nothing and the isNull test below decides.
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
        }
    }
    // Distinct colours are counted, not how many pixels each one has: 7 sampled colours are blank,
    // 8 pass.
    return image.isNull() || colours.size() < 8;
}

bool Save(QImage const& image, QDir const& folder, QString const& name) {
    QString const path = folder.filePath(name);
    // Blankness is tested first, so a blank picture never reaches the disk.
    if (Blank(image) || !image.save(path, "PNG")) {
        std::fprintf(stderr, "screenshot %s: blank or not written\n", qPrintable(path));
        return false;
    }
    std::printf("screenshot %s (%dx%d)\n", qPrintable(path), image.width(), image.height());
    return true;
}

// The two windows side by side, the dialog first.
QImage SideBySide(QPixmap const& left, QPixmap const& right) {
    // Widths of 400 and 300 give a picture 716 wide with a 16-pixel gap; below the shorter window
    // the grey fill stays visible.
    QImage both(left.width() + right.width() + 16, std::max(left.height(), right.height()),
                QImage::Format_RGB32);
    both.fill(Qt::darkGray);
    QPainter painter(&both);
    painter.drawPixmap(0, 0, left);
    painter.drawPixmap(left.width() + 16, 0, right);
    // The painter is still open on this image, so a separate copy is returned rather than pixels
    // it shares.
    return both.copy();
}

class Shots {
  public:
    explicit Shots(QDir folder) : mFolder(std::move(folder)) {}

    bool Dialog(std::string const& methods, QString const& name) {
        // Declared before the dialog and so destroyed after it: the dialog works with this peer's
        // proxy until it is gone.
        Peer peer(methods);
        CVAuthQt::AuthDialog dialog(nullptr, *peer.proxy, QStringLiteral("cv.example.test"));
        dialog.show();
        if (!WaitUntil([&] { return !dialog.isBusy(); })) {
            return false;
        }
        dialog.setUsername(QStringLiteral("alice"));
        Settle();
        return Save(dialog.grab().toImage(), mFolder, name);
    }

    bool PasswordFailure(QString const& name) {
        Peer peer(R"([{"type":"usr-pw"}])");
        CVAuthQt::AuthDialog dialog(nullptr, *peer.proxy, QStringLiteral("127.0.0.1"));
        dialog.show();
        if (!WaitUntil([&] { return !dialog.isBusy(); })) {
            return false;
        }
        // The fields are found by object name, so these strings must stay equal to the names the
        // dialog sets.
        dialog.findChild<QLineEdit*>(QStringLiteral("AUTH DIALOG USER NAME"))->setText("alice");
        dialog.findChild<QLineEdit*>(QStringLiteral("AUTH DIALOG PASSWORD"))->setText("wrong");
        bool saved = false;
        QTimer grabber;
        // The box appears at a moment this code cannot know, so a timer looks for it every 50 ms
        // among the top-level windows.
        QObject::connect(&grabber, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box != nullptr && box->isVisible()) {
                    // Stopped before Settle, which runs the event loop; a timer still running
                    // would enter this handler again in the middle of the shot.
                    grabber.stop();
                    Settle();
                    saved = Save(SideBySide(dialog.grab(), box->grab()), mFolder, name);
                    box->done(0);
                }
            }
        });
        // Started before the click, so the box is still found and closed if click() returns only
        // after the box has gone.
        grabber.start(50);
        dialog.okButton()->click();
        // A stopped timer means a box was found, and saved means its picture was written; both are
        // needed. Without a box the timer stays active and the wait gives false after 10 s.
        return WaitUntil([&] { return !grabber.isActive(); }) && saved;
    }

    bool ForgotPassword(QString const& name) {
        CVAuthQt::ForgotPasswordDialog dialog(nullptr, QStringLiteral("cv.example.test"));
        dialog.show();
        Settle();
        return Save(dialog.grab().toImage(), mFolder, name);
    }

  private:
    // One server, its scripted answers and a proxy for a single shot. The members are destroyed in
    // reverse order, so the proxy goes first and the server, which the services refer to, goes
    // last.
    struct Peer {
        explicit Peer(std::string const& methods) {
            AccountScript script;
            script.authMethodsJson = methods;
            // Pki() is dereferenced unchecked here; main gets this far only after TrustTestCa has
            // found it non-null.
            server = std::make_unique<CorvaneTest::HttpsServer>(
                *corvane::testdouble::Pki(), CorvaneTest::TestPki::Leaf::Good, "127.0.0.1",
                QZM_TClient::kTunnelPort);
            services = std::make_unique<AccountServices>(*server, std::move(script), false);
            QZM_TClient::SetDefaultTunneling(true);
            proxy = std::make_unique<A_TProxy>("127.0.0.1");
        }
        std::unique_ptr<CorvaneTest::HttpsServer> server;
        std::unique_ptr<AccountServices> services;
        std::unique_ptr<A_TProxy> proxy;
    };

    QDir mFolder;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder for the pictures>\n", argv[0]);
        return 2;
    }
    // Entered before any server or dialog exists, because a socket belongs to the network
    // namespace in which it was created.
    if (!corvane::testdouble::EnterPrivateNetwork()) {
        std::fprintf(stderr, "no private network namespace for port 443\n");
        return 1;
    }
    if (!__QZ_INITIALIZATION_FUNCTION_aaserver_c__()) {
        return 1;
    }
    QApplication app(argc, argv);
    // Each shot closes its dialog, often the last open window; without this Qt would ask the
    // application to quit between shots.
    QApplication::setQuitOnLastWindowClosed(false);
    if (!cvauthqt_test::TrustTestCa()) {
        std::fprintf(stderr, "the openssl command could not make the test certificates\n");
        return 1;
    }
    // Qt can carry these types through queued signals only once they are registered under a name.
    qRegisterMetaType<CVAuthQt::AuthMethods>("QVector<QMap<QString, QString>>");
    qRegisterMetaType<CVAuthQt::SignInError>("SignInError");
    QTranslator translator;
    CVAuthQt::AuthInterface::LoadTranslation(translator, QStringLiteral("en"));
    QApplication::installTranslator(&translator);

    QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) {
        return 1;
    }
    Shots shots(folder);
    // Each later shot stands to the left of &&, so it runs even when an earlier one failed, and a
    // single failure still makes the exit code 1.
    bool ok = shots.Dialog(R"([{"type":"usr-pw"}])", QStringLiteral("signin_password.png"));
    ok = shots.Dialog(
             "[" + kProvider + R"(corp"},)" + kProvider + R"(partner"},)" + R"({"type":"usr-pw"}])",
             QStringLiteral("signin_sso_and_password.png")) &&
         ok;
    ok = shots.PasswordFailure(QStringLiteral("signin_failure.png")) && ok;
    ok = shots.ForgotPassword(QStringLiteral("forgot_password.png")) && ok;
    return ok ? 0 : 1;
}
