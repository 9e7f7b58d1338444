/*
 * Takes the agent from process start to a running Server and back to an exit status. Main sets up
 * logging, loads the settings and calls RunServer, which reads the cache root, port and database
 * path from them and then blocks in Server::Run until the event loop ends. The settings must be
 * configured before any of those reads. A standard or QZ exception out of RunServer becomes a log
 * line and status 1. TestLoginDialog is a separate path that tries the sign-in alone, without a
 * Server, log file or settings.
 */
#include "cs_startup.h"

#include "cs_server.h"
#include "cs_system.h"
#include "cs_utils.h"

#include "ExtraBoostFilesystem/Locations.h"
#include "aa_init.h"
#include "aa_tproxy.h"
#include "aa_tuser.h"
#include "cvauthqt.h"
#include "logging/Logging.h"
#include "qzm_init.h"
#include "qz_eexception.h"
#include "qzm_tclient.h"

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <array>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#ifndef CS_TEST_SERVER_HOST
#define CS_TEST_SERVER_HOST "localhost"
#endif

extern "C" bool __QZ_INITIALIZATION_FUNCTION_qztypes__();

namespace fs = boost::filesystem;

// Runs the initialisers in a fixed order and stops at the first that fails. Only full success is
// remembered: later calls then return at once, while a call after a failure starts again from the
// first one.
extern "C" bool __QZ_INITIALIZATION_FUNCTION_CorvaneSyncer__() {
    static bool initialised = false;
    if (initialised)
        return true;
    if (!__QZ_INITIALIZATION_FUNCTION_aaserver_c__() || !__QZ_INITIALIZATION_FUNCTION_qztypes__())
        return initialised = false;
    initialised = __QZ_INITIALIZATION_FUNCTION_QZMWare__();
    return initialised;
}

