#include "cs_test_log.h"
#include "cs_system.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = boost::filesystem;
using CorvaneSyncer::System;

namespace {

class SettingsFile : public testing::Test {
  protected:
    void SetUp() override {
        System::ResetForTesting();
        folder_ = fs::temp_directory_path() / fs::unique_path("cs-settings-%%%%%%%%");
        fs::create_directories(folder_);
        path_ = folder_ / "CorvaneSyncer.cfg";
    }
    void TearDown() override {
        System::ResetForTesting();
        fs::remove_all(folder_);
    }
    void Write(std::string const& contents) const {
        std::ofstream(path_.string(), std::ios::binary) << contents;
    }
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
    rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    System::SetProperty("skip.extensions", std::string(200, 'x'));
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    auto const lines = log.Lines();

    EXPECT_EQ(Read(), "port=1\n");
    ASSERT_EQ(lines.size(), 1u);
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

std::string ReadFile(fs::path const& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t Entries(fs::path const& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

struct LinkCase {
    char const* name;
    char const* target;  // where the settings link points, from its folder
    char const* file;    // the file it leads to, below the test folder
};

void PrintTo(LinkCase const& c, std::ostream* out) {
    *out << c.name;
}

class SettingsLink : public SettingsFile, public testing::WithParamInterface<LinkCase> {};

// A settings file kept elsewhere through a link (a dotfiles folder, say) stays linked: the file
// it leads to is replaced, and the temporary file lives beside that one.
TEST_P(SettingsLink, ASaveReplacesTheFileTheLinkLeadsTo) {
    auto const& c = GetParam();
    fs::create_directories(folder_ / "real" / "deeper");
    fs::path const file = folder_ / c.file;
    std::ofstream(file.string(), std::ios::binary) << "port=1\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    std::string const target =
        c.target[0] == '/' ? (folder_ / (c.target + 1)).string() : std::string(c.target);
    fs::create_symlink(target, path_);
    if (std::string(c.name) == "Chain") {
        fs::create_symlink("deeper/settings.cfg", folder_ / "real" / "settings.cfg");
    }

    System::Configure(path_);
    EXPECT_EQ(Stored("port"), "1");
    System::SetProperty("port", "2");
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(fs::read_symlink(path_).string(), target);
    EXPECT_EQ(ReadFile(file), "port=2\n");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Entries(file.parent_path()), std::string(c.name) == "Chain" ? 1u : 2u)
        << "no temporary file beside the target";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLink,
    testing::Values(LinkCase{"Relative", "real/settings.cfg", "real/settings.cfg"},
                    LinkCase{"Absolute", "/real/settings.cfg", "real/settings.cfg"},
                    LinkCase{"Chain", "real/settings.cfg", "real/deeper/settings.cfg"}),
    [](auto const& info) { return std::string(info.param.name); });

constexpr uid_t kNobody = 65534;

// Runs body on a thread whose file-system identity is the unprivileged user "nobody": root may
// open any file, so only another user shows what a user's agent meets. The raw system calls
// change this thread only, and the identity ends with the thread. False when the identity
// cannot be taken (not root, or a user namespace that maps no such user).
bool RunAsNobody(std::function<void()> const& body) {
    bool switched = false;
    std::thread thread([&] {
        if (::syscall(SYS_setresgid, -1, kNobody, -1) != 0) {
            return;
        }
        if (::syscall(SYS_setresuid, -1, kNobody, -1) != 0) {
            return;
        }
        switched = true;
        body();
    });
    thread.join();
    return switched;
}

struct LockedCase {
    char const* name;
    bool ownedByTheUser;  // else by root, with the user's write bit cleared by ownership
    fs::perms mode;
};

void PrintTo(LockedCase const& c, std::ostream* out) {
    *out << c.name;
}

class SettingsNotWritable : public SettingsFile, public testing::WithParamInterface<LockedCase> {};

// The user cannot open the file for writing, though the folder would let a rename replace it:
// the file stays as it is, the failure is logged, and the table keeps the value.
TEST_P(SettingsNotWritable, IsLeftAsItIs) {
    auto const& c = GetParam();
    Write("port=1\n");
    fs::permissions(path_, c.mode);
    bool const root = ::geteuid() == 0;
    if (!root && !c.ownedByTheUser) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    if (root && !RunAsNobody([] {})) {
        GTEST_SKIP() << "no unprivileged identity to take";
    }
    if (root) {
        fs::permissions(folder_, fs::perms::all_all);  // the unprivileged user may rename here
        if (c.ownedByTheUser) {
            ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
        }
    }
    System::Configure(path_);
    cs_test::LogCapture log;
    auto const save = [] { System::SetProperty("port", "2"); };
    if (root) {
        ASSERT_TRUE(RunAsNobody(save));
    } else {
        save();
    }
    auto const lines = log.Lines();
    EXPECT_EQ(Read(), "port=1\n");
    EXPECT_EQ(Entries(folder_), 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[System] Failed to save settings to " + path_.string() + ": " +
                            std::strerror(EACCES));
    EXPECT_EQ(Stored("port"), "2");
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsNotWritable,
                         testing::Values(LockedCase{"ReadOnly", true,
                                                    fs::perms::owner_read | fs::perms::group_read |
                                                        fs::perms::others_read},
                                         LockedCase{"AnotherOwner", false,
                                                    fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read |
                                                        fs::perms::others_read}),
                         [](auto const& info) { return std::string(info.param.name); });

// Writers killed in the middle of their saves: the file always holds a whole table, and what
// they left behind is gone at the next start.
TEST_F(SettingsFile, SavesKilledPartWayLeaveNothingForTheNextStart) {
    std::string const big(1 << 20, 'x');
    Write("n=start\nbig=" + big + "\n");
    int interrupted = 0;
    for (int round = 0; round < 25 && interrupted < 5; ++round) {
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            System::Configure(path_);
            for (int i = 0;; ++i) {
                System::SetProperty("n", std::to_string(i));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 3 * (round % 7)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        interrupted += Entries(folder_) > 1 ? 1 : 0;
        std::string const contents = Read();
        bool const saved = contents.rfind("big=" + big + "\nn=", 0) == 0 &&
                           contents.find('\n', big.size() + 7) == contents.size() - 1;
        EXPECT_TRUE(saved || contents == "n=start\nbig=" + big + "\n")
            << "round " << round << ": " << contents.size() << " bytes";
    }
    // A save still running in another process holds its lock and keeps its file.
    fs::path const running = folder_ / "CorvaneSyncer.cfg.tmp-Run123";
    int const held = ::open(running.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // A file of the user's that only looks alike stays too.
    std::ofstream((folder_ / "CorvaneSyncer.cfg.tmp-kept").string()) << "mine";

    System::Configure(path_);
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(folder_ / "CorvaneSyncer.cfg.tmp-kept"));
    EXPECT_EQ(Entries(folder_), 3u) << "the leftovers of " << interrupted << " killed saves";
    ::close(held);
    System::SetProperty("n", "last");
    EXPECT_FALSE(fs::exists(running)) << "its writer is gone";
    EXPECT_EQ(Entries(folder_), 2u);
}

TEST_F(SettingsFile, ReadersNeverSeeTheTableUnderChange) {
    System::Configure(path_);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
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
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(Stored("key199"), "199");
}

}  // namespace
