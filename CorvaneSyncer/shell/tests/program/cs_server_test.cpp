// The agent program in this process, offscreen, with a home and XDG folders of its own and a free
// loopback port from its settings: a whole start and stop through Main (the banner, the mirror's
// marker, the local port answering, SIGTERM and the stop request), start-ups that fail, and the
// application object answering the workers' questions and stopping while one is open.
#include "cs_server.h"
#include "cs_startup.h"

#include "cs_conflictdialog.h"
#include "cs_confirmationdialog.h"
#include "cs_database.h"
#include "cs_qtcomponents.h"
#include "cs_signalemitter.h"
#include "cs_syncactivity.h"
#include "cs_system.h"
#include "cs_traywindow.h"

#include "ExtraBoostFilesystem/Locations.h"
#include "logging/Logging.h"

#include "../../../transport/tests/cs_test_log.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace CorvaneSyncer;
using namespace std::chrono_literals;

// Qt as Debian ships it is not built with ThreadSanitizer: a queued signal hands its arguments
// to the GUI thread through Qt's event queue, whose locking the sanitizer cannot see.
extern "C" char const* __tsan_default_suppressions() {
    // A suppression of the kind "race:" hides the data race reports whose stack touches the named
    // library, so a race with no Qt core frame in it still fails the run.
    return "race:libQt6Core.so.6\n";
}

namespace {

// The endpoint the agent binds: the first address of "localhost".
tcp::endpoint Localhost(unsigned short port) {
    // The io_context serves this one synchronous resolve. Resolving throws on failure instead of
    // giving an empty range, so begin() can be dereferenced.
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    return *resolver.resolve("localhost", std::to_string(port)).begin();
}

// Port 0 lets the kernel choose an unused port. The acceptor closes on return, which frees the
// number for the agent, or for a test that wants to hold it itself.
unsigned short FreePort() {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, Localhost(0));
    return acceptor.local_endpoint().port();
}

// One request on a connection of its own; the whole answer up to the server's close, or nothing
// when the port does not answer within 10 s.
std::optional<std::string> Exchange(unsigned short port, std::string const& request) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect(Localhost(port), ec);
    if (ec)
        return std::nullopt;
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The result of the write is not looked at: the read below overwrites ec, and what counts is
    // whether any bytes came back.
    net::write(socket, net::buffer(request), ec);
    std::string answer;
    // This form of read goes on until an error, and the end of file at the server's close is the
    // normal one. So ec is left unchecked and the collected bytes decide.
    net::read(socket, net::dynamic_buffer(answer), ec);
    if (answer.empty())
        return std::nullopt;
    return answer;
}

