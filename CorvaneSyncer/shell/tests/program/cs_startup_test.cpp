// The agent's start-up rules: the command line, the choice of the cache root, the banner's OS
// text and the levels of the toolkit's messages.
#include "cs_startup.h"

#include "cs_system.h"
#include "cs_utils.h"

#include "../../../transport/tests/cs_test_log.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <sys/utsname.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace CorvaneSyncer;

namespace {

// One command line and the mode it must give. The args list stands for the whole argv, so its
// first entry is the program path, and an empty language means that none was chosen.
struct ArgumentsCase {
    char const* name;
    std::vector<char const*> args;
    bool signInTest;
    char const* language;
};

class Arguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(Arguments, ChooseTheModeAndLanguage) {
    ArgumentsCase const& c = GetParam();
    // The vector has no null pointer after its last entry, unlike a real argv, so the parser has
    // to stop at the count it is given.
    RunMode const mode = ParseArguments(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(mode.signInTest, c.signInTest);
    EXPECT_EQ(mode.language, c.language);
}

// The Lang rows fix one rule: drop the five characters of "-Lang", then one more whatever it is,
// and keep the rest. So "-Lang:de_CH" gives "de_CH", "-Language" loses "-Lang" and "u" and gives
// "age", and an argument that ends earlier gives an empty string that still replaces an earlier
// choice.
INSTANTIATE_TEST_SUITE_P(
    Rules, Arguments,
    testing::Values(
        ArgumentsCase{"None", {"CorvaneSyncer"}, false, ""},
        ArgumentsCase{"AuthAnywhere", {"CorvaneSyncer", "-x", "-Auth", "y"}, true, ""},
        ArgumentsCase{"AuthMustBeExact", {"CorvaneSyncer", "-Auth=1", "-auth"}, false, ""},
        ArgumentsCase{"ProgramPathCounts", {"-Auth"}, true, ""},
        ArgumentsCase{"LangWithEquals", {"CorvaneSyncer", "-Lang=fr"}, false, "fr"},
        ArgumentsCase{"AnySeparator", {"CorvaneSyncer", "-Auth", "-Lang:de_CH"}, true, "de_CH"},
        ArgumentsCase{"BareLangIsEmpty", {"CorvaneSyncer", "-Lang"}, false, ""},
        ArgumentsCase{"SeparatorOnly", {"CorvaneSyncer", "-Lang="}, false, ""},
        ArgumentsCase{"LaterLangWins", {"CorvaneSyncer", "-Lang=fr", "-Lang=de"}, false, "de"},
        ArgumentsCase{"LaterBareLangEmpties", {"CorvaneSyncer", "-Lang=fr", "-Lang"}, false, ""},
        ArgumentsCase{"PrefixIsEnough", {"CorvaneSyncer", "-Language"}, false, "age"}),
    [](auto const& info) { return std::string(info.param.name); });

// A home folder of its own, and a settings file in it, for each test.
class TempHome : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable buffer;
        // home_ is taken from it only afterwards.
        std::string pattern = (fs::temp_directory_path() / "cs-startup-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        char const* const old = std::getenv("HOME");
        // Copied before setenv runs, because changing the variable can invalidate the pointer that
        // getenv returned.
        oldHome_ = old ? old : "";
        ::setenv("HOME", home_.c_str(), 1);
        // HOME already points at the new folder here, and state left by an earlier test is dropped
        // before the settings path is set.
        System::ResetForTesting();
        System::Configure(home_ / "settings.cfg");
    }
    void TearDown() override {
        System::ResetForTesting();
        ::setenv("HOME", oldHome_.c_str(), 1);
        boost::system::error_code ec;
        // The overload with an error code does not throw, so a failed clean-up cannot fail the
        // test.
        fs::remove_all(home_, ec);
    }

