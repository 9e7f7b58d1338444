/*
 * Drives LaunchFlow from the link's text to its result, with a desk that records requests and
 * gives prepared answers. A test sets those answers, calls Launch and compares the recorded
 * commands, error boxes, fetches, mounts and dialogs. The files are real because the flow inspects
 * them before it opens anything. Launch also searches the log for the session id after each run.
 */
#include "launcher/LaunchFlow.h"

#include "../../CorvaneSyncer/transport/tests/cs_test_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/filesystem.hpp>

#include "ExtraBoostFilesystem/Mounting.h"
#include "ExtraBoostFilesystem/URIs.h"
#include "qz_exceptions.h"

namespace fs = boost::filesystem;
using Launcher::Command;
using Launcher::LaunchFlow;
using Launcher::LaunchLink;

namespace {

constexpr char const* kThisFile = "launcher/tests/la_launchflow_test";

// Records what the launch asks of the desktop; answers from its settings.
class RecordingDesk : public Launcher::LaunchDesk {
  public:
    int Run(Command const& command) override {
        commands.push_back(command);
        // Differs from the flow's own results in these tests (-1, 4 and 5), so a 7 proves that the
        // command's exit code was passed on.
        return 7;
    }
    void ShowError(std::string const& key, std::string const& argument) override {
        // Key and argument are joined by a blank, so one comparison covers both which box was
        // shown and what it named.
        errors.push_back(key + " " + argument);
    }
    std::optional<fs::path> ChooseApplication(fs::path const&,
                                              std::optional<fs::path> const& offer) override {
        // Counted even when the answer is empty, which lets a test tell a cancelled dialog from
        // one that never opened.
        ++dialogs;
        offered = offer;
        return chosen;
    }
    std::vector<std::string> RememberedApplications() override { return remembered; }
    std::string SyncFile(LaunchLink const& link) override {
        synced.push_back(link.GetLocalURI());
        // An empty `failure` means that the fetch succeeds.
        if (!failure.empty()) {
            QZ_THROW_MSG(QZ_EException, failure.c_str());
        }
        return file.string();
    }
    // Pays no heed to `failure`. The flow must have read the type to make this call, so a link
    // with an unknown type never gets here.
    std::string SyncResource(LaunchLink const& link, CVSyncer::ResourceType type) override {
        synced.push_back(std::string(CVSyncer::TextForm(type)) + " " + link.GetResourcePath());
        return file.string();
    }
    fs::path Mount(std::string const& localUri) override {
        // Recorded before the possible throw, so a failed attempt is listed too.
        mounted.push_back(localUri);
        if (mountFails) {
            throw ExtraBoostFilesystem::URIException(ExtraBoostFilesystem::Uri(localUri));
        }
        // A link without host mounts nothing: the real decoding of its path.
        return decodeMount ? ExtraBoostFilesystem::MountURI(ExtraBoostFilesystem::Uri(localUri))
                           : file;
    }

    // The path that both fetches return, and Mount as well unless `decodeMount` is set.
    fs::path file;
    std::vector<std::string> remembered;
    std::optional<fs::path> chosen;
    std::string failure;
    bool mountFails = false;
    // Set for links without a host: their path is then decoded by the real MountURI, which is how
    // an encoded NUL in the link becomes a real one.
    bool decodeMount = false;

    std::vector<Command> commands;
    std::vector<std::string> errors;
    std::vector<std::string> synced;
    std::vector<std::string> mounted;
    int dialogs = 0;
    // Empty both before the first dialog and after a dialog without an offer; `dialogs` tells the
    // two apart.
    std::optional<fs::path> offered;
};

class LaunchFlowTest : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / fs::unique_path("la-flow-%%%%%%%%");
        fs::create_directories(folder_);
        Make("doc.pdf", "%PDF", fs::owner_read | fs::owner_write);
        // The literal is split because a hex escape takes in every hex digit that follows: written
        // in one piece, the E would become part of \x7f.
        Make("App",
             "\x7f"
             "ELF",
             fs::owner_all);
        Make("Editor.desktop", "[Desktop Entry]\n", fs::owner_read | fs::owner_write);
        desk_.file = folder_ / "doc.pdf";
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path Make(std::string const& name, std::string const& content, fs::perms perms) {
        fs::path const path = folder_ / name;
        std::ofstream(path.string(), std::ios::binary) << content;
        // Replaces the rights that came from the umask, so whether a file is executable does not
        // depend on who runs the tests.
        fs::permissions(path, perms);
        return path;
    }
    int Launch(std::string const& text) {
        auto link = LaunchLink::Parse(text);
        EXPECT_TRUE(link.has_value()) << text;
        int const result = LaunchFlow(*link, desk_).Start();
        // The log holds the lines of all launches in the test so far. Links that carry a session
        // id use s3cr3t, so a leak on any road shows up here.
        for (auto const& line : log_.Lines()) {
            EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        }
        return result;
    }
    std::string Path(char const* name) const { return (folder_ / name).string(); }
    // The command expected when the system picks the application. The program's name stands twice,
    // once as the program and once as argument zero.
    Command Open(fs::path const& file) const { return {"gio", {"gio", "open", file.string()}}; }

