#pragma once
// The sync agent's application object. It owns every long-lived service of the agent, built in
// the order below and destroyed in the reverse order, the GUI application last; it starts them in
// Run, answers the workers' questions on the GUI thread, and stops everything in one fixed
// sequence that SIGINT, SIGTERM, the local stop request and the end of the event loop all run.

#include "cs_cachecleaner.h"
#include "cs_cachepathhandler.h"
#include "cs_cachesettings.h"
#include "cs_cachewatcher.h"
#include "cs_connectionpool.h"
#include "cs_database.h"
#include "cs_httpserver.h"
#include "cs_requesthandler.h"
#include "cs_sessiongate.h"
#include "cs_sessionmanager.h"
#include "cs_shellactivities.h"
#include "cs_synchronizer.h"
#include "cs_threadpool.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <boost/filesystem/path.hpp>

#include <array>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QSocketNotifier;

namespace CorvaneSyncer {

// The signal stop routine while a Server lives, else empty. Called on the GUI thread with the
// signal's number: the process's signal handler only hands the number over (see cs_server.cpp).
extern std::function<void(int)> shutdown_handler;
// The handler installed for SIGINT and SIGTERM.
extern "C" void signal_handler(int signalNumber);

// The folder of the translation files: the program's folder and "../Resources", or the folder
// that CORVANESYNCER_RESOURCES names (the build tree and tests keep them elsewhere).
QString GetResourcesPath();

class Server : public QApplication, public CacheControl {
    Q_OBJECT

  public:
    // `argc` must outlive the application, as for every QApplication.
    Server(int& argc, char** argv, int port, boost::filesystem::path const& cacheRoot,
           bool lowerCaseHost, boost::filesystem::path const& dbPath);
    ~Server() override;
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    // Starts every service, runs the event loop, then stops everything. Errors of the start
    // (the port taken, the database or the mirror's root not to be made) escape.
    void Run();
    // The stop sequence. Safe to run twice and from two threads at once: every step after the
    // first run does nothing.
    void StopServer();

    std::uint64_t GetCurrentCacheSize() const override;
    void SetMaxCacheSizeGB(double sizeGB) override;
    void SetMaxCacheAgeDays(int days) override;

    // The worker pool that the sync requests and the watcher's pushes run on.
    ThreadPool& Workers() { return threadPool_; }

  public slots:
    void slotAuthenticationRequest(std::string publicCVHost, void* _promise);
    void slotHandleConflict(std::string name, std::uint64_t cvsize, std::time_t cvtime,
                            std::uint64_t cachesize, std::time_t cachetime, void* _promise);
    void slotDeleteConfirmation(std::string name, void* _promise);
    void slotOnlineStatusChanged(std::string publicCVHost, bool isOnline);

  protected:
    // A quit (the tray's, the session's) cancels the open questions before the toolkit closes
    // the windows: a question dialog that closes answers as if the user had dismissed it.
    bool event(QEvent* event) override;

  private:
    // What the local stop request's thread reaches the Server through: that thread sleeps a
    // second before it runs, so the Server may be gone by then.
    struct StopLink {
        std::mutex mutex;
        Server* server = nullptr;
    };

    void InitializeLocalization();
    void EnsureCacheRootExists();
    void RemoveDownloadLeftovers();
    void RunDatabaseConversions();
    void InstallSignalHandlers();
    void RemoveSignalHandlers();
    void OnSignalReadable();
    void SignalStop(int signalNumber);
    void ShowQuestion(std::unique_ptr<QDialog> dialog);

    ConnectionPool connectionPool_;
    SessionManager sessionManager_;
    TextSynchronizer synchronizer_;
    ThreadPool threadPool_;
    mutable Database database_;
    CachePathHandler cachePathHandler_;
    CacheWatcher cacheWatcher_;
    CacheCleaner cacheCleaner_;
    ShellRequestActivities requestActivities_;
    SessionGate sessionGate_;
    RequestHandler requestHandler_;
    HttpServer httpServer_;

    std::mutex stopMutex_;
    std::shared_ptr<StopLink> stopLink_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    std::array<struct sigaction, 2> previousActions_{};
    std::vector<QPointer<QDialog>> questionDialogs_;
};

}  // namespace CorvaneSyncer
