// xvsissrv: answers discovery datagrams and information requests with this machine's
// system-information report, and shows desktop notices on request. Runs until SIGINT or
// SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "xvsissrv_config.h"
#include "xvsissrv_log.h"
#include "xvsissrv_notifier.h"
#include "xvsissrv_service.h"

using namespace xvsissrv;

// Settles the settings, opens the log, starts both servers and then sleeps until a stop signal
// arrives. A usage or log file error returns -1, seen by the shell as 255, and a server that
// cannot start returns 1.
int main(int argc, char** argv) {
    // Every thread inherits the blocked signals; only the main thread's wait takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The wait further down also depends on this: an unblocked SIGTERM would end the process by
    // its default action, without an orderly stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    Settings settings;
    // Has to come before the arguments are parsed, because a plain -l uses the default log path
    // set here.
    SetProgramPath(settings, argc > 0 ? argv[0] : "");
    std::printf("Starting XVSISSRV\n");
    if (!ParseArguments(settings, argc, argv)) {
        std::printf("%s\n", kUsage);
        return -1;
    }
    std::string out;
    std::string err;
    // Read after the arguments, so that its debug level can be compared with the one from the
    // command line. Its messages come back as text and are printed here.
    LoadConfigFile(settings, out, err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    // Standard output is buffered when it is not a terminal, so without this the messages could
    // stay unseen while the service runs.
    std::fflush(stdout);

    Log log;
    if (settings.logging) {
        if (!log.InitLogFile(settings.logFile, 1024)) {
            std::printf("%s\n", log.LastError().c_str());
            return -1;
        }
        char host[256] = {};
        gethostname(host, 255);
        log.Info(std::string("XVSIS Service starting on: ") + host + ", Ver=" + kVersion);
        if (settings.debug > 0) {
            log.Debug("Config: LookupPort=" + std::to_string(settings.lookupPort) +
                      ", InfoPort=" + std::to_string(settings.infoPort) +
                      ", DynamicPort=" + (settings.dynamicPort ? "true" : "false") +
                      ", Debug=" + std::to_string(settings.debug));
        }
    }
    // Declared before the service, so it is destroyed after it.
    DbusNotifier notifier;
    Service service(settings, log, notifier);
    if (!service.StartLookupServer()) {
        log.Error("Unable to start up Lookup server");
        return 1;
    }
    if (!service.StartInformationServer()) {
        log.Error("Unable to start up Information server");
        // The lookup server is already running at this point and has to be stopped before leaving.
        service.Stop();
        log.Info("Lookup Server stopped");
        return 1;
    }
    if (settings.debug > 0) {
        log.Debug("Entering Main RunLoop");
    }
    siginfo_t received{};
    // A negative result means the wait was interrupted without taking a stop signal, so it is
    // simply repeated.
    while (sigwaitinfo(&stopSignals, &received) < 0) {
    }
    if (settings.debug != 0) {
        log.Debug("Lookup server stop received");
    }
    service.Stop();
    log.Info("Lookup Server stopped");
    if (settings.debug != 0) {
        log.Debug("Information server stop received");
        std::fprintf(stderr, "Information server stop received\n");
    }
    log.Info("Information Server stopped");
    log.CloseLogFile();
    return 0;
}
