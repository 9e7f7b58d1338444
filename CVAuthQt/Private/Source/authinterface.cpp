/*
 * Prepares the Qt environment for the sign-in dialog, runs it and returns the session ID as a
 * plain string. ShowDialog creates the application object if the process has none, loads a
 * translation, then executes the dialog, whose signal stores the ID in mSession. Qt's log messages
 * can be sent to a callback that is shared by the whole process.
 */
#include "authinterface.h"

#include <QApplication>
#include <QFileSystemModel>
#include <QIcon>
#include <QLocale>
#include <QMetaType>
#include <QtGlobal>

#include <memory>
#include <utility>

#include "ExtraBoostFilesystem/Locations.h"
#include "authdialog.h"
#include "signinerror.h"

// The resource initialiser has to be called outside any namespace.
static void InitResources() {
    Q_INIT_RESOURCE(cvauthqt);
    Q_INIT_RESOURCE(cvauthqt_strings);
}

namespace CVAuthQt {

namespace {

QString const kCatalogue = QStringLiteral(":/Strings/CVAuthQt_");

// A function-local static is built on first use, so it does not depend on the initialisation order
// of other globals.
CVAuthQt::MessageCallback& Callback() {
    static CVAuthQt::MessageCallback callback;
    return callback;
}

void MessageHandler(QtMsgType type, QMessageLogContext const& context, QString const& text) {
    int const code = static_cast<int>(type);
    Callback()(code, MessageLine(code, context.file, context.line, context.function, text));
}

// QApplication keeps a reference to its argument count for its whole life.
int& ApplicationArgc() {
    static int argc = 0;
    return argc;
}

bool LoadEnglish(QTranslator& translator) {
    if (translator.load(kCatalogue + QStringLiteral("en"))) {
        return true;
    }
    qWarning("Failed to load english translations");
    return false;
}

}  // namespace

std::string MessageLine(int type, char const* file, int line, char const* function,
                        QString const& text) {
    // Indexed by QtMsgType, whose values put info last: 1 gives "Warning: ", 4 gives "Info: ". A
    // value outside 0 to 4 gets no prefix.
    static char const* const prefixes[] = {
        "Debug: ", "Warning: ", "Critical: ", "Fatal: ", "Info: "};
    std::string out = type >= 0 && type <= 4 ? prefixes[type] : "";
    out += text.toLocal8Bit().toStdString();
    out += '(';
    out += file != nullptr ? file : "";
    out += ':';
    out += std::to_string(line);
    out += ", ";
    out += function != nullptr ? function : "";
    return out;
}

AuthInterface::AuthInterface(A_TProxy& proxy, std::string const& host)
    : mHost(host), mProxy(proxy) {
    InitResources();
}

AuthInterface::~AuthInterface() = default;

void AuthInterface::InstallMessageHandler(CVAuthQt::MessageCallback callback) {
    // Stored before the handler is installed, because a message may come in right after that.
    Callback() = std::move(callback);
    qInstallMessageHandler(MessageHandler);
}

// Tries the exact name first, then the locale's full name: "de" looks for CVAuthQt_de, then
// CVAuthQt_de_DE. Without a language the system locale is tried, and English is the last resort.
// If that fails too, tr returns its keys, such as "applications.logon.username".
bool AuthInterface::LoadTranslation(QTranslator& translator, QString const& language) {
    if (!language.isEmpty()) {
        if (translator.load(kCatalogue + language) ||
            translator.load(kCatalogue + QLocale(language).name())) {
            return true;
        }
        qWarning("Failed to load translations for %s", qUtf8Printable(language));
        return LoadEnglish(translator);
    }
    if (translator.load(kCatalogue + QLocale::system().name()) ||
        translator.load(QLocale(), QStringLiteral("CVAuthQt"), QStringLiteral("_"),
                        QStringLiteral(":/Strings"))) {
        return true;
    }
    return LoadEnglish(translator);
}

void AuthInterface::receiveSessionID(QString const& sessionId) {
    mSession = sessionId.toStdString();
}

std::optional<std::string> AuthInterface::ShowDialog(int argc, char** argv,
                                                     std::string const& language) {
    if (QCoreApplication::instance() == nullptr) {
        ApplicationArgc() = argc;
        // Never destroyed: the process keeps its application object to the end.
        new QApplication(ApplicationArgc(), argv);
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
    }
    // The workers' signals cross threads as queued events that hold copies of their arguments, so
    // Qt has to know these types.
    qRegisterMetaType<AuthMethods>("QVector<QMap<QString, QString>>");
    qRegisterMetaType<SignInError>("SignInError");

    QTranslator translator;
    LoadTranslation(translator, QString::fromStdString(language));
    // Installed before the dialog is constructed, since its constructor already fetches texts with
    // tr. Declared earlier, the translator also outlives the dialog.
    QCoreApplication::installTranslator(&translator);

    // Clears the ID of an earlier call; a cancelled dialog therefore returns an empty optional.
    mSession.reset();
    QString const host = QString::fromStdString(mHost);
    AuthDialog dialog(nullptr, mProxy, host);

    QFileSystemModel model;
    QModelIndex const index =
        model.index(QString::fromStdString(ExtraBoostFilesystem::ApplicationDirectory().string()));
    QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
    dialog.setIcon(icon);

    connect(&dialog, &AuthDialog::emitSessionID, this, &AuthInterface::receiveSessionID);
    dialog.exec();
    QCoreApplication::processEvents();
    return mSession;
}

}  // namespace CVAuthQt
