#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "ExtraBoostFilesystem/Locations.h"
#include "logging/Logging.h"

#include "ExtraBoostFilesystem/tests/ebf_test_support.h"

namespace fs = boost::filesystem;

namespace {

// The log file of an application "app" of the start-up company, in a private state folder.
class LogFile : public ::testing::Test {
  protected:
    LogFile() : state_("XDG_STATE_HOME", (tree_.Root() / "state").string()) {
        ExtraBoostFilesystem::SetApplicationName("app");
        file_ = tree_.Root() / "state" / "Quarnel" / "app.log";
    }
    ~LogFile() override { ExtraBoostFilesystem::SetApplicationName(""); }

    void WriteLog(const std::string& content) { tree_.Write("state/Quarnel/app.log", content); }

    ebf_test::TempTree tree_;
    ebf_test::ScopedEnv state_;
    fs::path file_;
};

// Bytes 0, 1, 2, ... as characters, so that a kept tail shows where it starts.
std::string Numbered(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 23);
    }
    return text;
}

TEST_F(LogFile, TrimAtStartKeepsTheLastHalfOfTheLimit) {
    struct Case {
        std::uint64_t limit;
        std::size_t size;
        std::size_t kept;  // the last `kept` bytes remain
    };
    Case const cases[] = {
        {10000000, 10000001, 5000000},   // one byte over: cut to half the limit
        {10000000, 10000000, 10000000},  // at the limit: kept whole
        {10, 11, 5},
        {11, 100, 5},  // odd limit: keep is rounded down
        {1, 2, 0},     // keep of 0 empties the file
        {0, 100, 0},   // limit 0 empties the file whatever its size
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        std::string const content = Numbered(c.size);
        WriteLog(content);
        { Logging::OutputToLogFile log(c.limit); }
        std::string const after = ebf_test::ReadFile(file_);
        ASSERT_EQ(after.size(), c.kept) << "limit " << c.limit << ", size " << c.size;
        EXPECT_TRUE(after == content.substr(c.size - c.kept))
            << "limit " << c.limit << ", size " << c.size;
        EXPECT_FALSE(fs::exists(file_.string() + ".trim"));
    }
}

TEST_F(LogFile, MissingFileAndFoldersAreCreatedAndLinesAppended) {
    std::streambuf* const console = std::clog.rdbuf();
    {
        Logging::OutputToLogFile log(100);
        EXPECT_NE(std::clog.rdbuf(), console);
        std::clog << "first" << std::endl;
    }
    EXPECT_EQ(std::clog.rdbuf(), console);
    {
        Logging::OutputToLogFile log(100);
        std::clog << "second" << std::endl;
    }
    EXPECT_EQ(ebf_test::ReadFile(file_), "first\nsecond\n");
}

TEST_F(LogFile, NestedInstanceNeitherTrimsNorReopens) {
    WriteLog("0123456789");
    std::streambuf* const console = std::clog.rdbuf();
    {
        Logging::OutputToLogFile outer(100);
        std::streambuf* const fileBuffer = std::clog.rdbuf();
        std::clog << "outer" << std::flush;
        {
            // A limit that would empty the file if the second instance trimmed it.
            Logging::OutputToLogFile inner(0);
            EXPECT_EQ(std::clog.rdbuf(), fileBuffer);
            std::clog << " inner" << std::flush;
        }
        EXPECT_EQ(std::clog.rdbuf(), fileBuffer);
        std::clog << " after" << std::flush;
        EXPECT_EQ(ebf_test::ReadFile(file_), "0123456789outer inner after");
    }
    EXPECT_EQ(std::clog.rdbuf(), console);
}

TEST_F(LogFile, UnusableLogFolderThrowsAndRedirectsNothing) {
    // The state folder is a plain file, so the company folder cannot be created below it.
    tree_.Write("state", "not a folder");
    std::streambuf* const console = std::clog.rdbuf();
    EXPECT_THROW(Logging::OutputToLogFile log(100), fs::filesystem_error);
    EXPECT_EQ(std::clog.rdbuf(), console);

    // The failed attempt left no instance behind: a usable folder opens the file afresh.
    fs::remove(tree_.Root() / "state");
    { Logging::OutputToLogFile log(100); }
    EXPECT_TRUE(fs::exists(file_));
}

TEST_F(LogFile, UnreadableLogIsLeftAsItIs) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "running as root: every file can be read";
    }
    WriteLog(Numbered(50));
    fs::permissions(file_, fs::perms::owner_write);
    { Logging::OutputToLogFile log(10); }
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ebf_test::ReadFile(file_), Numbered(50));
}

}  // namespace
