/*
 * Lets DesktopServices start real programs and fetch a file from a scripted peer that plays the
 * agent on a local port. The subclass fills in only the two window functions, so Run and SyncFile
 * are the ones under test. Both tests change environment variables of the whole process.
 */
#include "launcher/DesktopServices.h"

#include "../../CVSyncLib/tests/csl_scripted_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/filesystem.hpp>

#include "qzm_tclient.h"

namespace fs = boost::filesystem;
using Launcher::Command;
using Launcher::DesktopServices;

namespace {

// The windows are the program's; these tests need none.
class WindowlessDesk : public DesktopServices {
  public:
    void ShowError(std::string const&, std::string const&) override {}
    std::optional<fs::path> ChooseApplication(fs::path const&,
                                              std::optional<fs::path> const&) override {
        return std::nullopt;
    }
};

class DesktopServicesTest : public testing::Test {
  protected:
    // A failed ASSERT in SetUp keeps the test body from running without the initialised library.
    void SetUp() override { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_cvsynclib__()); }
    WindowlessDesk desk_;
};

TEST_F(DesktopServicesTest, RunsWithoutShellOrPath) {
    // The second member is the complete argument vector, program name included; the child's exit
    // code comes back as the result.
    EXPECT_EQ(desk_.Run({"/bin/sh", {"/bin/sh", "-c", "exit 3"}}), 3);
    // One argument stays one argument: nothing is split or expanded.
    EXPECT_EQ(desk_.Run({"/bin/sh", {"/bin/sh", "-c", "test \"$0\" = 'a b;$(x)'", "a b;$(x)"}}), 0);
    EXPECT_EQ(desk_.Run({"true", {"true"}}), 0);
    EXPECT_THROW(desk_.Run({"/nonexistent/tool", {"tool"}}), std::runtime_error);

    // A program of that name on PATH is not taken.
    fs::path const folder = fs::temp_directory_path() / fs::unique_path("la-path-%%%%%%%%");
    fs::create_directories(folder);
    std::ofstream((folder / "la-planted").string()) << "#!/bin/sh\nexit 0\n";
    fs::permissions(folder / "la-planted", fs::owner_all);
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string const path = std::getenv("PATH");
    // The planted folder comes first, so a search along PATH would be certain to find it.
    setenv("PATH", (folder.string() + ":" + path).c_str(), 1);
    EXPECT_EQ(DesktopServices::SystemProgram("la-planted"), "");
    EXPECT_THROW(desk_.Run({"la-planted", {"la-planted"}}), std::runtime_error);
    setenv("PATH", path.c_str(), 1);
    fs::remove_all(folder);
}

// The link's path is written encoded; the agent gets it encoded once.
TEST_F(DesktopServicesTest, FileIsFetchedThroughTheAgent) {
    csl_test::ScriptedPeer agent;
    // The peer's port is known only now, so the variable has to be set before SyncFile connects.
    setenv("CV_SYNCER_PORT", std::to_string(agent.Port()).c_str(), 1);
    QZM_TClient::SetDefaultUserAgent("QuarnelAppLauncher 26.0 Build 145");
    agent.Then(csl_test::Step::Kind::Answer, csl_test::Answer(200, "/m/fs01/a b.pdf"));
    auto const link = Launcher::LaunchLink::Parse(
        "quarneledit://fs01/jobs/a%20b.pdf?tnl=true&download=true&publicCVHost=cv&sessionid=s1");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(desk_.SyncFile(*link), "/m/fs01/a b.pdf");
    ASSERT_EQ(agent.Requests().size(), 1u);
    // The whole request is compared: a%20b.pdf must not turn into a%2520b.pdf, and the session
    // travels in a header, not in the request line.
    EXPECT_EQ(agent.Requests()[0],
              "GET /syncer/download?cvUrl=file://fs01/jobs/a%20b.pdf&publicCVHost=cv&progress=1 "
              "HTTP/1.1\r\nHost: localhost\r\nUser-Agent: QuarnelAppLauncher 26.0 Build 145\r\n"
              "Corvane-Session: s1\r\n\r\n");
}

}  // namespace
