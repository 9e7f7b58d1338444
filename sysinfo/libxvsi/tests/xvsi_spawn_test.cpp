/*
 * Starts small shell scripts, written into a fixture tree, through RunProgram and compares the
 * code and text it hands back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "xvsi_fixture.h"
#include "xvsi_sources.h"

using xvsi_sys::RunProgram;
using xvsi_test::FixtureTree;

namespace {

// Text that a shell would split, expand or run reaches the program as one argument, untouched.
TEST(RunProgram, ArgumentsReachTheProgramAsTheyAre) {
    FixtureTree tree;
    tree.Script("bin/args", "printf '[%s]\\n' \"$@\"\n");
    const std::string hostile = "pkg\"name' $(touch " + tree.Path("ran") + ") `id` ; *";
    const xvsi_sys::ProgramOutput output =
        RunProgram({tree.Path("bin/args"), hostile, "${Package}\t${Version}\n"});
    EXPECT_EQ(output.code, 0);
    EXPECT_EQ(output.text, "[" + hostile + "]\n[${Package}\t${Version}\n]\n");
    EXPECT_FALSE(std::filesystem::exists(tree.Path("ran")));
}

TEST(RunProgram, ProgramsThatCannotStart) {
    FixtureTree tree;
    EXPECT_EQ(RunProgram({tree.Path("missing")}).code, -1);
    // A bare name gives -1 as well, although a shell would find sh on its search path: the program
    // has to be named by its path.
    EXPECT_EQ(RunProgram({"sh", "-c", "echo relative"}).code, -1);
    EXPECT_EQ(RunProgram({}).code, -1);
}

TEST(RunProgram, OutputAndExitStatusOfAFailingProgram) {
    FixtureTree tree;
    tree.Script("bin/fails", "echo partial; echo noise >&2; exit 3\n");
    const xvsi_sys::ProgramOutput output = RunProgram({tree.Path("bin/fails")});
    // Code 0 says that the program ran, not how it ended: exit status 3 does not show up here, and
    // the noise on standard error stays out of the text.
    EXPECT_EQ(output.code, 0);
    EXPECT_EQ(output.text, "partial\n");
}

}  // namespace
