#include "cs_server.h"

#include "cs_confirmationdialog.h"
#include "cs_conflictdialog.h"
#include "cs_downloadleftovers.h"
#include "cs_qtcomponents.h"
#include "cs_signalemitter.h"
#include "cs_syncactivity.h"

#include "ExtraBoostFilesystem/Locations.h"
#include "aa_tproxy.h"
#include "cvauthqt.h"
#include "logging/Logging.h"
#include "qz_eexception.h"

#include <QDir>
#include <QEvent>
#include <QLocale>
#include <QMainWindow>
#include <QMetaType>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTranslator>
#include <QVector>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <optional>
#include <system_error>

namespace fs = boost::filesystem;

namespace CorvaneSyncer {

std::function<void(int)> shutdown_handler;

namespace {

char const* const MODULE = "Server";

// A signal handler may do next to nothing, so it only writes the signal's number into this pipe;
// a socket notifier on the GUI thread reads it and runs the stop routine there. The pipe is made
// once and never closed, so the handler never writes to a descriptor that another file reuses.
std::atomic<int> gSignalWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

int SignalReadEnd() {
    static int const readEnd = [] {
        std::array<int, 2> ends{-1, -1};
        if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        gSignalWriteEnd.store(ends[1]);
        return ends[0];
    }();
    return readEnd;
}

constexpr std::array kStopSignals{SIGINT, SIGTERM};

void LogTranslationLoaded(QTranslator const& translator) {
    LOG_LINE(1, "Loaded " << translator.filePath().toStdString() << " ("
                          << translator.language().toStdString() << ")");
}

}  // namespace

extern "C" void signal_handler(int signalNumber) {
    int const saved = errno;
    int const fd = gSignalWriteEnd.load();
    if (fd >= 0) {
        auto const byte = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] auto const written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

QString GetResourcesPath() {
    if (char const* folder = std::getenv("CORVANESYNCER_RESOURCES"); folder && *folder)
        return QDir::cleanPath(QString::fromLocal8Bit(folder));
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../Resources");
}

Server::Server(int& argc, char** argv, int port, fs::path const& cacheRoot, bool lowerCaseHost,
               fs::path const& dbPath)
    : QApplication(argc, argv),
      threadPool_(1, static_cast<std::uint32_t>(GetPreferredMaxThreads())),
      database_(dbPath),
      cachePathHandler_(cacheRoot, lowerCaseHost),
      cacheWatcher_(cachePathHandler_, sessionManager_, connectionPool_, threadPool_, database_,
                    synchronizer_),
      cacheCleaner_(cacheWatcher_, database_, GetMaxCacheSize(), GetMinCacheAgeBeforeClean(),
                    GetMaxCacheAgeDays()),
      sessionGate_(sessionManager_, AccountUserOfSession(connectionPool_)),
      requestHandler_(cacheWatcher_, sessionGate_, connectionPool_, threadPool_, database_,
                      synchronizer_, cachePathHandler_, requestActivities_),
      httpServer_(port, requestHandler_, threadPool_),
      stopLink_(std::make_shared<StopLink>()) {
    cacheWatcher_.SetActivityFactory(ShellActivityFactory());
    // The lists belong to the thread that first uses them: this one.
    theSyncActivities();
    theRequestActivities();
    InitializeLocalization();

    SignalEmitter* const emitter = SignalEmitter::getInstance();
    emitter->AllowQuestions();
    connect(emitter, &SignalEmitter::emitAuthenicationRequest, this,
            &Server::slotAuthenticationRequest);
    connect(emitter, &SignalEmitter::emitHandleConflict, this, &Server::slotHandleConflict);
    connect(emitter, &SignalEmitter::emitDeleteConfirmation, this, &Server::slotDeleteConfirmation);
    connect(emitter, &SignalEmitter::emitOnlineStatusChanged, this,
            &Server::slotOnlineStatusChanged);

    InstallSignalHandlers();
    shutdown_handler = [this](int signalNumber) { SignalStop(signalNumber); };

    stopLink_->server = this;
    httpServer_.SetApplicationStopHandler([link = stopLink_] {
        std::lock_guard const lock(link->mutex);
        if (link->server == nullptr)
            return;
        link->server->StopServer();
        // This is the stop request's own thread: the loop is ended from the GUI thread.
        QMetaObject::invokeMethod(link->server, &QCoreApplication::quit, Qt::QueuedConnection);
    });
}

Server::~Server() {
    {
        std::lock_guard const lock(stopLink_->mutex);
        stopLink_->server = nullptr;
    }
    shutdown_handler = nullptr;
    RemoveSignalHandlers();
    // Also after a start that failed half-way: nothing may still run when the members go.
    StopServer();
    for (QPointer<QDialog> const& dialog : questionDialogs_)
        std::unique_ptr<QDialog> const unanswered(dialog.data());
}

void Server::InitializeLocalization() {
    qRegisterMetaType<QVector<int>>("QVector<int>");
    qRegisterMetaType<std::time_t>("std::time_t");
    qRegisterMetaType<std::uint64_t>("std::uint64_t");

    QLocale const locale;
    LOG_LINE(1, "Available ui languages:");
    for (QString language : locale.uiLanguages())
        LOG_LINE(1, language.replace('-', '_').toStdString());

    auto translator = std::make_unique<QTranslator>(this);
    QString const folder = GetResourcesPath();
    bool loaded = translator->load(locale, "CorvaneSyncer", "_", folder);
    if (!loaded && locale.name().startsWith("zh_"))
        loaded = translator->load("CorvaneSyncer_zh_CN", folder);
    if (!loaded) {
        loaded = translator->load("CorvaneSyncer_en", folder);
        if (!loaded)
            LOG_LINE(1, "Failed to load english translations");
    }
    if (loaded)
        LogTranslationLoaded(*translator);
    installTranslator(translator.release());
}

void Server::Run() {
    LOG_LINE(1, "Starting");
    // One agent at a time holds the port: once it is bound, no other run of the agent can still
    // be writing a download into TEMP.
    httpServer_.Bind();
    EnsureCacheRootExists();
    RemoveDownloadLeftovers();
    database_.Open();
    RunDatabaseConversions();
    cacheWatcher_.Start();
    cacheCleaner_.Start();
    httpServer_.Start();
    {
        // Never shown: the windows' parent, so they all go when the loop has ended.
        QMainWindow window;
        // Only a quit or a stop ends the agent. Without a tray, an answered question's dialog is
        // the last window that closes.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        if (QSystemTrayIcon::isSystemTrayAvailable())
            CreateQtComponents(&window, *this);
        exec();
        LOG_LINE(1, "Server has exit the main event loop");
        StopServer();
        LOG_LINE(1, "Stopped");
    }
}

void Server::EnsureCacheRootExists() {
    fs::path const& wtRoot = cachePathHandler_.GetWtRoot();
    fs::path const cacheRoot = wtRoot.parent_path();
    boost::system::error_code ec;
    if (!fs::exists(wtRoot, ec))
        fs::create_directories(wtRoot);
    LOG_LINE(1, "Using local mirror " << wtRoot.string());
    fs::path const marker = cacheRoot / CachePathHandler::kMarkerFileName;
    if (!fs::exists(marker, ec))
        boost::filesystem::ofstream{marker};
}

void Server::RemoveDownloadLeftovers() {
    // TEMP is named through "WB/..", which the system cannot follow before WB exists.
    fs::path const temp = cachePathHandler_.GetTempRoot().lexically_normal();
    std::size_t const removed = CorvaneSyncer::RemoveDownloadLeftovers(temp);
    if (removed > 0)
        LOG_LINE(1, "Removed " << removed << " unfinished downloads from " << temp.string());
}

void Server::RunDatabaseConversions() {
    fs::path const cacheRoot = cachePathHandler_.GetWtRoot().parent_path();
    if (cacheRoot != ExtraBoostFilesystem::UserDirectory() / ".CVSYNC")
        return;
    int const rows = database_.RunRenameCVSYNCConversion(cacheRoot);
    if (rows > 0)
        LOG_LINE(
            1, "Successfully ran CVSYNC rename database conversion: " << rows << " rows affected");
}

void Server::StopServer() {
    std::lock_guard const lock(stopMutex_);
    // A worker waiting for the user would hold the pool's stop forever: nobody answers once the
    // agent stops.
    SignalEmitter::getInstance()->CancelQuestions();
    httpServer_.Stop();
    cacheCleaner_.Stop();
    cacheWatcher_.Stop();
    threadPool_.Stop(std::chrono::seconds(2147483647));
    database_.Close();
}

bool Server::event(QEvent* event) {
    if (event->type() == QEvent::Quit)
        SignalEmitter::getInstance()->CancelQuestions();
    return QApplication::event(event);
}

void Server::InstallSignalHandlers() {
    int const readEnd = SignalReadEnd();
    // A signal that came while no Server listened is not this one's to act on.
    std::array<unsigned char, 64> stale{};
    while (::read(readEnd, stale.data(), stale.size()) > 0) {
    }
    signalNotifier_ = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    connect(signalNotifier_.get(), &QSocketNotifier::activated, this, &Server::OnSignalReadable);
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i)
        ::sigaction(kStopSignals[i], &action, &previousActions_[i]);
}

void Server::RemoveSignalHandlers() {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i)
        ::sigaction(kStopSignals[i], &previousActions_[i], nullptr);
    signalNotifier_.reset();
}

