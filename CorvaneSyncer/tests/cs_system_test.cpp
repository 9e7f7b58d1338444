/*
 * Checks the key=value settings table behind System: how lines are parsed, when the file is
 * rewritten, and what a failed save leaves behind. Each test gets its own temporary folder, writes
 * a file there, points System at it with Configure, then compares what GetProperty returns or the
 * bytes on disk. The table belongs to System and not to the fixture, so it is reset around every
 * test.
 */
#include "cs_test_log.h"
#include "cs_system.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <thread>

namespace fs = boost::filesystem;
using CorvaneSyncer::System;

namespace {

class SettingsFile : public testing::Test {
  protected:
    void SetUp() override {
        // Reset on both sides of a test, so keys left by an earlier one can't satisfy or break
        // this one.
        System::ResetForTesting();
        folder_ = fs::temp_directory_path() / fs::unique_path("cs-settings-%%%%%%%%");
        fs::create_directories(folder_);
        // Only names the file; it exists once Write or a successful save has made it.
        path_ = folder_ / "CorvaneSyncer.cfg";
    }
    void TearDown() override {
        System::ResetForTesting();
        fs::remove_all(folder_);
    }
    void Write(std::string const& contents) const {
        // Binary mode keeps "\r\n" as written. The temporary stream closes at the end of the
        // statement, so the bytes are in the file before Configure reads it.
        std::ofstream(path_.string(), std::ios::binary) << contents;
    }
    // A missing file also reads as "", so tests that care about existence ask fs::exists.
    std::string Read() const {
        std::ifstream in(path_.string(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path folder_;
    fs::path path_;
};

// The stored value of a key, or nothing when GetProperty falls back to its default.
std::optional<std::string> Stored(std::string const& key) {
    // An empty string can't mark absence, since "k=" stores one. The literal is split because
    // "\x01absent" would take "ab" as further hex digits.
    std::string const absent =
        "\x01"
        "absent"
        "\x01";
    auto value = System::GetProperty(key, absent);
    if (value == absent) {
        return std::nullopt;
    }
    return value;
}

// One file and the keys to look up after loading it; name becomes the test's suffix, so it must be
// unique and alphanumeric.
struct LineCase {
    char const* name;
    std::string file;
    std::map<std::string, std::optional<std::string>> expect;  // nullopt: the key is absent
};

class SettingsLines : public SettingsFile, public testing::WithParamInterface<LineCase> {};

TEST_P(SettingsLines, OnlyLinesOfExactlyTwoPartsCount) {
    Write(GetParam().file);
    System::Configure(path_);
    for (auto const& [key, value] : GetParam().expect) {
        EXPECT_EQ(Stored(key), value) << "key [" << key << "]";
    }
}

// A line counts when it has exactly one "=": "=v" gives an empty key, "a=b=c" has three parts and
// is dropped. Nothing is trimmed, so " #port=2" is no comment but the key " #port", and
// "port=80\r\n" yields the three bytes "80\r".
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLines,
    testing::Values(
        LineCase{"Plain", "port=1234\nmaxthreads=3", {{"port", "1234"}, {"maxthreads", "3"}}},
        LineCase{"BlanksBelongToKeyAndValue",
                 "maxthreads = 3\n",
                 {{"maxthreads", std::nullopt}, {"maxthreads ", " 3"}}},
        LineCase{"TwoEqualsIgnored", "a=b=c\nx==y\n", {{"a", std::nullopt}, {"x", std::nullopt}}},
        LineCase{"EmptyKeyAndEmptyValue", "=v\nk=\n", {{"", "v"}, {"k", ""}}},
        LineCase{
            "CommentOnlyInFirstColumn",
            "#port=1\n #port=2\nurl=a#b\n",
            {{"#port", std::nullopt}, {"port", std::nullopt}, {" #port", "2"}, {"url", "a#b"}}},
        LineCase{"LinesWithoutEqualsAndEmptyLines",
                 "\n\nnoequals\nk=v\n\n",
                 {{"noequals", std::nullopt}, {"k", "v"}}},
        LineCase{"CarriageReturnKept", "port=80\r\n", {{"port", "80\r"}}},
        LineCase{"LastLineWins", "k=1\nk=2\n", {{"k", "2"}}},
        LineCase{
            "Utf8Bytes", "dblocation=/home/\xC3\xA9/db\n", {{"dblocation", "/home/\xC3\xA9/db"}}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(SettingsFile, MissingFileMeansDefaultsAndTheFirstSetCreatesIt) {
    System::Configure(path_);
    EXPECT_EQ(System::GetProperty("maxthreads", "7"), "7");
    EXPECT_EQ(System::GetProperty("port", "28560"), "28560");
    System::SetProperty("cleanCacheOlderThanDays", "5");
    // Defaults passed to GetProperty are not stored: port and maxthreads stay out of the file.
    EXPECT_EQ(Read(), "cleanCacheOlderThanDays=5\n");
}

TEST_F(SettingsFile, RewriteIsSortedOneLinePerKeyWithoutComments) {
    Write("# comment\nzeta=1\nalpha=2\nzeta=3\nbroken line\n");
    System::Configure(path_);
    System::SetProperty("mid", "x");
    EXPECT_EQ(Read(), "alpha=2\nmid=x\nzeta=3\n");
    EXPECT_TRUE(fs::exists(path_));
    // Nothing but the settings file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(SettingsFile, ConfigureAddsToWhatIsThereAndWithoutAPathNothingIsWritten) {
    System::SetProperty("inMemory", "1");  // not configured: memory only
    EXPECT_EQ(Stored("inMemory"), "1");
    EXPECT_FALSE(fs::exists(path_));
    Write("k=v\n");
    System::Configure(path_);
    EXPECT_EQ(Stored("inMemory"), "1");
    EXPECT_EQ(Stored("k"), "v");
}

TEST_F(SettingsFile, AFailedWriteLeavesTheOldFileAndIsLogged) {
    Write("port=1\n");
    System::Configure(path_);
    cs_test::LogCapture log;

    // The file-size limit stands in for a full file system: writes past it fail with EFBIG.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto const oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered, so it can be raised again without privileges. The new
    // content needs 224 bytes against 64. SIGXFSZ is ignored because its default action would end
    // the process before the write could return an error.
    rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    System::SetProperty("skip.extensions", std::string(200, 'x'));
    // The limit covers the whole process, so it is lifted before anything else writes.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    auto const lines = log.Lines();

    EXPECT_EQ(Read(), "port=1\n");
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 is a prefix test; the system's error text after it is left open.
    EXPECT_EQ(lines[0].rfind("[System] Failed to save settings to " + path_.string() + ": ", 0),
              0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
    // The table keeps the value, and the next write that fits saves it.
    System::SetProperty("port", "2");
    EXPECT_EQ(Read(), "port=2\nskip.extensions=" + std::string(200, 'x') + "\n");
}

TEST_F(SettingsFile, AWriteIntoAMissingFolderIsLoggedAndLosesNothingInMemory) {
    System::Configure(folder_ / "gone" / "CorvaneSyncer.cfg");
    cs_test::LogCapture log;
    System::SetProperty("k", "v");
    auto const lines = log.Lines();
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(Stored("k"), "v");
}

TEST_F(SettingsFile, ReadersNeverSeeTheTableUnderChange) {
    System::Configure(path_);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    // Readers poll a key nobody sets, so any answer but the default means a lookup went wrong
    // while the 200 inserts changed the table.
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                EXPECT_EQ(System::GetProperty("maxthreads", "7"), "7");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        System::SetProperty("key" + std::to_string(i), std::to_string(i));
    }
    // Must come before the joins, as the readers loop until they see it.
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(Stored("key199"), "199");
}

}  // namespace