// "Connection: close" asks the server to close after its answer. Exchange reads up to that close,
// so on a connection kept open it would go on waiting after the answer had arrived.
std::string Request(std::string const& method, std::string const& target, unsigned short port) {
    return method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Waits until the agent's port takes connections (it binds before it starts anything else).
bool WaitForPort(unsigned short port) {
    // 500 tries with 20 ms between them give the agent about 10 s to start. Each try takes a new
    // socket and drops it without sending a request, so the agent sees a short empty connection
    // before the client's first one.
    for (int i = 0; i < 500; ++i) {
        net::io_context ioc;
        tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.connect(Localhost(port), ec);
        if (!ec)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A home, XDG folders and settings of this test alone; the agent's files are found through the
// same folder functions the program uses.
class AgentFolders : public testing::Test {
  protected:
    // The environment comes first, then the application name and the resets, then the port, and
    // the settings file last. The settings need both the port and the data folder, and that folder
    // is to be looked up with the XDG variables already pointing below root_.
    void SetUp() override {
        // mkdtemp replaces the six X in place, so it needs the string's writable buffer, and the
        // pattern holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "cs-server-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        for (auto const& [variable, folder] :
             {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_STATE_HOME", "state"},
              std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_CACHE_HOME", "cache"}}) {
            fs::create_directories(root_ / folder);
            ::setenv(variable, (root_ / folder).c_str(), 1);
        }
        // The toolkit warns without a runtime folder of the user's alone.
        fs::create_directories(root_ / "runtime");
        // owner_all is mode 0700. The folder's mode is set explicitly because the one it was
        // created with depends on the umask.
        fs::permissions(root_ / "runtime", fs::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // A warning of the toolkit while the agent starts, runs or stops fails the test.
        ::setenv("QT_FATAL_WARNINGS", "1", 1);
        ExtraBoostFilesystem::SetApplicationName("CorvaneSyncer");
        System::ResetForTesting();
        Logging::ResetAllLevels();
        port_ = FreePort();
        fs::create_directories(ExtraBoostFilesystem::UserApplicationDataDirectory());
        // This is the default for every test here; one that needs other settings overwrites the
        // file before it calls Main or System::Configure.
        WriteSettings("port=" + std::to_string(port_) + "\n");
    }
    void TearDown() override {
        // The settings are process-wide, and the next test may run in this same process with
        // another root folder and port.
        System::ResetForTesting();
        boost::system::error_code ec;
        // With the error code a file that cannot be removed does not throw out of the teardown.
        fs::remove_all(root_, ec);
    }

    // Replaces the whole file, so a caller that adds a setting has to repeat the port line. The
    // temporary stream closes at the end of the statement, and the text is in the file before the
    // agent reads it.
    void WriteSettings(std::string const& text) const {
        fs::ofstream(ExtraBoostFilesystem::UserApplicationDataDirectory() / "CorvaneSyncer.cfg")
            << text;
    }
    // Gives the whole log from its first line, including the lines of an earlier run of Main in
    // the same test. A log that does not exist gives an empty list.
    static std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        fs::ifstream in(ExtraBoostFilesystem::ApplicationLogFile());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The log's lines without their line headers.
    static std::vector<std::string> Tagged(std::vector<std::string> const& lines) {
        // One line out for each line in, in the same order, so an index found in the result is
        // also valid in the list passed in.
        std::vector<std::string> tagged;
        for (std::string const& line : lines)
            tagged.push_back(Logging::RemoveFormatting(line));
        return tagged;
    }
    // Compares whole lines, not parts of them, and gives -1 when there is no match. A start of -1,
    // from an earlier search that failed, becomes a huge unsigned number, so the loop does not run
    // and the answer is -1 again.
    static std::ptrdiff_t IndexOf(std::vector<std::string> const& lines, std::string const& line,
                                  std::ptrdiff_t from = 0) {
        for (auto i = static_cast<std::size_t>(from); i < lines.size(); ++i)
            if (lines[i] == line)
                return static_cast<std::ptrdiff_t>(i);
        return -1;
    }

    // Runs Main on this thread (the GUI thread) while `client` runs on another once the port
    // takes connections; Main's status.
    int RunMain(std::function<void()> const& client) {
        // The client's thread has to start first because Main does not return until the agent
        // ends. Ending it is therefore the client's duty: a client that neither sends a stop
        // request nor a signal leaves this call waiting. When Main fails early the thread gives up
        // after its 10 s and reports it.
        std::thread other([&] {
            if (WaitForPort(port_))
                client();
            else
                ADD_FAILURE() << "the agent's port never answered";
        });
        int const status = Main();
        // The client works on local variables of the test by reference, so it must be finished
        // before this function returns and the test reads them.
        other.join();
        return status;
    }

    // An application object as Main builds it, not running.
    std::unique_ptr<Server> MakeServer() const {
        // Its database is state.db under root_, not the one Main opens, so records put into
        // DefaultDatabase() are not seen by a Server made here. System::Configure has to run
        // first, as no Main does it for these tests.
        return std::make_unique<Server>(argc_, argv_, port_, home_ / ".CVSYNC", false,
                                        root_ / "state.db");
    }
    // The database a run of Main works on. Tests put records into it before the start and look at
    // them after the stop.
    static fs::path DefaultDatabase() {
        return ExtraBoostFilesystem::UserApplicationDataDirectory() / "CorvaneSyncer.db";
    }
    static int Count(std::vector<std::string> const& lines, std::string const& line) {
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }

    // QApplication keeps references to the argument count and array for as long as it lives, so
    // they are static and outlive every Server a test makes. As in a real main(), the array ends
    // with a null pointer.
    inline static int argc_ = 1;
    inline static char name_[] = "cs_server_test";
    inline static char* argv_[] = {name_, nullptr};
    fs::path root_;
    fs::path home_;
    unsigned short port_ = 0;
};

TEST_F(AgentFolders, StartsAnswersAndStopsOnTheStopRequest) {
    std::optional<std::string> missing;
    std::optional<std::string> stop;
    // The capture has to begin before Main redirects stdout to the log. Exactly one line may reach
    // the original stdout, the one that says where the rest goes.
    testing::internal::CaptureStdout();
    int const status = RunMain([&] {
        // The unknown path is asked first, since the stop request ends the agent and with it the
        // port.
        missing = Exchange(port_, Request("GET", "/nothing", port_));
        stop = Exchange(port_, Request("POST", "/syncer/stop", port_));
    });
    std::string const out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(
        out, "Redirecting stdout to " + ExtraBoostFilesystem::ApplicationLogFile().string() + "\n");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->starts_with("HTTP/1.1 404")) << *missing;
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->starts_with("HTTP/1.1 200")) << *stop;
    EXPECT_TRUE(fs::is_regular_file(home_ / ".CVSYNC" / "DO_NOT_DELETE_ANYTHING_BELOW"));
    EXPECT_TRUE(fs::is_directory(home_ / ".CVSYNC" / "WT"));

    std::vector<std::string> const all = LogLines();
    ASSERT_FALSE(all.empty());
    // The separator goes out before the line header exists.
    EXPECT_NE(IndexOf(all, "-- "), -1);
    std::vector<std::string> const lines = Tagged(all);
    // Values that depend on the machine or the build, such as the host and the date, are checked
    // by their label alone. The process id is compared in full because Main runs in this process.
    std::vector<std::string> const bannerStarts{"[Main] Starting CorvaneSyncer",
                                                "[Main] Server Version : 26.0",
                                                "[Main] Build Number : 145",
                                                "[Main] Build Date : ",
                                                "[Main] Host : ",
                                                "[Main] OS : Linux ",
                                                "[Main] Program : \"",
                                                "[Main] PID : " + std::to_string(::getpid())};
    std::ptrdiff_t const first = IndexOf(lines, bannerStarts[0]);
    ASSERT_NE(first, -1);
    // Eight banner lines, an empty one and the "Configuring from" line make ten, so the indexes
    // first to first + 9 must exist. The assertion stops the test before a shorter log is read
    // past its end.
    ASSERT_GE(lines.size(), static_cast<std::size_t>(first) + 10);
    for (std::size_t i = 0; i < bannerStarts.size(); ++i)
        EXPECT_TRUE(lines[first + i].starts_with(bannerStarts[i])) << lines[first + i];
    EXPECT_EQ(lines[first + 8], "[Main] ");
    EXPECT_EQ(
        lines[first + 9],
        "[Main] Configuring from " +
            (ExtraBoostFilesystem::UserApplicationDataDirectory() / "CorvaneSyncer.cfg").string());
    EXPECT_NE(IndexOf(lines, "[Server] Using local mirror " + (home_ / ".CVSYNC" / "WT").string()),
              -1);
    // Nothing may be logged after this line, so whatever still logs has to be finished before Main
    // returns.
    EXPECT_EQ(lines.back(), "[Main] Done");
}

TEST_F(AgentFolders, SigtermRunsTheStopSequenceOnce) {
    int const status = RunMain([] { ::kill(::getpid(), SIGTERM); });
    EXPECT_EQ(status, 0);
    std::vector<std::string> const lines = Tagged(LogLines());
    std::ptrdiff_t const received = IndexOf(lines, "[Server] Received signal to stop");
    std::ptrdiff_t const left = IndexOf(lines, "[Server] Server has exit the main event loop");
    std::ptrdiff_t const stopped = IndexOf(lines, "[Server] Stopped");
    ASSERT_NE(received, -1);
    ASSERT_GT(left, received);
    ASSERT_GT(stopped, left);
    // Counts the lines with "Stopping" from `from` up to but not including `to`; each comparison
    // adds 0 or 1. The assertions above ensure that the indexes are valid and in order.
    auto const stops = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
        int count = 0;
        for (std::ptrdiff_t i = from; i < to; ++i)
            count += lines[i].find("Stopping") != std::string::npos;
        return count;
    };
    // The signal's sequence stopped the services; the one after the loop found nothing to do.
    EXPECT_GT(stops(received, left), 0);
    EXPECT_EQ(stops(left, stopped), 0);
    // The search begins at the "Stopped" line and the hit has to be the last line: in a log of 40
    // lines the index must be 39.
    EXPECT_EQ(IndexOf(lines, "[Main] Done", stopped),
              static_cast<std::ptrdiff_t>(lines.size()) - 1);
}

// The handler runs in signal context, where little is allowed, so it just stores the number in an
// atomic that the test reads afterwards.
std::atomic<int> gCaught{0};
extern "C" void CatchSignal(int signalNumber) {
    gCaught = signalNumber;
}

TEST_F(AgentFolders, ASignalAfterTheServerIsGoneDoesNotReachIt) {
    struct sigaction mine {};
    mine.sa_handler = CatchSignal;
    sigemptyset(&mine.sa_mask);
    struct sigaction before {};
    // Installed before the Server exists, so that this is the handler the Server finds when it
    // sets its own and has to put back when it is destroyed.
    ASSERT_EQ(::sigaction(SIGTERM, &mine, &before), 0);
    System::Configure(ExtraBoostFilesystem::UserApplicationDataDirectory() / "CorvaneSyncer.cfg");
    {
        // The inner scope is the Server's whole life: the handler is set once the constructor is
        // done and must be empty again after the destructor.
        std::unique_ptr<Server> const server = MakeServer();
        EXPECT_TRUE(shutdown_handler);
    }
    // Checked before the signal is raised. A handler still set here could lead into the destroyed
    // Server, and with the default action restored in place of the test's handler SIGTERM would
    // end the whole test program.
    EXPECT_FALSE(shutdown_handler);
    ::raise(SIGTERM);
    // The handler from before the Server is back.
    EXPECT_EQ(gCaught.load(), SIGTERM);
    ::sigaction(SIGTERM, &before, nullptr);
}

TEST_F(AgentFolders, TheRenamedMirrorsRecordsAreConvertedOnce) {
    // The old mirror folder has no leading dot, the present one is ".CVSYNC". The conversion has
    // to change just that part of the stored path and keep "WT/fs1/a.txt".
    fs::path const old = home_ / "CVSYNC" / "WT" / "fs1" / "a.txt";
    fs::create_directories(old.parent_path());
    fs::ofstream(old) << "12345";
    {
        // The scope closes this connection before Main opens the same database.
        Database database(DefaultDatabase());
        database.Open();
        // The size of 5 is that of the text written to the file above.
        database.AddSyncedFile(old.string(), "file", 1000, 5);
    }
    std::string const converted =
        "[Server] Successfully ran CVSYNC rename database conversion: 1 rows affected";
    auto const stop = [] { ::kill(::getpid(), SIGTERM); };
    ASSERT_EQ(RunMain(stop), 0);
    EXPECT_EQ(Count(Tagged(LogLines()), converted), 1);
    ASSERT_EQ(RunMain(stop), 0);
    // Both runs write to the same log, so a count that is still 1 means that the second start
    // converted nothing. A second conversion would make it 2, even one that affected no rows and
    // logged the same text would be told apart by the exact line.
    EXPECT_EQ(Count(Tagged(LogLines()), converted), 1);

    Database database(DefaultDatabase());
    database.Open();
    // The record has moved rather than been copied: the old path is gone and the new one is there.
    EXPECT_FALSE(database.GetSyncedFile(old.string()));
    EXPECT_TRUE(database.GetSyncedFile((home_ / ".CVSYNC" / "WT" / "fs1" / "a.txt").string()));
}

TEST_F(AgentFolders, AConfiguredCacheRootConvertsNothing) {
    fs::path const old = home_ / "CVSYNC" / "WT" / "fs1" / "a.txt";
    {
        Database database(DefaultDatabase());
        database.Open();
        // A record alone is enough here, with no file behind it, because the test looks at nothing
        // but whether its path is left as it was.
        database.AddSyncedFile(old.string(), "file", 1000, 5);
    }
    WriteSettings("port=" + std::to_string(port_) + "\ncacheroot=" + (root_ / "mirror").string() +
                  "\n");
    ASSERT_EQ(RunMain([] { ::kill(::getpid(), SIGTERM); }), 0);
    // With a configured cache root the marker lies directly in that folder, where the default
    // mirror has it in ~/.CVSYNC.
    EXPECT_TRUE(fs::exists(root_ / "mirror" / "DO_NOT_DELETE_ANYTHING_BELOW"));
    Database database(DefaultDatabase());
    database.Open();
    EXPECT_TRUE(database.GetSyncedFile(old.string()));
}

// What downloads killed part-way left in TEMP goes when the agent starts; anything else there
// stays.
TEST_F(AgentFolders, TheStartRemovesUnfinishedDownloads) {
    fs::path const temp = home_ / ".CVSYNC" / "TEMP";
    fs::create_directories(temp);
    // This name, groups of hex digits joined by dashes and a number at the end, is taken for an
    // unfinished download at the start; "notes.txt" does not look like one and has to survive.
    fs::ofstream(temp / "09af-b1c2-0000-ffff-3") << "part";
    fs::ofstream(temp / "notes.txt") << "the user's";
    ASSERT_EQ(RunMain([] { ::kill(::getpid(), SIGTERM); }), 0);
    EXPECT_FALSE(fs::exists(temp / "09af-b1c2-0000-ffff-3"));
    EXPECT_TRUE(fs::exists(temp / "notes.txt"));
    EXPECT_EQ(
        Count(Tagged(LogLines()), "[Server] Removed 1 unfinished downloads from " + temp.string()),
        1);
}

// The port held is another agent of this user at work: its downloads are not touched.
TEST_F(AgentFolders, AnAgentAlreadyRunningKeepsItsDownloads) {
    fs::path const temp = home_ / ".CVSYNC" / "TEMP";
    fs::create_directories(temp);
    fs::ofstream(temp / "09af-b1c2-0000-ffff-3") << "part";
    net::io_context ioc;
    // The constructor binds and listens at once, so the port is taken before Main runs. The last
    // argument leaves the reuse of the address off.
    tcp::acceptor const running(ioc, Localhost(port_), false);
    // Main is called directly because the start is expected to fail by itself. In RunMain the
    // client would connect to the acceptor above and take it for the agent.
    EXPECT_EQ(Main(), 1);
    // The file survives only if the clean-up waits until the port is bound. Moving it ahead of the
    // bind would delete what the other agent is still downloading.
    EXPECT_TRUE(fs::exists(temp / "09af-b1c2-0000-ffff-3"));
}

// One locale and the file the Server has to end up with: zh_TW finds no file of its own and loads
// zh_CN, de_CH loads de, and fr_FR loads en.
struct LocaleCase {
    char const* name;
    char const* locale;
    bool withFiles;      // the fixtures' English, German and Simplified Chinese files
    char const* loaded;  // the file loaded, nullptr for none
    char const* skip;    // the delete confirmation's skip button
};

class Translations : public AgentFolders, public testing::WithParamInterface<LocaleCase> {
  protected:
    // The default locale and the resources variable belong to the process, not to the fixture, so
    // they are put back here for the tests that follow.
    void TearDown() override {
        QLocale::setDefault(QLocale::c());
        ::unsetenv("CORVANESYNCER_RESOURCES");
        AgentFolders::TearDown();
    }
};

TEST_P(Translations, FallBackAsTheLocaleAllows) {
    LocaleCase const& c = GetParam();
    // The folder "none" is not created, so the case without files looks for its translations in a
    // place that does not exist.
    std::string const folder = c.withFiles ? CS_TEST_TRANSLATIONS : (root_ / "none").string();
    ::setenv("CORVANESYNCER_RESOURCES", folder.c_str(), 1);
    // The locale, the settings and the log capture all have to be in place before MakeServer,
    // because the translations are chosen while the Server is constructed.
    QLocale::setDefault(QLocale(c.locale));
    System::Configure(ExtraBoostFilesystem::UserApplicationDataDirectory() / "CorvaneSyncer.cfg");
    cs_test::LogCapture log;
    std::unique_ptr<Server> const server = MakeServer();

    std::vector<std::string> loaded;
    // Failures are collected along with successes, and the list must hold exactly one line. A
    // fallback may therefore not log the files it tried in vain: de_CH gives just the line for
    // CorvaneSyncer_de.qm.
    for (std::string const& line : log.Lines())
        if (line.starts_with("[Server] Loaded ") || line.starts_with("[Server] Failed to load"))
            loaded.push_back(line);
    std::string const expected = c.loaded ? "[Server] Loaded " + folder + "/CorvaneSyncer_" +
                                                c.loaded + ".qm (" + c.loaded + ")"
                                          : "[Server] Failed to load english translations";
    EXPECT_EQ(loaded, std::vector<std::string>{expected});
    // translate gives back the key itself when no translation is installed, which is why the case
    // without files expects the key as the button's text.
    EXPECT_EQ(QCoreApplication::translate("CorvaneSyncer::ConfirmationDialog",
                                          "confirm.button.SKIP_DELETE_SERVER")
                  .toStdString(),
              c.skip);
}

// The last argument turns each case's name into the test's name, so the names have to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Locales, Translations,
                         testing::Values(LocaleCase{"ChineseFallsBackToSimplified", "zh_TW", true,
                                                    "zh_CN", "\u8df3\u8fc7"},
                                         LocaleCase{"RegionFallsBackToLanguage", "de_CH", true,
                                                    "de", "\u00dcberspringen"},
                                         LocaleCase{"OthersFallBackToEnglish", "fr_FR", true, "en",
                                                    "Skip"},
                                         LocaleCase{"NoFilesShowTheKeys", "zh_TW", false, nullptr,
                                                    "confirm.button.SKIP_DELETE_SERVER"}),
                         [](auto const& info) { return std::string(info.param.name); });

