/*
 * Checks which folders the library derives from the environment, the machine's folder roots and
 * the application's identity, and how it makes and clears the temporary folder of a process.
 * Names, roots, the temporary folder and environment variables belong to the whole process, so a
 * test that changes them sets them back or sets its own first. The temporary-folder tests plant
 * entries in a private tree, ask for the process folder, and then look at what was created,
 * removed or left. Two of them need root and are skipped without it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ExtraBoostFilesystem/Locations.h"
#include "qz_folders.h"

#include "ebf_test_support.h"

namespace fs = boost::filesystem;
using ebf_test::ScopedEnv;

namespace {

// A home folder and XDG variables pointing into a private tree; each case sets or unsets them.
class Folders : public ::testing::Test {
  protected:
    Folders()
        : home_("HOME", (tree_.Root() / "home").string()),
          data_("XDG_DATA_HOME", std::nullopt),
          state_("XDG_STATE_HOME", std::nullopt),
          cache_("XDG_CACHE_HOME", std::nullopt),
          config_("XDG_CONFIG_HOME", std::nullopt) {
        ExtraBoostFilesystem::SetApplicationName("app");
    }
    // The names outlive the fixture. An empty application name makes the next question look it up
    // afresh, and the company goes back to the pair that the default paths expect.
    ~Folders() override {
        ExtraBoostFilesystem::SetApplicationName("");
        ExtraBoostFilesystem::SetCompanyName("Quarnel", "quarnel");
    }

    std::string Home() const { return (tree_.Root() / "home").string(); }

    // Must stay ahead of the variables: home_ takes the tree's root while it is being constructed.
    ebf_test::TempTree tree_;
    ScopedEnv home_, data_, state_, cache_, config_;
};

TEST_F(Folders, DefaultsUnderTheHomeFolder) {
    std::string const home = Home();
    struct Case {
        const char* name;
        fs::path (*folder)();
        std::string expected;
    };
    // The company appears in two forms: its display name is a folder in the log path, and its
    // short form goes into the preferences file name, as in com.quarnel.app.plist.
    std::vector<Case> const cases = {
        {"user", ExtraBoostFilesystem::UserDirectory, home},
        {"documents", ExtraBoostFilesystem::UserDocumentsDirectory, home + "/Documents"},
        {"desktop", ExtraBoostFilesystem::DesktopDirectory, home + "/Desktop"},
        {"application data", ExtraBoostFilesystem::UserApplicationDataDirectory,
         home + "/.local/share/app"},
        {"preferences", ExtraBoostFilesystem::UserPreferencesDirectory, home + "/.config"},
        {"preferences file", ExtraBoostFilesystem::UserPreferencesFile,
         home + "/.config/com.quarnel.app.plist"},
        {"log file", ExtraBoostFilesystem::ApplicationLogFile,
         home + "/.local/state/Quarnel/app.log"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.folder().string(), c.expected) << c.name;
    }
    // The log folder is created on the way; the company folder is left to the log.
    EXPECT_TRUE(fs::is_directory(home + "/.local/state"));
    EXPECT_FALSE(fs::exists(home + "/.local/state/Quarnel"));
}

TEST_F(Folders, XdgVariablesAndUserDirsDecide) {
    std::string const root = tree_.Root().string();
    ScopedEnv data("XDG_DATA_HOME", root + "/d");
    ScopedEnv state("XDG_STATE_HOME", root + "/s");
    ScopedEnv config("XDG_CONFIG_HOME", root + "/c");
    ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");  // invalid: the default holds
    // The file is looked up in the folder that XDG_CONFIG_HOME names. Its lines test a skipped
    // comment, $HOME replaced by the home folder, escaped quotes restored, and a key that merely
    // begins like a wanted one and must not match.
    tree_.Write("c/user-dirs.dirs",
                "# written by xdg-user-dirs-update\n"
                "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                "XDG_DOCUMENTS_DIR=\"/data/My \\\"Docs\\\"\"\n"
                "XDG_DOCUMENTS_DIR_OLD=\"/elsewhere\"\n");
    // The first text shows up in the log path as Maker Inc, the second in the preferences file as
    // com.makerinc.app.plist.
    ExtraBoostFilesystem::SetCompanyName("Maker Inc", "makerinc");

    EXPECT_EQ(ExtraBoostFilesystem::UserApplicationDataDirectory().string(), root + "/d/app");
    EXPECT_EQ(ExtraBoostFilesystem::UserPreferencesFile().string(),
              root + "/c/com.makerinc.app.plist");
    EXPECT_EQ(ExtraBoostFilesystem::ApplicationLogFile().string(), root + "/s/Maker Inc/app.log");
    EXPECT_EQ(ExtraBoostFilesystem::DesktopDirectory().string(), Home() + "/Schreibtisch");
    EXPECT_EQ(ExtraBoostFilesystem::UserDocumentsDirectory().string(), "/data/My \"Docs\"");
    EXPECT_EQ(qz_platform::XdgBaseDirectory(qz_platform::XdgBase::Cache), Home() + "/.cache");
}

TEST_F(Folders, HomeFromThePasswordDatabaseWhenUnset) {
    ScopedEnv noHome("HOME", std::nullopt);
    std::string const home = ExtraBoostFilesystem::UserDirectory().string();
    // The real home depends on the account running the test, so the checks ask just that there is
    // one and that the data folder is built on it.
    EXPECT_FALSE(home.empty());
    EXPECT_EQ(ExtraBoostFilesystem::UserApplicationDataDirectory().string(),
              home + "/.local/share/app");
}

TEST_F(Folders, MachineFoldersFollowTheirRoots) {
    // A copy, because Machine() gives access to the shared settings themselves. The checks below
    // are EXPECT, not ASSERT: a failed ASSERT would return early and skip the restore at the end.
    qz_platform::MachineFolders const saved = qz_platform::Machine();
    qz_platform::Machine().users = tree_.Folder("users").string();
    qz_platform::Machine().applicationData = "/sys/data";
    qz_platform::Machine().applications = "/apps";
    EXPECT_EQ(ExtraBoostFilesystem::UserSharedDirectory(), tree_.Root() / "users" / "Shared");
    // Has to come before the next call: asking for the shared folder creates nothing, while asking
    // for the program data folder creates its parent.
    EXPECT_FALSE(fs::exists(tree_.Root() / "users" / "Shared"));
    EXPECT_EQ(ExtraBoostFilesystem::ProgramDataDirectory(),
              tree_.Root() / "users" / "Shared" / "Quarnel");
    EXPECT_TRUE(fs::is_directory(tree_.Root() / "users" / "Shared"));
    EXPECT_FALSE(fs::exists(tree_.Root() / "users" / "Shared" / "Quarnel"));
    EXPECT_EQ(ExtraBoostFilesystem::CommonProgramFilesDirectory(), fs::path("/sys/data"));
    EXPECT_EQ(ExtraBoostFilesystem::ProgramFilesDirectory(), fs::path("/apps"));
    qz_platform::Machine() = saved;
}

TEST(Identity, RegisteredNameElseTheExecutable) {
    ExtraBoostFilesystem::SetApplicationName("");
    qz_platform::RegisterApplicationName("");
    // With nothing set or registered, the name is that of the running executable, so renaming the
    // test program breaks this check.
    EXPECT_EQ(ExtraBoostFilesystem::ApplicationName(), "ebf_locations_test");

    qz_platform::RegisterApplicationName("Corvane Sync");
    // The first answer is kept, so a later registration has no effect until the name is set to
    // empty, which drops the stored one.
    EXPECT_EQ(ExtraBoostFilesystem::ApplicationName(), "ebf_locations_test") << "stored";
    ExtraBoostFilesystem::SetApplicationName("");
    EXPECT_EQ(ExtraBoostFilesystem::ApplicationName(), "Corvane Sync");
    ExtraBoostFilesystem::SetApplicationName("other");
    EXPECT_EQ(ExtraBoostFilesystem::ApplicationName(), "other");
    ExtraBoostFilesystem::SetApplicationName("");
    qz_platform::RegisterApplicationName("");

    fs::path const exe = qz_platform::ExecutablePath();
    EXPECT_EQ(ExtraBoostFilesystem::ApplicationDirectory(), exe.parent_path());
    EXPECT_EQ(ExtraBoostFilesystem::ApplicationBinariesDirectory(),
              exe.parent_path() / "Contents" / "MacOS");
    EXPECT_EQ(ExtraBoostFilesystem::ApplicationResourcesDirectory(),
              exe.parent_path() / "Contents" / "Resources");
    // A set folder replaces the one derived from the executable. It holds for the whole process
    // and is emptied again afterwards.
    ExtraBoostFilesystem::SetApplicationResourcesDirectory("/res");
    EXPECT_EQ(ExtraBoostFilesystem::ApplicationResourcesDirectory(), fs::path("/res"));
    ExtraBoostFilesystem::SetApplicationResourcesDirectory("");
}

TEST(Identity, CurrentDirectoryIsTheWorkingDirectory) {
    ebf_test::TempTree tree;
    fs::path const before = fs::current_path();
    fs::current_path(tree.Root());
    // The system reports the working directory with links resolved, so this equality needs a tree
    // root without links in its path.
    EXPECT_EQ(ExtraBoostFilesystem::CurrentDirectory(), tree.Root());
    // The working directory must leave the tree before the tree goes out of scope.
    fs::current_path(before);
}

// A folder that was set wins over TMPDIR, as the last check shows, so this test has to come before
// those that set one.
TEST(TempFolders, ChainOfTheTemporaryFolder) {
    ebf_test::TempTree tree;
    {
        ScopedEnv tmpdir("TMPDIR", (tree.Root() / "missing").string());
        EXPECT_EQ(ExtraBoostFilesystem::TempDirectory().string(), "/var/tmp/");
    }
    {
        ScopedEnv tmpdir("TMPDIR", std::nullopt);
        EXPECT_EQ(ExtraBoostFilesystem::TempDirectory().string(), "/var/tmp/");
    }
    // The slash at the end is part of the value and must come back unchanged.
    ScopedEnv tmpdir("TMPDIR", tree.Root().string() + "/");
    EXPECT_EQ(ExtraBoostFilesystem::TempDirectory().string(), tree.Root().string() + "/");
    // A missing folder leaves the chain (or the earlier setting) in force.
    ExtraBoostFilesystem::SetTempDirectory(tree.Root() / "missing");
    EXPECT_EQ(ExtraBoostFilesystem::TempDirectory().string(), tree.Root().string() + "/");
    ExtraBoostFilesystem::SetTempDirectory(tree.Folder("set"));
    ExtraBoostFilesystem::SetTempDirectory(tree.Root() / "missing");
    EXPECT_EQ(ExtraBoostFilesystem::TempDirectory(), tree.Root() / "set");
}

// A process id that no longer runs: a child that has exited and been reaped.
pid_t DeadProcessId() {
    pid_t const child = fork();
    if (child == 0) {
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // program, which would otherwise run or print twice.
        _exit(0);
    }
    // Until it is reaped, an ended child still holds its process id.
    waitpid(child, nullptr, 0);
    return child;
}

TEST(TempFolders, ProcessFolderAfterClearingTheExpiredOnes) {
    ebf_test::TempTree tree;
    // Clearing happens when the process folder is first asked for, so the entries below must be in
    // place before that call.
    ExtraBoostFilesystem::SetTempDirectory(tree.Root());
    std::string const dead = std::to_string(DeadProcessId());
    // The parent is running throughout the test, which makes its id a reliable live one.
    std::string const alive = std::to_string(getppid());
    tree.Write("QuarnelPIDs/" + dead + "/inside/file", "x");
    tree.Folder("QuarnelPIDs/" + dead + ".old");
    tree.Folder("QuarnelPIDs/" + alive);
    tree.Folder("QuarnelPIDs/abc");
    // A number with a digit added is simply another number, and since this entry is a plain file
    // it must stay in either case.
    tree.Write("QuarnelPIDs/" + dead + "0", "a plain file stays");
    // A link planted under a dead process's name, pointing at a folder elsewhere.
    tree.Write("victim/keep", "y");
    fs::create_directory_symlink(tree.Root() / "victim", tree.Root() / "QuarnelPIDs" / "1");
    // Names of the form number, dot, suffix count as expired too, as the .old folder shows. This
    // one is a link, so it must be left in place and the folder it points to untouched.
    std::string const deadLinkName = std::to_string(DeadProcessId()) + ".link";
    fs::create_directory_symlink(tree.Root() / "victim",
                                 tree.Root() / "QuarnelPIDs" / deadLinkName);

    fs::path const own = ExtraBoostFilesystem::ProcessSpecificTempDirectory();
    fs::path const pids = tree.Root() / "QuarnelPIDs";
    EXPECT_EQ(own, pids / std::to_string(getpid()));
    EXPECT_TRUE(fs::is_directory(own));
    EXPECT_FALSE(fs::exists(pids / dead));
    EXPECT_FALSE(fs::exists(pids / (dead + ".old")));
    EXPECT_TRUE(fs::exists(pids / alive));
    EXPECT_TRUE(fs::exists(pids / "abc"));
    EXPECT_TRUE(fs::exists(pids / (dead + "0")));
    EXPECT_TRUE(fs::is_symlink(pids / deadLinkName));
    EXPECT_TRUE(fs::exists(tree.Root() / "victim" / "keep"));

    struct stat status {};
    ASSERT_EQ(stat(own.c_str(), &status), 0);
    // The mask keeps the permission and special bits and drops the file type. 0700 gives the owner
    // alone access.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());

    // Asked again: the same folder; a second clearing does not run.
    tree.Folder("QuarnelPIDs/" + dead);
    EXPECT_EQ(ExtraBoostFilesystem::ProcessSpecificTempDirectory(), own);
    EXPECT_TRUE(fs::exists(pids / dead));
}

TEST(TempFolders, NewSharedFolderIsStickyAndOpenToAllUsers) {
    ebf_test::TempTree tree;
    ExtraBoostFilesystem::SetTempDirectory(tree.Root());
    fs::path const own = ExtraBoostFilesystem::ProcessSpecificTempDirectory();
    struct stat status {};
    ASSERT_EQ(stat(own.parent_path().c_str(), &status), 0);
    // Sticky and writable by everybody, so that other users can add folders of their own but not
    // remove foreign ones. A usual umask of 022 would leave 01755, so the mode must not depend on
    // it.
    EXPECT_EQ(status.st_mode & 07777, 01777u);
    ASSERT_EQ(stat(own.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(TempFolders, PlantedLinkInPlaceOfTheProcessFolderIsRefused) {
    ebf_test::TempTree tree;
    ExtraBoostFilesystem::SetTempDirectory(tree.Root());
    tree.Folder("victim");
    tree.Folder("QuarnelPIDs");
    fs::create_directory_symlink(tree.Root() / "victim",
                                 tree.Root() / "QuarnelPIDs" / std::to_string(getpid()));
    EXPECT_THROW(ExtraBoostFilesystem::ProcessSpecificTempDirectory(), fs::filesystem_error);

    // Removing a link leaves its target alone. The shared folder can go next because it is then
    // empty, which makes room for a link in its place.
    fs::remove(tree.Root() / "QuarnelPIDs" / std::to_string(getpid()));
    fs::remove(tree.Root() / "QuarnelPIDs");
    fs::create_directory_symlink(tree.Root() / "victim", tree.Root() / "QuarnelPIDs");
    EXPECT_THROW(ExtraBoostFilesystem::ProcessSpecificTempDirectory(), fs::filesystem_error);
    // The refusal has to come before anything is created through the link.
    EXPECT_TRUE(fs::is_empty(tree.Root() / "victim"));
}

TEST(TempFolders, ProcessFolderOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    ebf_test::TempTree tree;
    ExtraBoostFilesystem::SetTempDirectory(tree.Root());
    fs::path const planted = tree.Folder("QuarnelPIDs/" + std::to_string(getpid()));
    // ASSERT, because with the owner unchanged the rest would prove nothing.
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    EXPECT_THROW(ExtraBoostFilesystem::ProcessSpecificTempDirectory(), fs::filesystem_error);
}

TEST(TempFolders, ExpiredFoldersOfOtherUsersStay) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    ebf_test::TempTree tree;
    ExtraBoostFilesystem::SetTempDirectory(tree.Root());
    fs::path const foreign = tree.Folder("QuarnelPIDs/" + std::to_string(DeadProcessId()));
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    // Root could delete the folder, so it is the owner check, not a lack of permission, that keeps
    // it.
    ExtraBoostFilesystem::ProcessSpecificTempDirectory();
    EXPECT_TRUE(fs::exists(foreign));
}

TEST(Processes, RunningAndEnded) {
    EXPECT_TRUE(qz_platform::ProcessIsRunning(getpid()));
    // Process 1 usually belongs to another user and cannot be signalled by this one, yet it has to
    // count as running.
    EXPECT_TRUE(qz_platform::ProcessIsRunning(1));
    EXPECT_FALSE(qz_platform::ProcessIsRunning(DeadProcessId()));
}

}  // namespace
