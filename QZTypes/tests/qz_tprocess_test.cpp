// Child processes: shells and their flags, programs with text arguments and the caller's
// environment, results of exits and signals, Kill and Join around the reaper, other code's
// children left alone, the calling process across a fork, and process names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_sync_test_support.h"
#include "qz_tarray.h"
#include "qz_tlist.h"
#include "qz_tprocess.h"
#include "qz_tstring.h"

namespace {

namespace fs = std::filesystem;
using qztest::Done;
using qztest::Eventually;
using qztest::Stopwatch;
using namespace std::chrono_literals;

constexpr char const* kRecordTo = "QZ_TEST_RECORD_TO";
constexpr char const* kMark = "QZ_TEST_MARK";

std::string ReadAll(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Started as a child with kRecordTo set, this program only writes down its arguments and the
// value of kMark it inherited, and ends.
int const kRecorder = [] {
    // This runs while the program's globals are initialised, before main, so a child started as a
    // recorder never gets as far as running tests.
    char const* const out = std::getenv(kRecordTo);
    if (out == nullptr) {
        return 0;
    }
    char const* const mark = std::getenv(kMark);
    // The stream is a temporary, destroyed at the end of this statement, which writes its buffer
    // to the file. That must happen before _Exit, which flushes nothing and runs no destructors.
    std::ofstream(out, std::ios::binary)
        << ReadAll("/proc/self/cmdline") << "|" << (mark != nullptr ? mark : "(none)");
    std::_Exit(0);
}();

// Resolves to the running test binary, so the tests can start it again as the recorder.
fs::path SelfPath() {
    return fs::read_symlink("/proc/self/exe");
}

// Arguments as the recorder saw them (zero-separated), then its mark.
std::string Recorded(std::vector<std::string> const& arguments, std::string const& mark) {
    // The kernel ends each argument in cmdline with a zero byte, the last one too. The arguments
    // sh and -c with no mark give "sh", zero, "-c", zero, "|(none)".
    std::string text;
    for (std::string const& argument : arguments) {
        text += argument;
        text += '\0';
    }
    return text + "|" + mark;
}

// Gives each test its own directory and a known SHELL. The environment belongs to the whole
// process and is inherited by each child, so everything changed here is put back in TearDown.
class Process : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qz_tprocess_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        // The optional stays empty when SHELL was not set, which lets TearDown tell an unset
        // variable from an empty one.
        if (char const* shell = std::getenv("SHELL")) {
            mShell = shell;
        }
        setenv("SHELL", "/bin/sh", 1);
    }
    void TearDown() override {
        // If this stayed set, any later start of this binary would record and exit instead of
        // running.
        unsetenv(kRecordTo);
        unsetenv(kMark);
        if (mShell) {
            setenv("SHELL", mShell->c_str(), 1);
        } else {
            unsetenv("SHELL");
        }
        fs::remove_all(mDir);
    }

    // Has to be called before the child is started, because a child gets a copy of the environment
    // as it is at that moment.
    void Record() { setenv(kRecordTo, (mDir / "record").c_str(), 1); }
    std::string Recording() const { return ReadAll(mDir / "record"); }

    // Join has no time limit of its own, so it runs on another thread and its end is awaited here.
    // A failed ASSERT leaves only this helper; the calling test goes on.
    static void JoinWithin(QZ_TProcess& process, std::chrono::milliseconds within = 10s) {
        auto joined = std::async(std::launch::async, [&] { process.Join(); });
        ASSERT_TRUE(Done(joined, within));
    }

    fs::path mDir;
    std::optional<std::string> mShell;
};

// --- shells ---------------------------------------------------------------------------------

struct ShellCase {
    char const* name;
    // The arguments expected between the shell's name and the command text.
    std::vector<std::string> flags;
};

void PrintTo(ShellCase const& c, std::ostream* out) {
    *out << c.name;
}

class ShellFlags : public Process, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(ShellFlags, TheShellGetsItsNameTheFlagsAndTheCommand) {
    // A "shell" of that name that records how it was called.
    fs::path const shell = mDir / GetParam().name;
    // The link carries the shell's name but leads to this test binary, so starting the "shell"
    // runs the recorder. The command is recorded and not executed, which is why the result is 0
    // despite its exit 2.
    fs::create_symlink(SelfPath(), shell);
    setenv("SHELL", shell.c_str(), 1);
    Record();
    QZ_TProcess process("echo 'a b'; exit 2");
    JoinWithin(process);
    EXPECT_EQ(process.Result(), 0);
    // The first argument is the bare file name, not the path from SHELL.
    std::vector<std::string> expected{GetParam().name};
    expected.insert(expected.end(), GetParam().flags.begin(), GetParam().flags.end());
    expected.push_back("echo 'a b'; exit 2");
    EXPECT_EQ(Recording(), Recorded(expected, "(none)"));
}