// One cause of a failed start. "@file" in the settings stands for a path below a plain file, where
// no folder can be made.
struct FailedStartCase {
    char const* name;
    char const* settings;  // "@port" stands for the free port
    bool holdPort;
};

class FailedStarts : public AgentFolders, public testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStarts, EndWithStatusOneAndALogLine) {
    FailedStartCase const& c = GetParam();
    std::string settings = c.settings;
    // Both placeholders are five characters long, the 5 given to replace. If port_ were 40123,
    // "port=@port" would become "port=40123"; "port=local" has no placeholder and stays as it is.
    if (auto const at = settings.find("@port"); at != std::string::npos)
        settings.replace(at, 5, std::to_string(port_));
    if (auto const at = settings.find("@file"); at != std::string::npos) {
        // A plain file as the parent stops the creation of the folder whatever rights the user
        // has, which a folder without write permission would not do for root.
        fs::ofstream(root_ / "plain") << "a file, not a folder";
        settings.replace(at, 5, (root_ / "plain" / "cache").string());
    }
    WriteSettings(settings);
    net::io_context ioc;
    // Declared outside the condition so that the port stays held until the end of the test, and
    // after the io_context so that it is destroyed first.
    std::optional<tcp::acceptor> holder;
    if (c.holdPort)
        holder.emplace(ioc, Localhost(port_), false);