    cs_test::LogCapture log_;
    fs::path folder_;
    RecordingDesk desk_;
};

TEST_F(LaunchFlowTest, LinkWithoutKeysMountsAndOpensWithTheSystemsChoice) {
    EXPECT_EQ(Launch("quarneledit://fs01/jobs/doc.pdf"), 7);
    EXPECT_EQ(desk_.mounted, (std::vector<std::string>{"file://fs01/jobs/doc.pdf"}));
    EXPECT_EQ(desk_.commands, (std::vector<Command>{Open(desk_.file)}));
    auto const lines = log_.Lines();
    // Guards the index below: with fewer than two lines, size() - 2 would wrap around to a huge
    // number.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Starting \"gio\" open " + desk_.file.string());
    EXPECT_EQ(lines.back(), " Exit code:7");
}

TEST_F(LaunchFlowTest, BothFlagsFetchThroughTheAgent) {
    EXPECT_EQ(Launch("quarneledit://fs01/doc.pdf?tnl=true&download=true&sessionid=s3cr3t"), 7);
    EXPECT_EQ(Launch("cvresource://cv/fonts/Corporate/Logo.otf?tnl=true&download=true"), 7);
    // The file is asked for by its local URI without the query, the resource by its type and the
    // path after the type segment.
    EXPECT_EQ(desk_.synced,
              (std::vector<std::string>{"file://fs01/doc.pdf", "FONTS Corporate/Logo.otf"}));
    EXPECT_TRUE(desk_.mounted.empty());
    // The last "tnl" wins: mounted.
    EXPECT_EQ(Launch("quarneledit://fs01/doc.pdf?tnl=true&download=true&tnl=false"), 7);
    EXPECT_EQ(desk_.mounted.size(), 1u);
}

// `agentFailure` is the text SyncFile throws, empty for none. `box` is the key of the error box,
// and `cause` a piece that some log line must contain.
struct FailureCase {
    char const* name;
    char const* link;
    char const* agentFailure;
    int result;
    char const* box;
    char const* cause;
};

class LaunchFlowFailureTest : public LaunchFlowTest,
                              public testing::WithParamInterface<FailureCase> {};