// The C shells get -f as well. xtcsh ends in a C shell's name and gets only -c, so the whole file
// name must match.
INSTANTIATE_TEST_SUITE_P(Process, ShellFlags,
                         ::testing::Values(ShellCase{"sh", {"-c"}}, ShellCase{"bash", {"-c"}},
                                           ShellCase{"tcsh", {"-f", "-c"}},
                                           ShellCase{"csh", {"-f", "-c"}},
                                           ShellCase{"xtcsh", {"-c"}}),
                         [](auto const& info) { return std::string(info.param.name); });

struct CommandCase {
    char const* name;
    char const* shell;  // null: SHELL unset
    char const* command;
    int result;
};

void PrintTo(CommandCase const& c, std::ostream* out) {
    *out << c.name;
}

class ShellResult : public Process, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ShellResult, IsTheExitStatusOrMinusTheSignal) {
    CommandCase const& c = GetParam();
    if (c.shell != nullptr) {
        setenv("SHELL", c.shell, 1);
    } else {
        unsetenv("SHELL");
    }
    QZ_TProcess process(c.command);
    // The reaper ends it without a Join.
    ASSERT_TRUE(Eventually([&] { return !process.IsRunning(); }));
    EXPECT_EQ(process.Result(), c.result);
    Stopwatch watch;
    JoinWithin(process);
    EXPECT_LT(watch.Ms(), 1000);
    EXPECT_EQ(process.Result(), c.result);
}

// A shell that cannot be started gives 10, although the command itself asks for 0. In the signal
// case $$ is the shell's own id, so the shell ends by SIGTERM and the result is that number
// negated.
INSTANTIATE_TEST_SUITE_P(
    Process, ShellResult,
    ::testing::Values(CommandCase{"BourneShell", "/bin/sh", "exit 3", 3},
                      CommandCase{"NoShellSet", nullptr, "exit 4", 4},
                      CommandCase{"MissingShell", "/nonexistent/shell", "exit 0", 10},
                      CommandCase{"Signalled", "/bin/sh", "kill -TERM $$", -SIGTERM},
                      CommandCase{"NoCommand", "/bin/sh", nullptr, 0}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(Process, JoinWaitsForTheChildsEnd) {
    QZ_TProcess process("sleep 0.2; exit 6");
    EXPECT_TRUE(process.IsRunning());
    Stopwatch watch;
    JoinWithin(process);
    // A little under the 200 ms of sleep, since the clock starts after the child does.
    EXPECT_GE(watch.Ms(), 150);
    EXPECT_FALSE(process.IsRunning());
    EXPECT_EQ(process.Result(), 6);
}

// --- programs -------------------------------------------------------------------------------

template <class Container>
void AddTexts(Container& container, std::vector<char const*> const& texts);

template <>
void AddTexts(QZ_TList& list, std::vector<char const*> const& texts) {
    for (char const* text : texts) {
        list.Add(QZ_TAny(text));
    }
}

template <>
void AddTexts(QZ_TArray& array, std::vector<char const*> const& texts) {
    // The elements are assigned by index below, so the array gets its full size first.
    array.SetSize(static_cast<unsigned int>(texts.size()));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        array[static_cast<int>(i)] = texts[i];
    }
}

template <class Container>
class Program : public Process {};

using Containers = ::testing::Types<QZ_TList, QZ_TArray>;
TYPED_TEST_SUITE(Program, Containers);

TYPED_TEST(Program, GetsItsNameTheTextsAndTheCallersEnvironment) {
    // The base class depends on the template parameter, so its members are found only through
    // this.
    this->Record();
    setenv(kMark, "inherited", 1);
    TypeParam arguments;
    // The empty text must arrive as an argument of its own, seen as two zero bytes in a row, and
    // the other characters must arrive as the same UTF-8 bytes.
    AddTexts(arguments, {"Grüße €😀 x", "", "plain"});
    QZ_TProcess process(QZ_TString(SelfPath().c_str()), arguments);
    this->JoinWithin(process);
    EXPECT_EQ(process.Result(), 0);
    EXPECT_EQ(this->Recording(),
              Recorded({SelfPath().filename().string(), "Grüße €😀 x", "", "plain"}, "inherited"));
}

TYPED_TEST(Program, ThatCannotStartThrowsWithItsPath) {
    TypeParam arguments;
    AddTexts(arguments, {"one"});
    try {
        QZ_TProcess process(QZ_TString("/nonexistent/program"), arguments);
        ADD_FAILURE() << "started";
    } catch (QZ_ECouldNotCreateProcess const& e) {
        EXPECT_EQ(e.QZ_Message(), "/nonexistent/program");
        // The exception carries the argument container as its data, checked by class name for both
        // container types.
        EXPECT_TRUE(e.QZ_Data().HasSuperclass(TypeParam::QZ_StaticClassName()));
    }
}

TEST_F(Process, AnArgumentThatIsNoTextStartsNothing) {
    Record();
    QZ_TList arguments;
    arguments.Add(QZ_TAny("text"));
    arguments.Add(QZ_TAny(5));
    // The first argument is a valid text and the second an int. The throw must come before
    // anything is started, not after part of the list has been used.
    EXPECT_THROW(QZ_TProcess(QZ_TString(SelfPath().c_str()), arguments), QZ_EIllegalCast);
    // Gives a child that was started by mistake time to write its record before the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(mDir / "record"));
}

// --- Kill, Join and the reaper ----------------------------------------------------------------

bool IsZombieOrGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // last one marks its end. In "12 (sleep) Z 1" the state letter follows it. An absent file
    // reads as empty text, which counts as gone.
    std::size_t const close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 4, ") Z ") == 0;
}