namespace CorvaneSyncer {
namespace {

char const* const MODULE = "Main";

constexpr char const* kVersion = "26.0";
constexpr char const* kBuild = "145";
constexpr std::uint64_t kLogLimit = 10000000;

std::string HostName() {
    std::array<char, 1024> host{};
    // The last byte is kept out of the call and stays zero, so even a name cut to 1023 characters
    // is terminated.
    if (::gethostname(host.data(), host.size() - 1) != 0)
        return {};
    return host.data();
}

fs::path RunningExecutable() {
    boost::system::error_code ec;
    // With the error code passed, an unreadable link gives an empty path instead of an exception,
    // so the banner does not end the start.
    return fs::read_symlink("/proc/self/exe", ec);
}

void WriteBanner() {
    LOG_LINE(1, "Starting CorvaneSyncer");
    LOG_LINE(1, "Server Version : " << kVersion);
    LOG_LINE(1, "Build Number : " << kBuild);
    LOG_LINE(1, "Build Date : " << __DATE__ << " " << __TIME__);
    LOG_LINE(1, "Host : " << HostName());
    LOG_LINE(1, "OS : " << Utils::GetOSVersionString());
    // A path prints between double quotes, with "&" escaping a quote or "&" inside it.
    LOG_LINE(1, "Program : " << RunningExecutable());
    LOG_LINE(1, "PID : " << ::getpid());
    LOG_LINE(1, "");
}

fs::path DatabasePath() {
    std::string const configured = System::GetProperty("dblocation", "");
    if (!configured.empty())
        return configured;
    return ExtraBoostFilesystem::UserApplicationDataDirectory() / "CorvaneSyncer.db";
}

int LocalPort() {
    std::string const text = System::GetProperty("port", "28560");
    try {
        // Text without a leading number and a number too large for int raise different exceptions;
        // both derive from std::logic_error, so the one handler below turns either into a message
        // that names the setting.
        return std::stoi(text);
    } catch (std::logic_error const&) {
        throw std::invalid_argument("The setting \"port\" is not a number: " + text);
    }
}

int RunServer() {
    CacheRootChoice const cache = ChooseCacheRoot();
    int const port = LocalPort();
    fs::path const dbPath = DatabasePath();
    // The toolkit never sees the real command line.
    static int argc = 1;
    // QApplication refers to argc and argv for as long as it lives, so they are static and outlast
    // the server.
    static char program[] = "";
    static char* argv[] = {program, nullptr};
    {
        // The inner scope runs the server's destructor, which stops its services, before "Done" is
        // logged.
        Server server(argc, argv, port, cache.root, cache.lowerCaseHost, dbPath);
        server.Run();
    }
    LOG_LINE(1, "Done");
    return 0;
}

}  // namespace

// Unknown arguments are skipped, and the last language switch wins. "-Lang=de" has eight
// characters and gives "de"; "-Lang" and "-Lang=" have at most six and give an empty language.
RunMode ParseArguments(int argc, char const* const* argv) {
    RunMode mode;
    for (int i = 0; i < argc; ++i) {
        std::string_view const argument(argv[i]);
        if (argument == "-Auth")
            mode.signInTest = true;
        else if (argument.starts_with("-Lang"))
            // One character separates the language from the switch, whatever it is.
            mode.language = argument.size() > 6 ? std::string(argument.substr(6)) : std::string();
    }
    return mode;
}

// A configured root is taken as it stands. Otherwise the folder is ".CVSYNC" in the user's
// directory, and an existing "CVSYNC" is renamed to it first. The second member, which becomes the
// Server's lowerCaseHost, is true only when no "CVSYNC" was found.
CacheRootChoice ChooseCacheRoot() {
    std::string const configured = System::GetProperty("cacheroot", "");
    if (!configured.empty())
        return {configured, false};
    fs::path const home = ExtraBoostFilesystem::UserDirectory();
    fs::path const visible = home / "CVSYNC";
    fs::path const hidden = home / ".CVSYNC";
    boost::system::error_code ec;
    if (!fs::exists(visible, ec))
        return {hidden, true};
    // The rename fails if ".CVSYNC" already exists with content. The mirror then stays in "CVSYNC"
    // for this run, and nothing is merged or lost.
    fs::rename(visible, hidden, ec);
    if (ec) {
        LOG_LINE(1, "Error renaming cache folder: " << ec.message());
        return {visible, false};
    }
    return {hidden, false};
}

// Warnings, critical and fatal messages share level 1, info goes to 20, and debug or an unknown
// type falls to 10. The local MODULE hides the file-wide one.
void LogQtMessage(int type, std::string const& text) {
    char const* const MODULE = "QtAuth";
    // The toolkit's numbering: 0 debug, 1 warning, 2 critical, 3 fatal, 4 info.
    Logging::Level const level = type >= 1 && type <= 3 ? 1 : type == 4 ? 20 : 10;
    LOG_LINE(level, text);
}

int Main() {
    // Printed before logFile exists, so it still goes to the original output and tells the user
    // where to look.
    std::cout << "Redirecting stdout to " << ExtraBoostFilesystem::ApplicationLogFile().string()
              << std::endl;
    Logging::ConfigureFromIni(ExtraBoostFilesystem::UserApplicationDataDirectory() / "Logging.cfg");
    int status = 0;
    {
        Logging::OutputToLogFile logFile(kLogLimit);
        std::clog << "-- " << std::endl;
        Logging::SetFormatter(Logging::DefaultFormatter);
        WriteBanner();
        fs::path const settings =
            ExtraBoostFilesystem::UserApplicationDataDirectory() / "CorvaneSyncer.cfg";
        LOG_LINE(1, "Configuring from " << settings.string());
        System::Configure(settings);
        QZM_TClient::SetDefaultTunneling(true);
        QZM_TClient::SetDefaultUserAgent(
            QZM_TClient::BuildDefaultUserAgent(QZ_TString(), QZ_TString()));
        // Set before RunServer builds the Server, so that the toolkit's messages during its
        // construction are passed on too.
        CVAuthQt::CVAuthQt::InstallMessageHandler(LogQtMessage);
        // Nothing can recover from a failed start (a port setting that is no number, the port
        // taken, a database or mirror that cannot be made): it is logged and the program ends
        // with status 1.
        try {
            status = RunServer();
        } catch (std::exception const& e) {
            LOG_LINE(1, "Start-up failed: " << e.what());
            status = 1;
        } catch (QZ_EException const& e) {
            LOG_LINE(1, "Start-up failed: " << e.QZ_Message().c_str());
            status = 1;
        }
        // Failed starts get here as well once a handler above has logged them; the formatter is
        // reset while logFile is still alive.
        Logging::ResetFormatter();
    }
    return status;
}

int TestLoginDialog(int argc, char** argv, std::string const& language) {
    std::string const host = CS_TEST_SERVER_HOST;
    try {
        std::unique_ptr<A_TProxy> const proxy(
            CVAuthQt::CVAuthQt::CreateProxy(host, CVAuthQt::Auto));
        // Declared outside the block so that the answer outlives the dialog object, which goes
        // before the proxy it refers to is asked for the user. No session is not an error: nothing
        // is printed and the result is 0.
        std::optional<std::string> session;
        {
            CVAuthQt::CVAuthQt signIn(*proxy, host);
            session = signIn.ShowDialog(argc, argv, language);
        }
        if (session) {
            proxy->GetUserOfCurrentSession().PrintOn(std::cout);
            std::cout << std::endl;
        }
    } catch (std::exception const& e) {
        std::cerr << "Sign-in test failed: " << e.what() << std::endl;
        return 1;
    } catch (QZ_EException const& e) {
        std::cerr << "Sign-in test failed: " << e.QZ_Message().c_str() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace CorvaneSyncer
