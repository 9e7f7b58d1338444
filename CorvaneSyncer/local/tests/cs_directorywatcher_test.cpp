// The directory watcher: batches translated into actions, and the watcher on a real tree.
#include "cs_directorywatcher.h"

#include "../../transport/tests/cs_test_log.h"

#include "qz_watch_limit.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using CorvaneSyncer::DirectoryWatcher;
using CorvaneSyncer::FileAction;
using FSEvent = DirectoryWatcher::FSEvent;

namespace {

constexpr std::uint32_t kMustScan = qz_platform::kMustScanSubDirs;
constexpr std::uint32_t kCreated = qz_platform::kItemCreated;
constexpr std::uint32_t kRemoved = qz_platform::kItemRemoved;
constexpr std::uint32_t kRenamed = qz_platform::kItemRenamed;
constexpr std::uint32_t kModified = qz_platform::kItemModified;
constexpr std::uint32_t kMetaMod = qz_platform::kItemInodeMetaMod;
constexpr std::uint32_t kHistoryDone = 0x10;
constexpr std::uint32_t kMount = 0x40;
constexpr std::uint32_t kDropped = qz_platform::kKernelDropped;

// Owns a uniquely named folder below the system's temporary one and deletes it at the end of its
// life. Copying is disabled because two owners would delete the same tree.
class TempTree {
  public:
    TempTree() : root_(fs::temp_directory_path() / fs::unique_path("cs_watcher_%%%%%%%%")) {
        fs::create_directories(root_);
    }
    ~TempTree() {
        // The overload with an error code keeps a failed deletion from throwing out of the
        // destructor.
        boost::system::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    TempTree(TempTree const&) = delete;
    TempTree& operator=(TempTree const&) = delete;

    fs::path const& Root() const { return root_; }
    // A "." stands for the root itself and gives its plain path, without a trailing "/.", so that
    // table rows can name an event on the root.
    std::string operator/(std::string const& relative) const {
        return relative == "." ? root_.string() : (root_ / relative).string();
    }
    // Makes missing parent folders first, then creates the file and writes one byte. The stream is
    // a temporary, so the file is closed when the statement ends.
    void Make(std::string const& relative) const {
        fs::path const file = root_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file.string()) << "x";
    }

  private:
    fs::path root_;
};

// Each callback as "ACTION path", the path relative to the root.
class Actions {
  public:
    explicit Actions(fs::path root) : root_(std::move(root)) {}