    EXPECT_EQ(Main(), 1);
    std::vector<std::string> const lines = Tagged(LogLines());
    bool failed = false;
    for (std::string const& line : lines)
        failed = failed || line.starts_with("[Main] Start-up failed: ");
    EXPECT_TRUE(failed);
    // "Done" belongs to an orderly end, so a failed start must not log it.
    EXPECT_EQ(IndexOf(lines, "[Main] Done"), -1);
}

INSTANTIATE_TEST_SUITE_P(Causes, FailedStarts,
                         testing::Values(FailedStartCase{"PortNotANumber", "port=local\n", false},
                                         FailedStartCase{"PortTaken", "port=@port\n", true},
                                         FailedStartCase{"MirrorCannotBeMade",
                                                         "port=@port\ncacheroot=@file\n", false}),
                         [](auto const& info) { return std::string(info.param.name); });

// The application object alone, not running: its slots answer what workers ask.
class Questions : public AgentFolders {
  protected:
    void SetUp() override {
        AgentFolders::SetUp();
        // The offscreen platform warns on every dialog shown (it cannot pass on size hints or
        // raise a window), so warnings stay warnings here.
        ::unsetenv("QT_FATAL_WARNINGS");
        System::Configure(ExtraBoostFilesystem::UserApplicationDataDirectory() /
                          "CorvaneSyncer.cfg");
        server_ = MakeServer();
    }
    void TearDown() override {
        // The Server goes first: the base teardown resets the settings and removes the folder that
        // its database lies in.
        server_.reset();
        AgentFolders::TearDown();
    }