    fs::path home_;
    std::string oldHome_;
};

// The state of .CVSYNC before the call. Empty and WithFile are separate because a directory can be
// renamed over an empty one but not over one with entries.
enum class Hidden { None, Empty, WithFile };
enum class Root { Configured, Hidden, Visible };

struct CacheRootCase {
    char const* name;
    bool configured;  // "cacheroot" names a folder of its own
    bool visible;     // an old visible CVSYNC holding a file
    Hidden hidden;
    Root root;
    // Expected true only where no root is configured and no old visible folder exists; a renamed
    // or kept old folder gives false.
    bool lowerCaseHost;
    bool renameError;
};

// TempHome already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CacheRoots : public TempHome, public testing::WithParamInterface<CacheRootCase> {};

TEST_P(CacheRoots, FollowTheFoldersFound) {
    CacheRootCase const& c = GetParam();
    fs::path const configured = home_ / "elsewhere";
    fs::path const visible = home_ / "CVSYNC";
    fs::path const hidden = home_ / ".CVSYNC";
    if (c.configured)
        System::SetProperty("cacheroot", configured.string());
    if (c.visible) {
        fs::create_directories(visible);
        // This file marks the old folder's contents, so the checks below can tell a real move from
        // a newly made folder.
        fs::ofstream(visible / "old.txt") << "old";
    }
    if (c.hidden != Hidden::None)
        fs::create_directories(hidden);
    if (c.hidden == Hidden::WithFile)
        fs::ofstream(hidden / "new.txt") << "new";

    // The capture has to exist before the call whose messages it collects.
    cs_test::LogCapture log;
    CacheRootChoice const choice = ChooseCacheRoot();

    fs::path const expected = c.root == Root::Configured ? configured
                              : c.root == Root::Hidden   ? hidden
                                                         : visible;
    EXPECT_EQ(choice.root, expected);
    EXPECT_EQ(choice.lowerCaseHost, c.lowerCaseHost);
    bool logged = false;
    for (std::string const& line : log.Lines())
        logged = logged || line.find("[Main] Error renaming cache folder: ") != std::string::npos;
    // Checked in both directions: a rename error in a row that expects none fails as well.
    EXPECT_EQ(logged, c.renameError);
    // The old folder's files are where the chosen root is (or untouched, when it was not used).
    if (c.visible) {
        EXPECT_TRUE(fs::exists((c.root == Root::Hidden ? hidden : visible) / "old.txt"));
    }
    // With a configured root, neither default folder may be created, renamed or removed, so both
    // must exist exactly as they did before.
    if (c.root == Root::Configured) {
        EXPECT_EQ(fs::exists(visible), c.visible);
        EXPECT_EQ(fs::exists(hidden), c.hidden != Hidden::None);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, CacheRoots,
    testing::Values(
        CacheRootCase{"ConfiguredTouchesNothing", true, true, Hidden::WithFile, Root::Configured,
                      false, false},
        CacheRootCase{"FreshInstall", false, false, Hidden::None, Root::Hidden, true, false},
        CacheRootCase{"HiddenAlreadyThere", false, false, Hidden::WithFile, Root::Hidden, true,
                      false},
        CacheRootCase{"VisibleIsRenamed", false, true, Hidden::None, Root::Hidden, false, false},
        CacheRootCase{"VisibleReplacesEmptyHidden", false, true, Hidden::Empty, Root::Hidden, false,
                      false},
        CacheRootCase{"RenameFailsKeepsVisible", false, true, Hidden::WithFile, Root::Visible,
                      false, true}),
    [](auto const& info) { return std::string(info.param.name); });

// Asked at run time because the fallback text depends on the machine. A function that returns a
// value cannot use ASSERT, and the zeroed struct yields an empty string if uname fails.
std::string KernelRelease() {
    utsname names{};
    EXPECT_EQ(::uname(&names), 0);
    return names.release;
}

struct OSCase {
    char const* name;
    char const* osRelease;  // nullptr: no such file
    char const* expected;   // nullptr: the kernel's release
};

class OSVersion : public TempHome, public testing::WithParamInterface<OSCase> {};

TEST_P(OSVersion, NamesTheRelease) {
    OSCase const& c = GetParam();
    // The path is handed to the function, so the result does not depend on the machine's own
    // release file.
    fs::path const file = home_ / "os-release";
    if (c.osRelease)
        fs::ofstream(file) << c.osRelease;
    std::string const expected = c.expected ? c.expected : "Linux " + KernelRelease();
    EXPECT_EQ(Utils::GetOSVersionString(file.string()), expected);
}

// Quotes of either kind are stripped, and a last line without a newline still counts. An empty
// quoted version is treated like a missing one, and BUILD_ID does not stand in for it.
INSTANTIATE_TEST_SUITE_P(
    Files, OSVersion,
    testing::Values(OSCase{"Quoted", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
                           "Linux 12"},
                    OSCase{"Plain", "ID=x\nVERSION_ID=22.04", "Linux 22.04"},
                    OSCase{"SingleQuotes", "VERSION_ID='3.19'\n", "Linux 3.19"},
                    OSCase{"NoVersion", "ID=arch\nBUILD_ID=rolling\n", nullptr},
                    OSCase{"EmptyVersion", "VERSION_ID=\"\"\n", nullptr},
                    OSCase{"NoFile", nullptr, nullptr}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(QtMessages, ReachTheLogAtTheirTypesLevels) {
    cs_test::LogCapture log;
    Logging::SetLevel("QtAuth", 10);
    // Type 4 is Qt's info type, the one message dropped, since 20 is above 10. Type 9 matches no
    // Qt type and must still be logged.
    for (int type : {0, 1, 2, 3, 4, 9})
        LogQtMessage(type, "message " + std::to_string(type));
    std::vector<std::string> written;
    // Cuts off whatever precedes the module tag. Each captured line must contain the tag, since
    // substr throws when find returns npos.
    for (std::string const& line : log.Lines())
        written.push_back(line.substr(line.find("[QtAuth] ")));
    // Info is level 20, above the module's 10.
    EXPECT_EQ(written, (std::vector<std::string>{"[QtAuth] message 0", "[QtAuth] message 1",
                                                 "[QtAuth] message 2", "[QtAuth] message 3",
                                                 "[QtAuth] message 9"}));
}

}  // namespace