    // The callback holds a pointer to this object, so the object must outlive the watcher. The
    // tests declare it before the watcher, which makes it the later one to be destroyed.
    DirectoryWatcher::Callback Callback() {
        return [this](fs::path const& path, FileAction action) {
            std::ostringstream line;
            // The relative path is worked out from the text alone, without a look at the disk, so
            // it also works for files that are already gone.
            line << action << " " << path.lexically_relative(root_).string();
            // A started watcher reports from its own thread while the test reads the lines, so
            // both sides take the lock.
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line.str());
            changed_.notify_all();
        };
    }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Succeeds at once when the line is already there, whenever it arrived. A test that waits for
    // the same line twice must therefore clear the list in between. Returns false when the limit
    // passes without the line.
    bool WaitFor(std::string const& line, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    fs::path root_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// An event as a table row can hold it: the path is relative, because the temporary root is not
// known until the test runs.
struct RawEvent {
    char const* path;
    std::uint32_t flags;
    std::uint64_t id;
};

// One row of the table: the files on disk, the events handed over together, and the exact lines
// that must come out, in order.
struct BatchCase {
    char const* name;
    std::vector<char const*> existing;  // files (or "loop", a symbolic link to itself)
    std::vector<RawEvent> batch;
    std::vector<std::string> expected;
};

// Found by the test framework through the type's namespace; a failing row is then shown by its
// name.
void PrintTo(BatchCase const& c, std::ostream* out) {
    *out << c.name;
}

class HandleActions : public ::testing::TestWithParam<BatchCase> {};

// Calls the translation directly on a watcher that was never started, so no thread or real file
// event takes part and the lines can be compared as soon as the call returns. The files are made
// beforehand because the result depends on what exists on disk.
TEST_P(HandleActions, TranslatesTheBatch) {
    TempTree tree;
    for (char const* file : GetParam().existing) {
        if (std::string(file) == "loop") {
            // Resolving a link to itself fails with an error other than "not found", which gives a
            // path whose status cannot be read.
            fs::create_symlink(tree / "loop", tree / "loop");
        } else {
            tree.Make(file);
        }
    }
    Actions actions(tree.Root());
    // The root given with a trailing separator, as a configured path may be.
    DirectoryWatcher watcher(tree.Root().string() + "/", actions.Callback());
    std::vector<FSEvent> batch;
    for (auto const& raw : GetParam().batch) {
        batch.push_back(FSEvent{tree / raw.path, raw.flags, raw.id});
    }
    watcher.handleActions(batch);
    EXPECT_EQ(actions.Lines(), GetParam().expected);
}

// Two rename events form a pair when their ids are consecutive: 5 and 6 within x give RENAMED OLD
// and RENAMED NEW, while across folders they give REMOVED and CREATED. With ids 5 and 7 each
// stands alone, and the disk decides: the missing x/a is REMOVED, the existing x/b is CREATED. The
// disk also settles mixed bits, so an existing path is not reported as removed and a gone one not
// as created. A structural change in a subfolder ends with MODIFIED for that folder; the root gets
// no such line, and neither does a plain save.
INSTANTIATE_TEST_SUITE_P(
    CorvaneSyncer, HandleActions,
    ::testing::Values(
        BatchCase{"SavedInPlace", {"x/f"}, {{"x/f", kModified, 1}}, {"MODIFIED x/f"}},
        BatchCase{"SavedWithAStructureBit",
                  {"x/f"},
                  {{"x/f", kCreated | kModified, 1}},
                  {"CREATED x/f", "MODIFIED x/f", "MODIFIED x"}},
        BatchCase{
            "NewFileInASubfolder", {"x/f"}, {{"x/f", kCreated, 1}}, {"CREATED x/f", "MODIFIED x"}},
        BatchCase{"NewFileInTheRoot", {"f"}, {{"f", kCreated, 1}}, {"CREATED f"}},
        BatchCase{"RenameOldNameFirst",
                  {"x/b"},
                  {{"x/a", kRenamed, 5}, {"x/b", kRenamed, 6}},
                  {"RENAMED OLD x/a", "RENAMED NEW x/b", "MODIFIED x/b", "MODIFIED x"}},
        BatchCase{"RenameNewNameFirst",
                  {"x/b"},
                  {{"x/b", kRenamed, 5}, {"x/a", kRenamed, 6}},
                  {"RENAMED OLD x/a", "RENAMED NEW x/b", "MODIFIED x/a", "MODIFIED x"}},
        BatchCase{
            "RenamedThenRemoved",
            {},
            {{"x/a", kRenamed, 5}, {"x/b", kRenamed | kRemoved, 6}},
            {"RENAMED OLD x/a", "RENAMED NEW x/b", "MODIFIED x/b", "REMOVED x/b", "MODIFIED x"}},
        BatchCase{"RenameInTheRoot",
                  {"b"},
                  {{"a", kRenamed, 5}, {"b", kRenamed, 6}},
                  {"RENAMED OLD a", "RENAMED NEW b"}},
        BatchCase{"MoveBetweenFolders",
                  {"y/a"},
                  {{"x/a", kRenamed, 5}, {"y/a", kRenamed | kModified, 6}},
                  {"REMOVED x/a", "CREATED y/a", "MODIFIED y/a", "MODIFIED y/a", "MODIFIED x"}},
        BatchCase{"RenameBothHalvesOnOnePath",
                  {"x/f"},
                  {{"x/f", kRenamed, 5}, {"x/f", kRenamed | kMetaMod, 6}},
                  {"MODIFIED x/f", "MODIFIED x/f", "MODIFIED x"}},
        BatchCase{
            "RenameWithoutPartnerGone", {}, {{"x/a", kRenamed, 5}}, {"REMOVED x/a", "MODIFIED x"}},
        BatchCase{"RenameIdsNotConsecutive",
                  {"x/b"},
                  {{"x/a", kRenamed, 5}, {"x/b", kRenamed | kModified, 7}},
                  {"REMOVED x/a", "MODIFIED x", "CREATED x/b", "MODIFIED x/b", "MODIFIED x"}},
        BatchCase{"RemovedButThereAgain", {"x/f"}, {{"x/f", kRemoved, 1}}, {"MODIFIED x"}},
        BatchCase{"Removed", {}, {{"x/f", kRemoved, 1}}, {"REMOVED x/f", "MODIFIED x"}},
        BatchCase{"AllThreeBitsOnAnExistingPath",
                  {"f"},
                  {{"f", kCreated | kModified | kRemoved, 1}},
                  {"CREATED f", "MODIFIED f"}},
        BatchCase{"AllThreeBitsOnAGonePath",
                  {},
                  {{"f", kCreated | kModified | kRemoved, 1}},
                  {"MODIFIED f", "REMOVED f"}},
        BatchCase{
            "DotDSStoreIsSilent", {"x/.DS_Store"}, {{"x/.DS_Store", kCreated | kModified, 1}}, {}},
        BatchCase{"MountAndHistoryDoneAreSkippedAlone",
                  {"f"},
                  {{"x/m", kMount | kCreated, 1}, {".", kHistoryDone, 3}, {"f", kCreated, 5}},
                  {"CREATED f"}},
        BatchCase{
            "MustScanAloneIsTolerated", {"f"}, {{"f", kMustScan | kModified, 1}}, {"MODIFIED f"}},
        BatchCase{"AnOverflowIsDropped", {}, {{".", kMustScan | kDropped, 1}}, {}},
        // A status that cannot be read is no proof of absence.
        BatchCase{"UnreadableStatusCountsAsExisting",
                  {"loop"},
                  {{"loop/f", kRenamed, 5}},
                  {"CREATED loop/f", "MODIFIED loop"}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(FileAction, PrintsItsName) {
    std::ostringstream out;
    // The range goes one past the named actions at both ends. The values 0 and 6 print nothing,
    // which leaves the bare separator at the start and the doubled one at the end.
    for (int value = 0; value <= 6; ++value) {
        out << static_cast<FileAction>(value) << "|";
    }
    EXPECT_EQ(out.str(), "|CREATED|REMOVED|MODIFIED|RENAMED OLD|RENAMED NEW||");
}

TEST(DirectoryWatcher, LogsEachActionAtLevel20) {
    TempTree tree;
    tree.Make("f");
    Actions actions(tree.Root());
    DirectoryWatcher watcher(tree.Root(), actions.Callback());
    cs_test::LogCapture log;
    // Handled before the level is set, so this event reaches the callback but leaves no log line.
    // That is why one line is logged below while two actions are counted.
    watcher.handleActions({FSEvent{tree / "f", kModified, 1}});
    Logging::SetLevel("DirectoryWatcher", 20);
    watcher.handleActions({FSEvent{tree / "f", kModified, 2}});
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"[DirectoryWatcher] MODIFIED : " + (tree / "f")});
    EXPECT_EQ(actions.Lines().size(), 2u);
}

TEST(DirectoryWatcher, ReportsChangesOnARealTreeAndStopsWithinHalfASecond) {
    TempTree tree;
    fs::create_directories(tree.Root() / "x");
    fs::create_directories(tree.Root() / "y");
    Actions actions(tree.Root());
    DirectoryWatcher watcher(tree.Root(), actions.Callback());
    watcher.start();
    watcher.start();  // running already: nothing happens

    tree.Make("x/a");
    // The folder's own line comes last in its batch, so once it is there the lines before it are
    // complete and the whole list can be compared.
    ASSERT_TRUE(actions.WaitFor("MODIFIED x"));
    EXPECT_EQ(actions.Lines(),
              (std::vector<std::string>{"CREATED x/a", "MODIFIED x/a", "MODIFIED x"}));
    // Without this the next wait would be satisfied by the "MODIFIED x" of the step before and
    // would compare too early.
    actions.Clear();
    fs::rename(tree.Root() / "x/a", tree.Root() / "x/b");
    ASSERT_TRUE(actions.WaitFor("MODIFIED x"));
    EXPECT_EQ(actions.Lines(), (std::vector<std::string>{"RENAMED OLD x/a", "RENAMED NEW x/b",
                                                         "MODIFIED x/b", "MODIFIED x"}));
    actions.Clear();
    // A move between folders comes out as a removal and a creation, and the closing folder line
    // names the source folder x, so that is the line to wait for.
    fs::rename(tree.Root() / "x/b", tree.Root() / "y/b");
    ASSERT_TRUE(actions.WaitFor("MODIFIED x"));
    EXPECT_EQ(actions.Lines(), (std::vector<std::string>{"REMOVED x/b", "CREATED y/b",
                                                         "MODIFIED y/b", "MODIFIED x"}));
    actions.Clear();
    fs::remove(tree.Root() / "y/b");
    ASSERT_TRUE(actions.WaitFor("MODIFIED y"));
    EXPECT_EQ(actions.Lines(), (std::vector<std::string>{"REMOVED y/b", "MODIFIED y"}));

    auto const before = std::chrono::steady_clock::now();
    watcher.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    // A second stop on a stopped watcher must do no harm.
    watcher.stop();

    actions.Clear();
    tree.Make("after-stop");
    // The absence of a report cannot be waited for, so this leaves time for a late one to show up.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(actions.Lines().empty());

    // A new start watches again, with a new stream and thread.
    watcher.start();
    tree.Make("again");
    EXPECT_TRUE(actions.WaitFor("CREATED again"));
}

// Folders made and filled at once, as a copy into the mirror does: each file comes out created
// (and perhaps modified, as it is written), whether the stream saw its own event or found it in
// the new folder, and never as removed or renamed.
TEST(DirectoryWatcher, EveryFileOfAFolderFilledAsItIsMadeIsCreated) {
    struct Case {
        char const* name;
        std::vector<std::string> files;
    };
    // The first file creates the folder "copy" and the other 999 follow without a pause, so files
    // can already be there before the new folder is being watched.
    std::vector<std::string> many;
    for (int i = 0; i < 1000; ++i) {
        many.push_back("copy/f" + std::to_string(i));
    }
    std::vector<Case> const cases = {
        {"nested folders", {"a/f", "a/b/f", "a/b/c/f", "a/b/c/g"}},
        {"many files in a new folder", many},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        Actions actions(tree.Root());
        DirectoryWatcher watcher(tree.Root(), actions.Callback());
        watcher.start();
        for (auto const& file : c.files) {
            tree.Make(file);
        }
        // The order of the reports does not matter here; each file only has to turn up as created
        // before its own wait runs out.
        for (auto const& file : c.files) {
            ASSERT_TRUE(actions.WaitFor("CREATED " + file)) << file;
        }
        // Stopped before the lines are read, so that the check runs over a finished list.
        watcher.stop();
        std::set<std::string> files(c.files.begin(), c.files.end());
        for (auto const& line : actions.Lines()) {
            // The last blank separates the action from the path: "RENAMED OLD" contains a blank
            // itself, while the file names used here have none.
            auto const blank = line.rfind(' ');
            bool const kept = line.starts_with("CREATED ") || line.starts_with("MODIFIED ");
            // Fails for a line that is neither CREATED nor MODIFIED and whose path is one of the
            // files. Other lines about the folders are let through.
            EXPECT_TRUE(kept || files.count(line.substr(blank + 1)) == 0) << line;
        }
    }
}

TEST(DirectoryWatcher, DestroyingARunningWatcherStopsIt) {
    TempTree tree;
    Actions actions(tree.Root());
    auto const before = std::chrono::steady_clock::now();
    {
        // The inner block destroys the watcher without a call to stop, so the time measured covers
        // the start and the destructor, which has to end the thread.
        DirectoryWatcher watcher(tree.Root(), actions.Callback());
        watcher.start();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

TEST(DirectoryWatcher, ATreeThatCannotBeWatchedIsLoggedAndLeftStopped) {
    TempTree tree;
    Actions actions(tree.Root());
    DirectoryWatcher watcher(tree.Root() / "missing", actions.Callback());
    cs_test::LogCapture log;
    // A failed start must not throw. It leaves one log line, and the stop after it must cope with
    // a watcher that is not running and add no second line.
    watcher.start();
    watcher.stop();
    ASSERT_EQ(log.Lines().size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this compares the
    // prefix and leaves the system's reason after the colon open.
    EXPECT_EQ(
        log.Lines()[0].rfind("[DirectoryWatcher] Cannot watch " + (tree / "missing") + ": ", 0),
        0u);
}

// Each folder beyond the watch limit is logged once with the reason, and the rest of the tree is
// still reported.
TEST(DirectoryWatcher, FoldersBeyondTheWatchLimitAreLoggedOnce) {
    TempTree tree;
    for (char const* folder : {"a", "b", "c"}) {
        fs::create_directories(tree.Root() / folder);
    }
    // The tree has four folders, the root with a, b and c, so a limit of two watches leaves two
    // that cannot be watched. The checks are folded into one returned value, and the outcome is
    // judged from the result of the run.
    auto const run = qz_test::RunWithWatchLimit(2, [&] {
        Actions actions(tree.Root());
        DirectoryWatcher watcher(tree.Root(), actions.Callback());
        int beyond = 0;
        int other = 0;
        {
            // Captures the log only around the start, where the watches are set up, and counts the
            // lines inside the same block. Any line other than the expected one goes into the
            // second counter and fails the run.
            cs_test::LogCapture log;
            watcher.start();
            for (auto const& line : log.Lines()) {
                // On Linux, adding an inotify watch beyond the user's limit fails with ENOSPC,
                // whose text is "No space left on device"; it has nothing to do with the disk
                // being full.
                bool const atLimit =
                    line.starts_with("[DirectoryWatcher] Cannot watch " + tree.Root().string()) &&
                    line.ends_with(": No space left on device");
                (atLimit ? beyond : other) += 1;
            }
        }
        // This file lies directly in the root, so its report shows that the root is among the
        // folders that did get a watch.
        tree.Make("top");
        bool const reported = actions.WaitFor("CREATED top");
        watcher.stop();
        return beyond == 2 && other == 0 && reported;
    });
    // The limit can be lowered only where the system allows it, so a machine without that skips
    // the test instead of failing it.
    if (run == qz_test::WatchLimitRun::NotHere) {
        GTEST_SKIP() << "no user namespace with its own watch limit here";
    }
    EXPECT_EQ(run, qz_test::WatchLimitRun::Passed);
}

}  // namespace