    // Runs the GUI thread's events until `done` holds, at most 10 s.
    static bool RunUntil(std::function<bool()> const& done) {
        // The wait is counted in rounds, not by the clock. processEvents returns early when no
        // event is pending, and the short sleep lets the worker threads go on.
        for (int i = 0; i < 1000 && !done(); ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(1ms);
        }
        // Asks once more after the last round, so a condition that became true in that round still
        // counts.
        return done();
    }
    // Only visible dialogs count: one that was answered may be hidden and still exist until its
    // deletion is handled. The cast gives null for a top-level window of another type.
    template <typename Dialog>
    static std::vector<Dialog*> Open() {
        std::vector<Dialog*> open;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<Dialog*>(widget); dialog && dialog->isVisible())
                open.push_back(dialog);
        return open;
    }
    // Tells two open dialogs of one type apart by a label whose whole text is the file name.
    static bool Shows(QWidget const& dialog, QString const& text) {
        for (QLabel const* label : dialog.findChildren<QLabel*>())
            if (label->text() == text)
                return true;
        return false;
    }
    // Looks without waiting, so the GUI thread can go on handling the events that the answer
    // depends on. The future must be valid.
    template <typename T>
    static bool Ready(std::future<T> const& answer) {
        return answer.wait_for(0ms) == std::future_status::ready;
    }

    std::unique_ptr<Server> server_;
};