// A zombie keeps its directory in /proc until its status is collected, so this turns true only
// after the reaping.
bool IsGone(pid_t pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

pid_t PidOf(QZ_TProcess const& process) {
    return static_cast<pid_t>(static_cast<unsigned int>(process.ProcessID()));
}

TEST_F(Process, KillEndsTheChildAtOnceAndTheReaperRecordsTheSignal) {
    // exec lets sleep take over the shell's process, so the id belongs to the program that is to
    // be killed.
    QZ_TProcess process("exec sleep 30");
    pid_t const pid = PidOf(process);
    EXPECT_TRUE(process.IsRunning());
    process.Kill();
    EXPECT_FALSE(process.IsRunning());
    // IsRunning turns false right after Kill, but the signal is recorded only when the reaper has
    // collected the child, so the result is polled for.
    ASSERT_TRUE(Eventually([&] { return process.Result() == -SIGKILL; }));
    EXPECT_TRUE(Eventually([&] { return IsGone(pid); }));
    // Reaped: the id may be another process's now, so nothing is sent (and nothing fails).
    EXPECT_NO_THROW(process.Kill());
    JoinWithin(process);
    EXPECT_EQ(process.Result(), -SIGKILL);
}

TEST_F(Process, ADestroyedObjectLeavesItsChildRunningAndItsEndIsStillReaped) {
    auto process = std::make_unique<QZ_TProcess>("exec sleep 0.3");
    pid_t const pid = PidOf(*process);
    process.reset();
    // Signal 0 sends nothing and only tests that the process exists. A zombie passes too, hence
    // the next check.
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_FALSE(IsZombieOrGone(pid));
    EXPECT_TRUE(Eventually([&] { return IsGone(pid); }));
}

TEST_F(Process, AFoundObjectOfAChildSharesItsResultAndLeavesItsEntry) {
    QZ_TProcess child("sleep 0.1; exit 8");
    std::unique_ptr<QZ_TProcess> found(QZ_TProcess::Find(child.ProcessID()));
    EXPECT_EQ(static_cast<unsigned int>(found->ProcessID()),
              static_cast<unsigned int>(child.ProcessID()));
    JoinWithin(*found);
    EXPECT_EQ(found->Result(), 8);
    // Deleting the found object must not remove what is kept about the child, since the original
    // object still joins it and reads 8.
    found.reset();
    JoinWithin(child);
    EXPECT_EQ(child.Result(), 8);
}

TEST_F(Process, OtherCodeKeepsTheStatusesOfItsOwnChildren) {
    std::vector<std::unique_ptr<QZ_TProcess>> ours;
    for (int round = 0; round < 3; ++round) {
        // Our children end while std::system waits for its own.
        ours.push_back(std::make_unique<QZ_TProcess>("sleep 0.02"));
        ours.push_back(std::make_unique<QZ_TProcess>("exit 1"));
        // std::system waits for its own child. A reaper that collected any child it came across
        // would take that status away, and the 7 would be lost.
        int const status = std::system("sleep 0.1; exit 7");
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 7);
    }
    for (auto& process : ours) {
        JoinWithin(*process);
    }
    // The second entry is the "exit 1" child of the first round.
    EXPECT_EQ(ours[1]->Result(), 1);
}