void Server::OnSignalReadable() {
    unsigned char signalNumber = 0;
    while (::read(SignalReadEnd(), &signalNumber, 1) == 1) {
        if (shutdown_handler)
            shutdown_handler(signalNumber);
    }
}

void Server::SignalStop(int /*signalNumber*/) {
    LOG_LINE(1, "Received signal to stop");
    StopServer();
    QCoreApplication::quit();
}

std::uint64_t Server::GetCurrentCacheSize() const {
    return database_.GetCacheSize();
}

void Server::SetMaxCacheSizeGB(double sizeGB) {
    CorvaneSyncer::SetMaxCacheSizeGB(sizeGB);
    cacheCleaner_.SetMaxCacheSize(GetMaxCacheSize());
}

void Server::SetMaxCacheAgeDays(int days) {
    CorvaneSyncer::SetMaxCacheAgeDays(days);
    cacheCleaner_.SetCleanCacheOlderThanDays(GetMaxCacheAgeDays());
}

void Server::slotAuthenticationRequest(std::string publicCVHost, void* _promise) {
    theSyncActivities().beginSignIn();
    // The dialog shows the user its errors; whatever happens, the worker gets its answer (no
    // session unless one came back).
    std::optional<std::string> session;
    try {
        std::unique_ptr<A_TProxy> const proxy(
            CVAuthQt::CVAuthQt::CreateProxy(publicCVHost, CVAuthQt::Auto));
        CVAuthQt::CVAuthQt signIn(*proxy, publicCVHost);
        session = signIn.ShowDialog(0, nullptr, "");
        proxy->SetApplicationName("Corvane Syncer");
    } catch (std::exception const& e) {
        LOG_LINE(10, "Sign-in at " << publicCVHost << " ended with an error: " << e.what());
    } catch (QZ_EException const& e) {
        LOG_LINE(10, "Sign-in at " << publicCVHost
                                   << " ended with an error: " << e.QZ_Message().c_str());
    } catch (...) {
        LOG_LINE(10, "Sign-in at " << publicCVHost << " ended with an error");
    }
    bool const signedIn = session.has_value();
    theSyncActivities().endSignIn(signedIn);
    SignalEmitter::getInstance()->Answer(_promise, std::move(session));
}

void Server::slotHandleConflict(std::string name, std::uint64_t cvsize, std::time_t cvtime,
                                std::uint64_t cachesize, std::time_t cachetime, void* _promise) {
    ShowQuestion(std::make_unique<ConflictDialog>(QString::fromStdString(name), cvsize, cvtime,
                                                  cachesize, cachetime,
                                                  static_cast<std::promise<int>*>(_promise)));
}

void Server::slotDeleteConfirmation(std::string name, void* _promise) {
    ShowQuestion(std::make_unique<ConfirmationDialog>(QString::fromStdString(name),
                                                      static_cast<std::promise<bool>*>(_promise)));
}

void Server::slotOnlineStatusChanged(std::string publicCVHost, bool isOnline) {
    if (isOnline)
        theSyncActivities().endOffline(publicCVHost);
    else
        theSyncActivities().beginOffline(publicCVHost);
}

void Server::ShowQuestion(std::unique_ptr<QDialog> dialog) {
    // An answered dialog deletes itself; the ones still open when the agent ends go with it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    std::erase_if(questionDialogs_, [](QPointer<QDialog> const& open) { return open.isNull(); });
    questionDialogs_.emplace_back(dialog.release());
}

}  // namespace CorvaneSyncer