TEST_F(Questions, TwoWorkersAskAtOnceAndEachGetsItsAnswer) {
    SignalEmitter* const emitter = SignalEmitter::getInstance();
    // Each question blocks its caller until the GUI thread has answered it, so it needs a real
    // thread. A deferred task would run inside get() on this very thread, which could then not
    // show the dialog.
    auto plan = std::async(std::launch::async, [=] {
        return emitter->ResolveConflict("plan.dwg", 10, 2000, 20, 1000);
    });
    auto notes = std::async(std::launch::async, [=] {
        return emitter->ResolveConflict("notes.txt", 10, 1000, 20, 2000);
    });
    // Both dialogs must be open together, which shows that the second question does not wait for
    // the answer to the first.
    ASSERT_TRUE(RunUntil([] { return Open<ConflictDialog>().size() == 2; }));

    for (ConflictDialog* dialog : Open<ConflictDialog>()) {
        // The plan keeps the local copy, the notes keep both.
        char const* const option = Shows(*dialog, "plan.dwg") ? "second" : "third";
        // The option's name matches the number the worker gets: "second" gives 2 for plan.dwg and
        // "third" gives 3 for notes.txt. Swapped answers would therefore show up below.
        dialog->findChild<QRadioButton*>(option)->setChecked(true);
        dialog->slotApply();
    }
    ASSERT_TRUE(RunUntil([&] { return Ready(plan) && Ready(notes); }));
    EXPECT_EQ(plan.get(), 2);
    EXPECT_EQ(notes.get(), 3);
    EXPECT_TRUE(RunUntil([] { return Open<ConflictDialog>().empty(); }));
}

TEST_F(Questions, ASignInLeftWithoutSigningInAnswersNoSession) {
    std::vector<SyncState> states;
    QObject::connect(&theSyncActivities(), &SyncActivityTableModel::syncStateChanged, server_.get(),
                     [&](SyncState state, QString) { states.push_back(state); });
    // The sign-in dialog is modal inside the slot; the user closes it.
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [] {
        if (QWidget* const dialog = QApplication::activeModalWidget())
            dialog->close();
    });
    // Started before the request, because the slot does not return while the dialog is open. The
    // dialog's own event loop keeps the timer firing, and the first tick that finds a modal window
    // closes it.
    user.start(50);
    std::promise<std::optional<std::string>> promise;
    std::future<std::optional<std::string>> session = promise.get_future();
    std::thread worker(
        [&] { SignalEmitter::getInstance()->doEmitAuthenticationRequest("localhost", &promise); });
    // Joining here, before any event is handled, works because the worker just queues the request.
    // The slot runs later in RunUntil, and the promise has to live until then.
    worker.join();
    ASSERT_TRUE(RunUntil([&] { return Ready(session); }));
    EXPECT_FALSE(session.get());
    // The result is not checked here because the comparison below fails just as well on an empty
    // list.
    RunUntil([&] { return !states.empty(); });
    // Signed out it stays.
    EXPECT_EQ(states, std::vector<SyncState>{SyncState::NEED_SIGNIN});
}

