// getxvsi runs for real, in a namespace of its own: no network but loopback (so the report's
// name-server lookups go nowhere) and a host name of the test's choosing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../../libxvsi/tests/xvsi_fixture.h"

using xvsi_test::FixtureTree;

namespace {

// The code is the exit status, or -1 when the process did not exit normally; out holds standard
// output and standard error together.
struct Outcome {
    int code;
    std::string out;
};

class GetXvsi : public testing::Test {
  protected:
    // Both filter files are put in place so that an ordinary run records no error; one test
    // removes the first to provoke one.
    GetXvsi() {
        tree.Folder("bin");
        tree.Write("Resources/SWFilter.txt", "match coreutils\n");
        tree.Write("Resources/QuarnelSWFilter.txt", "# none\n");
        tree.Write("input", "");
    }

    // Runs getxvsi with the arguments (already quoted for the shell) and the standard input.
    Outcome Start(const std::string& arguments, const std::string& input = "") {
        tree.Write("input", input);
        // The host name contains characters that need escaping. Exit code 9 sets a failed setup
        // apart from the program's own codes, the cd makes relative report paths land in the tree,
        // and exec makes the script's status that of getxvsi.
        tree.Script("run.sh",
                    "printf 'lab<1>&co' > /proc/sys/kernel/hostname || exit 9\n"
                    "cd " +
                        tree.Root() + " && QZ_PROG_XVSIS_V010=" + tree.Path("bin") +
                        " exec " GETXVSI_PATH " " + arguments + " < input\n");
        // Mapping the user to root (-r) lets the script write the host name, which -u keeps away
        // from the real machine; -n supplies the empty network.
        const std::string command = "unshare -rnu " + tree.Path("run.sh") + " 2>&1";
        std::FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char chunk[4096];
        // Reads to the end before pclose, so that a long report neither blocks on a full pipe nor
        // loses its reader.
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            out.append(chunk, got);
        }
        const int status = pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

    // A file that cannot be opened reads as an empty string.
    std::string Read(const std::string& relative) const {
        std::ifstream in(tree.Path(relative));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    FixtureTree tree;
};

// Searching resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(GetXvsi, FileModeWritesOneStationDocument) {
    const Outcome run = Start("report.xml");
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, "");
    const std::string document = Read("report.xml");
    // Both sides are cut to 100 characters, which ends inside the opening schemaversion tag, so
    // the version number itself is not compared.
    EXPECT_EQ(document.substr(0, 100),
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n\n"
                          "<station name=\"lab&lt;1&gt;&amp;co\">\n<header>\n"
                          "  <schemaversion>0.2.9</schemaversion>\n")
                  .substr(0, 100));
    EXPECT_NE(document.find("  <swcomponent name=\"coreutils\">\n"), std::string::npos);
    const std::string end = "<xvsoftware>\n</xvsoftware>\n</station>\n";
    EXPECT_EQ(document.substr(document.size() - end.size()), end);
}

TEST_F(GetXvsi, RecordedErrorsArePrintedAndTheRunCompletes) {
    std::filesystem::remove(tree.Path("Resources/SWFilter.txt"));
    const Outcome run = Start("report.xml");
    EXPECT_EQ(run.code, 0);
    // The recorded error is the whole output, and the exit code stays 0 because the report was
    // still written.
    EXPECT_EQ(run.out, "\nErrors\nDid not find the SWFilter.txt file.\n");
    EXPECT_NE(Read("report.xml").find("<othersw>\n</othersw>\n"), std::string::npos);
}

TEST_F(GetXvsi, UsageErrors) {
    // One case each for a leading dash, too many arguments and a folder that does not exist. The
    // -1 returned by main arrives as 255.
    for (const char* arguments : {"-h", "a b", "nofolder/x/report.xml"}) {
        const Outcome run = Start(arguments);
        EXPECT_EQ(run.code, 255) << arguments;
        EXPECT_NE(run.out.find("Usage: getxvsi [outputfile]\n"), std::string::npos) << arguments;
    }
    EXPECT_FALSE(std::filesystem::exists(tree.Path("-h")));
    EXPECT_EQ(Start("nofolder/x/report.xml").out,
              "ERROR - Cannot open file\nUsage: getxvsi [outputfile]\n");
}

TEST_F(GetXvsi, InteractiveRunsUntilX) {
    // The empty line and "again" each ask for another run and x ends the third, so the last line
    // stays unread.
    const Outcome run = Start("", "\nagain\nx\nnever read\n");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(Count(run.out, "Press any key for another run (X for exit) ...\n"), 3);
    EXPECT_EQ(Count(run.out, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n\n<header>\n"), 3);
    // The report's own line feed and the printed one stand right before the prompt, which leaves
    // no room for an error list between them.
    EXPECT_EQ(Count(run.out, "</xvsoftware>\n\nPress any key"), 3);
}

TEST_F(GetXvsi, InteractiveEndsAtTheEndOfInput) {
    const Outcome run = Start("", "");
    EXPECT_EQ(run.code, 0);
    // The report is printed before the first read, so empty input still gives exactly one run.
    EXPECT_EQ(Count(run.out, "<header>\n"), 1);
}

}  // namespace
