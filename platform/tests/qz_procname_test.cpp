// Process names from /proc: the executable's file name first, then the first argument's, and the
// kernel's 15-byte command name only when neither tells anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "qz_procname.h"

namespace {

namespace fs = std::filesystem;

// Just the name of a folder below the test's own root; no such process has to exist.
constexpr int kPid = 4242;

// An empty optional leaves that entry out of the folder, while an empty string creates an empty
// file, as in OnlyTheCommandName.
struct NameCase {
    char const* name;
    std::optional<std::string> exe;
    std::optional<std::string> cmdline;
    std::optional<std::string> comm;
    std::string expected;
};

// GoogleTest finds this through the argument's namespace and uses it to print a parameter in its
// messages.
void PrintTo(NameCase const& c, std::ostream* out) {
    *out << c.name;
}

class ProcessNameFromProc : public ::testing::TestWithParam<NameCase> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qz_procname_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mRoot = pattern;
        fs::create_directories(mRoot / std::to_string(kPid));
    }
    void TearDown() override { fs::remove_all(mRoot); }

    fs::path mRoot;
};

TEST_P(ProcessNameFromProc, TakesTheFirstSourceThatTellsSomething) {
    NameCase const& c = GetParam();
    fs::path const dir = mRoot / std::to_string(kPid);
    if (c.exe) {
        // The target is not created here, so the expected name has to come from the link's text.
        fs::create_symlink(*c.exe, dir / "exe");
    }
    if (c.cmdline) {
        std::ofstream(dir / "cmdline", std::ios::binary) << *c.cmdline;
    }
    if (c.comm) {
        std::ofstream(dir / "comm", std::ios::binary) << *c.comm;
    }
    EXPECT_EQ(qz_platform::ProcessName(kPid, mRoot.string()), c.expected);
}

using namespace std::string_literals;

// The s suffix keeps the zero bytes that end each argument in cmdline; a plain literal would stop
// at the first one. QuarnelAppLaunc is the full name cut to 15 bytes, so a result in that form
// shows that comm was used. Linux adds " (deleted)" to the exe link once the file is removed, and
// that must not reach the name.
INSTANTIATE_TEST_SUITE_P(
    Platform, ProcessNameFromProc,
    ::testing::Values(
        NameCase{"Executable", "/opt/apps/QuarnelAppLauncher", "/usr/bin/other\0-x\0"s,
                 "QuarnelAppLaunc\n", "QuarnelAppLauncher"},
        NameCase{"ReplacedExecutable", "/opt/apps/QuarnelAppLauncher (deleted)", std::nullopt,
                 "QuarnelAppLaunc\n", "QuarnelAppLauncher"},
        NameCase{"FirstArgumentPath", std::nullopt, "/opt/apps/QuarnelAppLauncher\0--flag\0"s,
                 "QuarnelAppLaunc\n", "QuarnelAppLauncher"},
        NameCase{"FirstArgumentBare", std::nullopt, "QuarnelAppLauncher\0"s, std::nullopt,
                 "QuarnelAppLauncher"},
        NameCase{"OnlyTheCommandName", std::nullopt, ""s, "QuarnelAppLaunc\n", "QuarnelAppLaunc"},
        NameCase{"Nothing", std::nullopt, std::nullopt, std::nullopt, ""}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(ProcessName, OfThisProcessAndOfNoProcess) {
    std::string const self = fs::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(qz_platform::ProcessName(getpid()), self);
    // /proc has no entry for 0 or a negative id, and 0x7FFFFFF0 lies above the largest id Linux
    // hands out.
    EXPECT_EQ(qz_platform::ProcessName(0), "");
    EXPECT_EQ(qz_platform::ProcessName(-1), "");
    EXPECT_EQ(qz_platform::ProcessName(0x7FFFFFF0), "");
}

}  // namespace