TEST_F(Questions, StopWithAQuestionOpenReturns) {
    // The question runs in the Server's own pool, not on a thread of the test, so that stopping
    // the pool has this task to wait for.
    auto asked = server_->Workers().enqueue(
        [] { return SignalEmitter::getInstance()->AskDeleteConfirmation("report.pdf"); });
    ASSERT_TRUE(RunUntil([] { return Open<ConfirmationDialog>().size() == 1; }));

    // The pool's stop waits for its tasks: it only returns when the open question ends.
    auto stopped = std::async(std::launch::async, [this] { server_->StopServer(); });
    // This thread handles no events while it waits, so the stop has to cancel the question without
    // any help from the GUI thread.
    if (stopped.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the stop waits on the open question";
        // Returning would not help: the destructor of a future from std::async waits for its task,
        // which is the stop that hangs. _Exit ends the program without running destructors.
        std::_Exit(1);
    }
    // Looked at without waiting: once the stop has returned, the task must already be finished.
    ASSERT_TRUE(Ready(asked));
    try {
        asked.get();
        ADD_FAILURE() << "the question was answered";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Sync operation is canceled");
    }
    // The user answering the stale dialog afterwards reaches nobody.
    Open<ConfirmationDialog>().front()->slotDelete();
    // A second stop has to be harmless, with the services and the pool already stopped.
    server_->StopServer();
}

// How an open question ends without one of its buttons, with the running agent around it.
enum class Ending { TrayQuit, Sigterm, StopRequest, Escape, WindowClosed };

// One way for a worker to ask, together with the answer it has to get when the user merely
// dismisses the dialog.
struct Asking {
    char const* name;
    std::function<int()> ask;  // on a thread of its own; a confirmation answers 1 for delete
    int nonDeleting;           // what a dismissal answers
};

// The first pair of numbers describes the server's copy and the second the mirror's; a pair of
// zeros means that side's file is gone. Dismissing keeps what exists: 3 keeps both copies, 1 the
// server's when the mirror's is deleted, 2 the mirror's when the server's is deleted, and 0
// declines the delete.
std::vector<Asking> const kAskings{
    {"BothChanged",
     [] { return SignalEmitter::getInstance()->ResolveConflict("plan.dwg", 10, 2000, 20, 1000); },
     3},
    {"DeletedInTheMirror",
     [] { return SignalEmitter::getInstance()->ResolveConflict("plan.dwg", 10, 2000, 0, 0); }, 1},
    {"DeletedOnTheServer",
     [] { return SignalEmitter::getInstance()->ResolveConflict("plan.dwg", 0, 0, 20, 1000); }, 2},
    {"DeleteConfirmation",
     [] { return int{SignalEmitter::getInstance()->AskDeleteConfirmation("plan.dwg")}; }, 0},
};

class EndedQuestions : public Questions,
                       public testing::WithParamInterface<std::tuple<Ending, std::size_t>> {
  protected:
    // The tray as Run makes it where the desktop has one: under the loop's hidden main window.
    static TrayWindow* Tray(Server& server) {
        // The main window exists while Run is going, so this has to be called from inside its
        // event loop. Without such a window the result is null and the caller's assertion fails.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* owner = qobject_cast<QMainWindow*>(widget)) {
                CreateQtComponents(owner, server);
                return owner->findChild<TrayWindow*>();
            }
        return nullptr;
    }
    // The tray's quit, its question answered Yes as the user would.
    static void QuitFromTray(Server& server) {
        TrayWindow* const tray = Tray(server);
        ASSERT_NE(tray, nullptr);
        // slotQuit asks its question in a modal box and returns after the answer, so the click has
        // to come from a timer that fires while the box is open. As a child of the tray it is
        // deleted along with it.
        auto* const user = new QTimer(tray);
        QObject::connect(user, &QTimer::timeout, [user] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // Stopped before the click, so that no later tick presses a button again while the
                // quit is under way.
                user->stop();
                box->button(QMessageBox::Yes)->click();
            }
        });
        user->start(20);
        tray->slotQuit();
    }
    void End(Ending ending, QDialog& dialog) {
        switch (ending) {
            case Ending::TrayQuit:
                QuitFromTray(*server_);
                break;
            case Ending::Sigterm:
                ::kill(::getpid(), SIGTERM);
                break;
            case Ending::StopRequest:
                // Exchange blocks until the agent has answered, and this is the GUI thread, which
                // must stay free for the stop. The future is kept in a member because dropping one
                // from std::async would wait right here.
                stopRequest_ = std::async(std::launch::async, [port = port_] {
                    return Exchange(port, Request("POST", "/syncer/stop", port));
                });
                break;
            case Ending::Escape:
                // A real key press goes to the widget with the focus and reaches the dialog from
                // there. The dialog itself takes it when nothing inside has the focus.
                QTest::keyClick(dialog.focusWidget() ? dialog.focusWidget() : &dialog,
                                Qt::Key_Escape);
                break;
            case Ending::WindowClosed:
                dialog.close();
                break;
        }
    }

    std::future<std::optional<std::string>> stopRequest_;
};

