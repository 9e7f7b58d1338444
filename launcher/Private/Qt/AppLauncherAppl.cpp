/*
 * Runs launches inside the Qt application and keeps its texts in a suitable language. The
 * constructor installs a translation for the system's locale; Launch parses a link, switches to
 * the language it asks for and hands it to a LaunchFlow with the shared desk. mInstanceCounter
 * counts the launches in progress, which may nest through event loops, and the last one to end
 * quits the application.
 */
#include "launcher/AppLauncherAppl.h"

#include "logging/Logging.h"

#include <QLocale>
#include <QMetaObject>
#include <QTranslator>

#include <sstream>

#include "qz_eexception.h"

namespace Launcher {
namespace {

const char* const MODULE = "AppLauncherAppl";

void WriteLaunchLine(std::string const& text) {
    Logging::Line line;
    line.Stream() << text << '\n';
    line.Write();
}

QString Folder(boost::filesystem::path const& path) {
    return QString::fromStdString(path.string());
}

}  // namespace

AppLauncherAppl::AppLauncherAppl(int& argc, char** argv, LaunchDesk& desk,
                                 boost::filesystem::path translations)
    : QApplication(argc, argv), mDesk(desk), mTranslations(std::move(translations)) {
    LOG_LINE(1, "Available ui languages:");
    for (QString const& language : QLocale::system().uiLanguages()) {
        LOG_LINE(1, language.toStdString());
    }
    auto* const translator = new QTranslator(this);
    QString const folder = Folder(mTranslations);
    // The fallbacks run from the system's languages to zh_CN for any other Chinese locale, then to
    // English: zh_TW without a file of its own ends at zh_CN. If all fail, mCurrentLanguage stays
    // empty.
    bool loaded = translator->load(QLocale::system(), "QuarnelAppLauncher", "_", folder);
    if (!loaded && QLocale::system().name().startsWith("zh_")) {
        loaded = translator->load("QuarnelAppLauncher_zh_CN", folder);
    }
    if (!loaded) {
        loaded = translator->load("QuarnelAppLauncher_en", folder);
        if (!loaded) {
            LOG_LINE(1, "Failed to load english translations");
        }
    }
    if (loaded) {
        LOG_LINE(1, "Loaded " << translator->filePath().toStdString() << " ("
                              << translator->language().toStdString() << ")");
        mCurrentLanguage = translator->language();
    }
    installTranslator(translator);
    setApplicationName("Corvane Application Launcher");
}

void AppLauncherAppl::LoadLocale(std::string const& language) {
    LOG_LINE(20, "Requested locale " << language << " current locale "
                                     << mCurrentLanguage.toStdString());
    QString requested = QString::fromStdString(language);
    if (!IsLanguageName(language) ||
        mCurrentLanguage.compare(requested, Qt::CaseInsensitive) == 0) {
        return;
    }
    requested.replace('-', '_');
    auto translator = std::make_unique<QTranslator>(this);
    // load shortens the name at '_' or '-' until a file is found, so a request for de_AT can be
    // met by QuarnelAppLauncher_de.
    if (!translator->load("QuarnelAppLauncher_" + requested, Folder(mTranslations), "_-")) {
        return;
    }
    LOG_LINE(1, "Loaded " << translator->filePath().toStdString() << " ("
                          << translator->language().toStdString() << ")");
    // From here the application owns the translator as its parent. Qt asks the newest translator
    // first, so the earlier ones still serve texts that this one lacks.
    installTranslator(translator.release());
    mCurrentLanguage = requested;
}

void AppLauncherAppl::Launch(std::string const& url) {
    ++mInstanceCounter;
    // The log lines built here name the link without its query, which carries values such as the
    // session id.
    std::string const shown = WithoutQuery(url);
    WriteLaunchLine("Launching app instance counter " + std::to_string(mInstanceCounter) +
                    " for url " + shown);
    emit LaunchStarted(mInstanceCounter);
    if (auto link = LaunchLink::Parse(url)) {
        try {
            // The language is switched before the flow starts, so that texts looked up during the
            // flow already use it.
            if (auto const language = link->GetLanguage()) {
                LoadLocale(*language);
            }
            LaunchFlow(std::move(*link), mDesk).Start();
        } catch (QZ_EException const& e) {
            std::ostringstream printed;
            e.PrintOn(printed);
            WriteLaunchLine("Failed to launch application for " + shown + printed.str());
        } catch (std::exception const& e) {
            WriteLaunchLine("Failed to launch application for " + shown + "Caused by:" + e.what());
        }
    } else {
        WriteLaunchLine("Invalid URI:" + shown);
    }
    processEvents(QEventLoop::AllEvents);
    if (--mInstanceCounter == 0) {
        WriteLaunchLine("Quitting the application");
        // Queued, because quit has no effect while no event loop is running; the call waits until
        // one handles it.
        QMetaObject::invokeMethod(this, &QApplication::quit, Qt::QueuedConnection);
    }
}

}  // namespace Launcher
