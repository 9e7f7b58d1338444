// The built program QuarnelAppLauncher, started as the desktop starts it, offscreen, with a
// plug-in that reports and closes its message boxes: what the user would read.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

// Starts the built launcher as a separate process with one link as its argument and checks its
// exit status, the text of its message boxes and its log. A fresh home folder is made for the
// test, the child's environment is pointed into it, and after the child has ended the box report
// and the log are read back from that same folder. The runs of one test share the folder, so
// earlier results have to be removed before each run.
extern char** environ;

namespace fs = boost::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a run that showed no box or wrote no log
// yields empty text, not an error.
std::string Read(fs::path const& file) {
    std::ifstream in(file.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    // Stays -1 when the child could not be started and also stands for a child ended by a signal;
    // an exit code is never negative.
    int status = -1;
    std::string boxes;
    std::string log;
};

class ProgramTest : public testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / fs::unique_path("la-program-%%%%%%%%");
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::owner_all);
    }
    void TearDown() override { fs::remove_all(home_); }

    // The program's environment: the test's own, with a home, folders and locale of its own.
    std::vector<std::string> Environment(std::string const& language) const {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string const variable = *entry;
            // rfind with position 0 tests for a prefix. Inherited entries are dropped, not
            // overridden, because a name listed twice would leave it to the reader which one
            // counts. "LANG" has no equals sign, so LANGUAGE goes too.
            if (variable.rfind("LC_", 0) != 0 && variable.rfind("LANG", 0) != 0 &&
                variable.rfind("XDG_", 0) != 0 && variable.rfind("HOME=", 0) != 0 &&
                variable.rfind("QT_", 0) != 0) {
                variables.push_back(variable);
            }
        }
        std::string const home = home_.string();
        // The two plain texts are wrapped in std::string because the elements of a braced list in
        // a range-for must all have one type.
        for (std::string const& variable :
             {"HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/run",
              "XDG_STATE_HOME=" + home + "/state", "XDG_CONFIG_HOME=" + home + "/config",
              "XDG_DATA_HOME=" + home + "/data", "XDG_CACHE_HOME=" + home + "/cache",
              "LANG=" + language, "LC_ALL=" + language, std::string("QT_QPA_PLATFORM=offscreen"),
              std::string("QT_PLUGIN_PATH=") + LA_TEST_PLUGINS,
              std::string("QT_QPA_GENERIC_PLUGINS=la_boxreporter"),
              "LA_BOX_REPORT=" + home + "/boxes"}) {
            variables.push_back(variable);
        }
        return variables;
    }

    Outcome Run(std::string const& link, std::string const& language) {
        std::vector<std::string> variables = Environment(language);
        std::vector<char*> env;
        // The pointers lead into the strings of variables, which must therefore stay unchanged
        // until the child is started.
        for (std::string& variable : variables) {
            env.push_back(variable.data());
        }
        env.push_back(nullptr);
        std::string program = LA_PROGRAM;
        std::string argument = link;
        std::vector<char*> argv = {program.data(), argument.data(), nullptr};
        pid_t child = 0;
        Outcome outcome;
        // posix_spawn returns the error number itself, 0 for success, and takes the program as a
        // path without searching PATH.
        if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), env.data()) !=
            0) {
            ADD_FAILURE() << "cannot start " << program;
            return outcome;
        }
        int status = 0;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // With WNOHANG waitpid gives 0 while the child still runs. After 60 seconds the child is
        // killed and waited for once more, so no zombie is left; the status then tells of a signal
        // and becomes -1 below.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ADD_FAILURE() << "the program did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.boxes = Read(home_ / "boxes");
        outcome.log = Read(home_ / "state" / "Quarnel" / "QuarnelAppLauncher.log");
        return outcome;
    }

    fs::path home_;
};

TEST_F(ProgramTest, BoxesShowTheCataloguesTexts) {
    std::ofstream((home_ / "Editor.desktop").string()) << "[Desktop Entry]\n";
    std::ofstream((home_ / "report.txt").string()) << "report";
    std::string const home = home_.string();
    struct Case {
        char const* language;
        std::string link;
        std::string text;
    };
    std::vector<Case> const cases = {
        {"C", "quarneledit://" + home + "/Editor.desktop",
         home +
             "/Editor.desktop is a program, a script or a desktop entry: it is not opened from a "
             "link."},
        // No German catalogue: the English one.
        {"de_DE.UTF-8", "quarneledit://" + home + "/Editor.desktop",
         home +
             "/Editor.desktop is a program, a script or a desktop entry: it is not opened from a "
             "link."},
        {"C", "quarneledit://" + home + "/Editor.desktop%00.txt?sessionid=s3cr3t",
         "The file of quarneledit://" + home + "/Editor.desktop%00.txt could not be opened."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.link + " under " + c.language);
        fs::remove_all(home_ / "state");
        // The plug-in appends to this file, so without the removal the second case would read the
        // first case's box as well.
        fs::remove(home_ / "boxes");
        Outcome const outcome = Run(c.link, c.language);
        EXPECT_EQ(outcome.status, 0);
        // The report is title, newline, text, newline; comparing the whole file also proves that
        // exactly one box was shown.
        EXPECT_EQ(outcome.boxes, "Corvane Application Launcher\n" + c.text + "\n");
        EXPECT_NE(outcome.log.find("QuarnelAppLauncher_en.qm (en)"), std::string::npos)
            << outcome.log;
        EXPECT_EQ(outcome.log.find("Failed to load"), std::string::npos) << outcome.log;
        EXPECT_EQ(outcome.log.find("Starting \""), std::string::npos) << outcome.log;
    }
}

}  // namespace
