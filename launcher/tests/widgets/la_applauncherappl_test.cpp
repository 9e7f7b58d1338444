/*
 * Runs the launcher's application object inside the test process, with a desk that records what it
 * is asked to do. One test lets a second link arrive while the first launch is blocked in the
 * choice of an application, and expects the quit only after the last launch has ended; the other
 * follows the translation through a series of language names. In the first, the desk forwards the
 * second link itself and spins a nested event loop, so a launch begins before the earlier call has
 * returned.
 */
#include "launcher/AppLauncherAppl.h"
#include "launcher/SingleInstance.h"

#include "../../../CorvaneSyncer/transport/tests/cs_test_log.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using Launcher::AppLauncherAppl;
using Launcher::Command;
using Launcher::LaunchLink;
using Launcher::SingleInstance;

namespace {

// The first launch waits in the application dialog while a second link is forwarded to the
// running launcher; the dialog's event loop carries the second launch.
class ForwardingDesk : public Launcher::LaunchDesk {
  public:
    // Starts nothing and reports success; the recorded command is also what ends the nested loop
    // in ChooseApplication.
    int Run(Command const& command) override {
        commands.push_back(command);
        return 0;
    }
    void ShowError(std::string const& key, std::string const&) override { errors.push_back(key); }
    // Needs a listener on the same folder before it is called, or the forwarding fails.
    std::optional<fs::path> ChooseApplication(fs::path const&,
                                              std::optional<fs::path> const&) override {
        EXPECT_TRUE(
            SingleInstance(folder).Forward({"quarneledit://fs/second.pdf?sessionid=s3cr3t"}));
        QEventLoop dialog;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // One recorded command means that the second launch has got through while this call is
            // still on the stack.
            if (commands.size() == 1) {
                dialog.quit();
            }
        });
        poll.start(10);
        // Ends the loop after 5 seconds if no command arrives, so the test fails on its counts and
        // does not hang. With the loop as receiver, the shot is dropped once the loop is gone.
        QTimer::singleShot(5000, &dialog, &QEventLoop::quit);
        dialog.exec();
        // No application chosen, as after a cancel: the first launch adds no command, so the
        // single one recorded belongs to the second.
        return std::nullopt;
    }
    std::vector<std::string> RememberedApplications() override { return {}; }
    std::string SyncFile(LaunchLink const&) override { return file.string(); }
    std::string SyncResource(LaunchLink const&, CVSyncer::ResourceType) override {
        return file.string();
    }
    fs::path Mount(std::string const&) override { return file; }

    std::string folder;
    fs::path file;
    std::vector<Command> commands;
    std::vector<std::string> errors;
};

TEST(AppLauncherAppl, SecondLinkDuringADialogCountsTwoAndTheLastEndQuits) {
    // Qt reads the platform when the application object is made, so this has to come first.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fs::path const folder = fs::temp_directory_path() / fs::unique_path("la-app-%%%%%%%%");
    fs::create_directories(folder);
    fs::permissions(folder, fs::owner_all);
    ForwardingDesk desk;
    desk.folder = (folder / "run").string();
    desk.file = folder / "doc.pdf";
    std::ofstream(desk.file.string()) << "%PDF";

    cs_test::LogCapture log;
    int argc = 1;
    // Qt needs argc and argv for as long as the application lives; declared before it, they are
    // destroyed after it.
    char name[] = "la_applauncherappl_test";
    char* argv[] = {name, nullptr};
    AppLauncherAppl app(argc, argv, desk, folder);
    EXPECT_EQ(app.applicationName(), "Corvane Application Launcher");
    SingleInstance instance(desk.folder);
    // Listening has to start before the launch below, because the desk forwards its link from
    // inside that launch.
    ASSERT_TRUE(instance.Listen([&app](std::string const& link) { app.Launch(link); }));
    struct stat status {};
    ASSERT_EQ(::stat(desk.folder.c_str(), &status), 0);
    // The mask strips the file type bits and leaves the permissions: the folder is open to its
    // owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    std::vector<int> counters;
    QObject::connect(&app, &AppLauncherAppl::LaunchStarted,
                     [&counters](int counter) { counters.push_back(counter); });
    // The application's path is encoded twice: %252F decodes to %2F and then to a slash. The desk
    // remembers no applications, so this one is not among them.
    app.Launch("quarneledit://fs/first.pdf?appl=%252Fnot%252Fremembered&sessionid=s3cr3t");

    // The 2 shows that the first launch was still counted when the second began; afterwards the
    // counter is back at 0.
    EXPECT_EQ(counters, (std::vector<int>{1, 2}));
    EXPECT_EQ(app.InstanceCounter(), 0);
    ASSERT_EQ(desk.commands.size(), 1u);
    EXPECT_EQ(desk.commands[0].arguments.back(), desk.file.string());
    std::vector<std::string> launchLines;
    for (auto const& line : log.Lines()) {
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        if (line.find("Launching app instance") != std::string::npos ||
            line.find("Quitting") != std::string::npos) {
            launchLines.push_back(line);
        }
    }
    // The session id appears in no line, and there is a single quit line although two launches
    // ended.
    EXPECT_EQ(launchLines,
              (std::vector<std::string>{
                  "Launching app instance counter 1 for url quarneledit://fs/first.pdf",
                  "Launching app instance counter 2 for url quarneledit://fs/second.pdf",
                  "Quitting the application"}));

    app.Launch("not a link");
    EXPECT_EQ(log.Lines().back(), "Quitting the application");
    fs::remove_all(folder);
}

}  // namespace

namespace {

TEST(AppLauncherAppl, LanguageOfALinkSwitchesTheTranslation) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    cs_test::LogCapture log;
    ForwardingDesk desk;
    int argc = 1;
    char name[] = "la_applauncherappl_test";
    char* argv[] = {name, nullptr};
    AppLauncherAppl app(argc, argv, desk, LA_TEST_TRANSLATIONS);
    // translate returns the source text when no catalogue has an entry, so "probe" itself means
    // that nothing is loaded.
    auto const probe = [] { return QCoreApplication::translate("QWidget", "probe"); };
    EXPECT_EQ(app.CurrentLanguage(), "");
    EXPECT_EQ(probe(), "probe");

    app.LoadLocale("de-DE");
    EXPECT_EQ(app.CurrentLanguage(), "de_DE");
    EXPECT_EQ(probe(), "Deutsch (Deutschland)");
    app.LoadLocale("DE_DE");  // the same ignoring case: nothing loaded
    app.LoadLocale("fr-FR");  // no file: the language stays
    EXPECT_EQ(app.CurrentLanguage(), "de_DE");
    app.LoadLocale("de-AT");  // cut back to the "de" file
    // The language keeps the name that was asked for, de_AT, although its texts come from the "de"
    // file.
    EXPECT_EQ(app.CurrentLanguage(), "de_AT");
    EXPECT_EQ(probe(), "Deutsch");
    app.LoadLocale("../zh_CN");  // no language name: never part of a file name
    EXPECT_EQ(app.CurrentLanguage(), "de_AT");
    std::size_t loaded = 0;
    for (auto const& line : log.Lines()) {
        loaded += line.find("[AppLauncherAppl] Loaded ") != std::string::npos ? 1 : 0;
    }
    // Of the five calls only de-DE and de-AT load a file.
    EXPECT_EQ(loaded, 2u);
}

}  // namespace