// Quit and every stop cancel the question before any window closes; a dismissal answers what
// deletes nothing. Either way the dialog is gone and the worker is answered once.
TEST_P(EndedQuestions, AnswerCancelOrTheChoiceThatDeletesNothing) {
    auto const [ending, index] = GetParam();
    Asking const& asking = kAskings[index];
    std::future<int> answer;
    bool ended = false;
    int settled = 0;
    bool stillRunning = false;
    // The driver runs inside the Server's event loop and moves on by one step at a time. The first
    // tick asks, a later one ends the question once its dialog is open, and the following ones
    // wait until the answer is there and the dialog is gone.
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (!answer.valid()) {
            answer = std::async(std::launch::async, asking.ask);
            return;
        }
        std::vector<QDialog*> open;
        for (QDialog* dialog : Open<ConflictDialog>())
            open.push_back(dialog);
        for (QDialog* dialog : Open<ConfirmationDialog>())
            open.push_back(dialog);
        if (!ended && open.size() == 1) {
            // Set before End is called: the tray's quit runs an event loop of its own, in which
            // this timer ticks again with the dialog still open and would otherwise end the
            // question a second time.
            ended = true;
            End(ending, *open.front());
        } else if (ended && Ready(answer) && open.empty() && ++settled == 20) {
            // A dismissed question leaves the agent running, with no window left to show when
            // the desktop has no tray: the test ends it.
            stillRunning = true;
            // Reached after 20 ticks of 10 ms, about 200 ms in which the agent had time to end by
            // itself. For a dismissal it must not have done so, and stillRunning records that.
            QCoreApplication::quit();
        }
    });
    driver.start(10);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        ADD_FAILURE() << "the question never ended";
        // The worker has to be released as well as the loop, or the future's destructor would wait
        // for an answer that does not come.
        SignalEmitter::getInstance()->CancelQuestions();
        QCoreApplication::quit();
    });
    guard.start(20s);
    // Returns when the event loop has ended, through the stop, the driver or the guard. The timers
    // work on local variables of this test, which all outlive the loop.
    server_->Run();

    ASSERT_TRUE(answer.valid() && Ready(answer));
    bool const dismissed = ending == Ending::Escape || ending == Ending::WindowClosed;
    try {
        // A question ends in one of two ways: get gives the number chosen, or it throws the
        // cancellation again. Escape and closing the window must take the first way, and the three
        // kinds of stop the second.
        int const value = answer.get();
        EXPECT_TRUE(dismissed) << "answered " << value << " instead of cancelled";
        EXPECT_EQ(value, asking.nonDeleting);
        EXPECT_TRUE(stillRunning) << "the agent ended with the question";
    } catch (std::runtime_error const& e) {
        EXPECT_FALSE(dismissed) << "cancelled instead of answered";
        EXPECT_STREQ(e.what(), "Sync operation is canceled");
    }
    // Valid just for the StopRequest ending. The request must get its full answer even though it
    // is the agent's own stop that it sets off.
    if (stopRequest_.valid()) {
        std::optional<std::string> const stop = stopRequest_.get();
        ASSERT_TRUE(stop);
        EXPECT_TRUE(stop->starts_with("HTTP/1.1 200")) << *stop;
    }
}

// The names are looked up by the enum's value, so this list must keep the order of Ending. Sigterm
// with index 3 gives "Sigterm_DeleteConfirmation".
std::string EndedQuestionName(testing::TestParamInfo<std::tuple<Ending, std::size_t>> const& info) {
    static char const* const kEndings[] = {"TrayQuit", "Sigterm", "StopRequest", "Escape",
                                           "WindowClosed"};
    return std::string(kEndings[static_cast<int>(std::get<0>(info.param))]) + "_" +
           kAskings[std::get<1>(info.param)].name;
}

// Every ending is combined with every question. The range excludes its end, so four questions give
// the indexes 0 to 3, and with five endings that makes 20 tests.
INSTANTIATE_TEST_SUITE_P(Endings, EndedQuestions,
                         testing::Combine(testing::Values(Ending::TrayQuit, Ending::Sigterm,
                                                          Ending::StopRequest, Ending::Escape,
                                                          Ending::WindowClosed),
                                          testing::Range<std::size_t>(0, kAskings.size())),
                         EndedQuestionName);

}  // namespace
