// QuarnelAppLauncher: started by the desktop for a "quarneledit" or "cvresource" link (Exec=
// ... %u). The first instance handles the links; a later one hands its link to it and ends.
#include "logging/Logging.h"

#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "ExtraBoostFilesystem/Locations.h"
#include "launcher/AppLauncherAppl.h"
#include "launcher/LauncherInit.h"
#include "launcher/QtDesk.h"
#include "launcher/SingleInstance.h"
#include "qzm_tclient.h"

namespace {

const char* const MODULE = "Main";

constexpr char const* kVersion = "26.0";
constexpr char const* kBuild = "145";

// The catalogues are in the program's "../Resources", as the agent's are.
boost::filesystem::path ResourcesFolder() {
    return (ExtraBoostFilesystem::ApplicationDirectory() / ".." / "Resources").lexically_normal();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> links(argv + 1, argv + argc);
    Launcher::SingleInstance instance;
    // A launcher already runs: it takes the links (none when started without one).
    if (instance.Forward(links)) {
        return 0;
    }

    Logging::ConfigureFromIni(ExtraBoostFilesystem::UserApplicationDataDirectory() / "Logging.cfg");
    Logging::OutputToLogFile logFile(10000000);
    std::clog << "-- " << std::endl;
    Logging::SetFormatter(Logging::DefaultFormatter);
    LOG_LINE(1, "Starting QuarnelAppLauncher !!!!!");
    int code = 0;
    {
        Launcher::QtDesk desk;
        Launcher::AppLauncherAppl app(argc, argv, desk, ResourcesFolder());
        __QZ_INITIALIZATION_FUNCTION_QuarnelAppLauncher__();
        std::array<char, 1024> host{};
        if (::gethostname(host.data(), host.size() - 1) != 0) {
            host[0] = '\0';
        }
        LOG_LINE(1, "Server Version : " << kVersion);
        LOG_LINE(1, "Build Number : " << kBuild);
        LOG_LINE(1, "Build Date : " << __DATE__ << " " << __TIME__);
        LOG_LINE(1, "Host : " << host.data());
        LOG_LINE(1, "Program : " << boost::filesystem::path(argv[0]));
        LOG_LINE(1, "PID : " << ::getpid());
        LOG_LINE(1, "");
        QZM_TClient::SetDefaultUserAgent(QZ_TString("QuarnelAppLauncher ") + kVersion + " Build " +
                                         kBuild);
        instance.Listen([&app](std::string const& link) { app.Launch(link); });
        for (std::string const& link : links) {
            QMetaObject::invokeMethod(
                &app, [&app, link] { app.Launch(link); }, Qt::QueuedConnection);
        }
        code = app.exec();
        LOG_LINE(1, "Stopping");
        Logging::ResetFormatter();
    }
    return code;
}