TEST_F(Process, UnboundAndBoundMisuse) {
    QZ_TProcess unbound;
    EXPECT_THROW(unbound.Join(), QZ_EProcessNotBound);
    EXPECT_THROW(unbound.Kill(), QZ_EProcessNotBound);
    EXPECT_THROW(unbound.IsRunning(), QZ_EProcessNotBound);
    EXPECT_THROW(unbound.Result(), QZ_EProcessNotBound);
    EXPECT_THROW(unbound.ProcessID(), QZ_EProcessNotBound);
    EXPECT_THROW(unbound.GetName(), QZ_EProcessNotBound);

    // Assigning a command binds the object and starts the child. A second assignment throws with
    // the refused command as data, and the first child's result stays readable.
    unbound = "exit 0";
    try {
        unbound = "exit 1";
        ADD_FAILURE() << "bound twice";
    } catch (QZ_EProcessAlreadyBound const& e) {
        EXPECT_EQ(QZ_TString(static_cast<char const*>(e.QZ_Data())), "exit 1");
    }
    JoinWithin(unbound);
    EXPECT_EQ(unbound.Result(), 0);
}

TEST_F(Process, ProcessIdsThatAddressGroupsAreNeverSignalled) {
    // kill treats 0 as the caller's own process group, and 0xFFFFFFFF becomes -1, which means
    // every process it may signal. Passing either on could end the test run itself.
    for (unsigned int id : {0u, 0xFFFFFFFFu}) {
        std::unique_ptr<QZ_TProcess> found(QZ_TProcess::Find(QZ_TAny(id)));
        EXPECT_NO_THROW(found->Kill()) << id;
        JoinWithin(*found);
        EXPECT_FALSE(found->IsRunning());
        EXPECT_EQ(found->GetName(), QZ_TString());
    }
}

// --- the calling process and names ----------------------------------------------------------

TEST_F(Process, CurrentProcessFollowsAFork) {
    QZ_TProcess& current = QZ_TProcess::CurrentProcess();
    EXPECT_EQ(&QZ_TProcess::CurrentProcess(), &current);
    EXPECT_EQ(static_cast<unsigned int>(current.ProcessID()), static_cast<unsigned int>(getpid()));
    EXPECT_EQ(current.GetName(), QZ_TString(SelfPath().filename().c_str()));

    pid_t const child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The object is the same one at the same address in the child, but it must answer with the
        // child's id and not one remembered from before the fork.
        QZ_TProcess& forked = QZ_TProcess::CurrentProcess();
        bool const same = &forked == &current;
        bool const own =
            static_cast<unsigned int>(forked.ProcessID()) == static_cast<unsigned int>(getpid());
        // An expectation failing here would be noted only in the child's copy of the test state,
        // so the outcome travels as the exit status. _exit also avoids flushing output buffers
        // inherited from the parent.
        _exit(same && own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(static_cast<unsigned int>(current.ProcessID()), static_cast<unsigned int>(getpid()));
}

TEST_F(Process, TheNameOfAProgramLongerThanTheKernelsCommandName) {
    // The name has 18 characters while Linux keeps 15 in the command name, so a name taken from
    // there would come back cut.
    fs::path const program = mDir / "QuarnelAppLauncher";
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    QZ_TList arguments;
    arguments.Add(QZ_TAny("30"));
    QZ_TProcess process(QZ_TString(program.c_str()), arguments);
    EXPECT_EQ(process.GetName(), QZ_TString("QuarnelAppLauncher"));
    process.Kill();
    JoinWithin(process);
    EXPECT_EQ(process.Result(), -SIGKILL);

    // Far above the highest process id Linux hands out, so no process has it and the name is
    // empty.
    std::unique_ptr<QZ_TProcess> none(QZ_TProcess::Find(QZ_TAny(0x7FFFFFF0u)));
    EXPECT_EQ(none->GetName(), QZ_TString());
}

}  // namespace