TEST_P(LaunchFlowFailureTest, EndsInOneBoxWithTheLinkUpToItsQuery) {
    FailureCase const& c = GetParam();
    desk_.failure = c.agentFailure;
    EXPECT_EQ(Launch(c.link), c.result);
    // The box must name the link as it was written, upper-case scheme included, but without the
    // query that can hold the session id.
    std::string const shown = Launcher::WithoutQuery(c.link);
    EXPECT_EQ(desk_.errors, (std::vector<std::string>{std::string(c.box) + " " + shown}));
    EXPECT_TRUE(desk_.commands.empty());
    bool found = false;
    for (auto const& line : log_.Lines()) {
        found = found || line.find(c.cause) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.cause;
}

// Result 5 stands for a scheme or resource type the flow does not accept, 4 for a fetch that
// threw. The scheme is compared with its case, so QUARNELEDIT is refused. UPGRADE_TO_LATEST_SYNCER
// in the agent's message changes the key of the box, while the result stays 4.
INSTANTIATE_TEST_SUITE_P(
    Roads, LaunchFlowFailureTest,
    testing::Values(
        FailureCase{"UpperCaseScheme", "QUARNELEDIT://fs/a?tnl=true&download=true&sessionid=s3cr3t",
                    "", 5, "applications.error.failedtoopenfile",
                    "[QuarnelAppLauncher] Caused by:Unsupported scheme:QUARNELEDIT"},
        FailureCase{"UnknownType", "cvresource://cv/type/x?tnl=true&download=true", "", 5,
                    "applications.error.failedtoopenfile",
                    "Caused by:Invalid resource type : TYPE"},
        FailureCase{"AgentError", "quarneledit://fs/a?tnl=true&download=true&sessionid=s3cr3t",
                    "Unexpected status code: 500\nboom", 4, "applications.error.failedtoopenfile",
                    "[QuarnelAppLauncher] Failed to launch application for quarneledit://fs/a"},
        FailureCase{"Upgrade", "quarneledit://fs/a?tnl=true&download=true",
                    "Unexpected status code: 403\nUPGRADE_TO_LATEST_SYNCER", 4,
                    "applications.error.UpgradeToLatestSyncer", "UPGRADE_TO_LATEST_SYNCER"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(LaunchFlowTest, FailedMountShowsTheLocalUri) {
    // A failed mount ends with -1 instead of 4, and its box names the file URI that was tried, not
    // the link.
    desk_.mountFails = true;
    EXPECT_EQ(Launch("quarneledit://fs01/a.pdf?sessionid=s3cr3t"), -1);
    EXPECT_EQ(desk_.errors,
              (std::vector<std::string>{"applications.error.failedtomountfile file://fs01/a.pdf"}));
}

// The link names an application; only the user's own list makes it run without asking.
TEST_F(LaunchFlowTest, NamedApplicationRunsOnlyWhenRemembered) {
    std::string const app = Path("App");
    // Not remembered: the application is merely offered in the dialog, and as the desk chooses
    // nothing, nothing starts.
    EXPECT_EQ(Launch("quarneledit://fs/doc.pdf?appl=" + app), -1);
    EXPECT_EQ(desk_.dialogs, 1);
    EXPECT_EQ(desk_.offered, fs::path(app));
    EXPECT_TRUE(desk_.commands.empty());

    desk_.remembered = {app};
    EXPECT_EQ(Launch("quarneledit://fs/doc.pdf?appl=" + app), 7);
    EXPECT_EQ(desk_.commands, (std::vector<Command>{{app, {app, desk_.file.string()}}}));
    EXPECT_EQ(desk_.dialogs, 1);

    // Remembered but absent from the disk: this ends in an error box, without falling back to the
    // dialog, so the count stays at 1.
    desk_.remembered.push_back(Path("Gone"));
    EXPECT_EQ(Launch("quarneledit://fs/doc.pdf?appl=" + Path("Gone")), -1);
    EXPECT_EQ(desk_.errors.back(), "applications.error.applicationnotfound " + Path("Gone"));
    EXPECT_EQ(desk_.dialogs, 1);
    EXPECT_EQ(desk_.commands.size(), 1u);
}

TEST_F(LaunchFlowTest, ChosenApplicationRunsAndTheLaunchEndsWithMinusOne) {
    // A desktop entry is not executed itself but handed to "gio launch" together with the file.
    // The launch gives -1 although Run answered 7.
    desk_.chosen = folder_ / "Editor.desktop";
    EXPECT_EQ(Launch("quarneledit://fs/doc.pdf?selectApplication=true"), -1);
    EXPECT_EQ(desk_.offered, std::nullopt);
    EXPECT_EQ(desk_.commands,
              (std::vector<Command>{
                  {"gio", {"gio", "launch", Path("Editor.desktop"), desk_.file.string()}}}));
    // A cancelled dialog gives -1 too, so only the unchanged number of commands shows that nothing
    // was started.
    desk_.chosen.reset();
    EXPECT_EQ(Launch("quarneledit://fs/doc.pdf?selectApplication=true"), -1);
    EXPECT_EQ(desk_.commands.size(), 1u);
}

TEST_F(LaunchFlowTest, FileThatCouldRunIsNotHandedToTheOpener) {
    // Execute permission is not what decides: notes.txt and Editor.desktop lack it, yet the first
    // is caught by its "#!" start and the second as a desktop entry.
    for (fs::path const& file : {Make("tool",
                                      "\x7f"
                                      "ELF",
                                      fs::owner_all),
                                 Make("notes.txt", "#!/bin/sh\n", fs::owner_read | fs::owner_write),
                                 folder_ / "Editor.desktop"}) {
        desk_.file = file;
        EXPECT_EQ(Launch("quarneledit://fs/x"), -1);
        EXPECT_EQ(desk_.errors.back(), "applications.error.filemightrun " + file.string());
    }
    EXPECT_TRUE(desk_.commands.empty());
    // An empty text is the answer for a file that does not run by itself.
    EXPECT_EQ(LaunchFlow::RunsByItself(folder_ / "doc.pdf"), "");
}

// An encoded NUL hides what is opened: the checks read the whole decoded path, the system only
// the part before the NUL. Such a path is refused before anything looks at it or starts.
TEST_F(LaunchFlowTest, PathHoldingANulIsRefusedOnEveryRoad) {
    // Opening evil.desktop%00.txt would reach this file if the path were cut at the NUL.
    // report.txt is harmless, so the cases using it can be refused only for the NUL.
    Make("evil.desktop", "[Desktop Entry]\nExec=/bin/false\n", fs::owner_read | fs::owner_write);
    Make("report.txt", "report", fs::owner_read | fs::owner_write);
    std::string const dir = folder_.string();
    std::string const app = Path("App");
    // Built by count, since a "\0" literal turned into a string would end at once and be empty.
    std::string const nul(1, '\0');
    // Where the path comes from: kMount takes it from Mount, kAgent returns one with a NUL inside,
    // kAgentEmpty returns an empty one.
    enum class Fetch { kMount, kAgent, kAgentEmpty };
    // `dialogs` is the expected count. It is 1 only for the chosen application, whose NUL cannot
    // be known until the dialog has answered.
    struct Case {
        char const* name;
        std::string link;
        Fetch fetch;
        std::vector<std::string> remembered;
        std::optional<fs::path> chosen;
        int dialogs;
    };
    // `dir` starts with "/", so the links built from it have three slashes and no host. A NUL in
    // the path is written %00, as the path is decoded once; in `appl` it is %2500, which becomes
    // %00 with the query and NUL with the value's second decoding. Applications are remembered or
    // chosen where needed, so that nothing but the NUL stands in the way.
    std::vector<Case> const cases = {
        {"opener", "quarneledit://" + dir + "/evil.desktop%00.txt", Fetch::kMount, {}, {}, 0},
        {"remembered application",
         "quarneledit://" + dir + "/report.txt%00.evil?appl=" + app,
         Fetch::kMount,
         {app},
         {},
         0},
        {"offered application",
         "quarneledit://" + dir + "/report.txt%00.evil?appl=" + app,
         Fetch::kMount,
         {},
         fs::path(app),
         0},
        {"dialog",
         "quarneledit://" + dir + "/report.txt%00.evil?selectApplication=true",
         Fetch::kMount,
         {},
         fs::path(app),
         0},
        {"agent's file",
         "quarneledit://fs/report.txt?tnl=true&download=true",
         Fetch::kAgent,
         {},
         {},
         0},
        {"agent's resource",
         "cvresource://cv/fonts/Logo.otf?tnl=true&download=true",
         Fetch::kAgent,
         {},
         {},
         0},
        {"agent's empty path",
         "quarneledit://fs/report.txt?tnl=true&download=true",
         Fetch::kAgentEmpty,
         {},
         {},
         0},
        {"named application",
         "quarneledit://fs/doc.pdf?appl=" + app + "%2500.evil",
         Fetch::kMount,
         {app},
         fs::path(app),
         0},
        {"chosen application",
         "quarneledit://fs/doc.pdf?selectApplication=true",
         Fetch::kMount,
         {},
         fs::path(app + nul + ".evil"),
         1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new desk for each case, so that earlier errors and dialogs do not count again.
        desk_ = RecordingDesk();
        desk_.file = c.fetch == Fetch::kAgent ? fs::path(dir + "/evil.desktop" + nul + ".txt")
                     : c.fetch == Fetch::kAgentEmpty ? fs::path()
                                                     : folder_ / "doc.pdf";
        // True for links that start with exactly this text, that is, those without a host. The
        // others get `file` as it is.
        desk_.decodeMount = c.link.rfind("quarneledit:///", 0) == 0;
        desk_.remembered = c.remembered;
        desk_.chosen = c.chosen;
        // Unlike the desk, the log goes on from case to case, so only lines added after this point
        // are searched below.
        std::size_t const logged = log_.Lines().size();
        EXPECT_EQ(Launch(c.link), -1);
        EXPECT_TRUE(desk_.commands.empty());
        EXPECT_EQ(desk_.dialogs, c.dialogs);
        // The box shows the link still encoded, so %00 appears as visible text instead of cutting
        // the message short.
        EXPECT_EQ(desk_.errors, (std::vector<std::string>{"applications.error.failedtoopenfile " +
                                                          Launcher::WithoutQuery(c.link)}));
        auto const lines = log_.Lines();
        for (std::size_t i = logged; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].find("Starting"), std::string::npos) << lines[i];
        }
    }
}

}  // namespace
