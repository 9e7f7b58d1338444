/*
 * Runs a CacheCleaner over a temporary mirror folder, with the watcher and database it depends on
 * taken from the shared rig. Each test lays out files of a chosen age, size and record, calls one
 * cleaning pass directly or starts the threads, and then compares the disk, the records and the
 * log. A file is a candidate for removal when its record, its times and the queues agree that the
 * server has the same copy. The tests therefore spoil one of these conditions at a time and expect
 * the file to stay.
 */
#include "cs_cachecleaner.h"

#include "cs_watcher_rig.h"

#include "../../transport/tests/cs_test_log.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace fs = boost::filesystem;
using namespace CorvaneSyncer;
using namespace std::chrono_literals;

namespace {

// In seconds, the unit of Now(), of the file times and of the records' times.
constexpr std::int64_t kDay = 86400;
constexpr std::uint64_t kMB = 1048576;

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Matches a part of a line, so callers leave out whatever the logger puts around the text.
bool HasLine(std::vector<std::string> const& lines, std::string const& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](std::string const& l) { return l.find(text) != std::string::npos; });
}

// The log capture is the first base, so it is in place before the rig builds the watcher and
// database and outlives them.
class CleanerTest : public ::testing::Test,
                    protected cs_test::CapturedLog,
                    protected CorvaneSyncer::testing::WatcherRig {
  protected:
    CleanerTest() : WatcherRig("cs-cleaner-%%%%%%%%") {}
    void SetUp() override {
        // The defaults the tests count on: a limit of 10 MB and a minimum age of 3 days since the
        // last use.
        cleaner_ = std::make_unique<CacheCleaner>(*watcher_, *database_, 10 * kMB, 3 * kDay, 30);
        cleaner_->SetPauses(10ms, 1h);
        Logging::SetLevel("CacheCleaner", 20);
    }
    // The cleaner was given the watcher and the database by reference, so it goes before the rig
    // takes them down.
    void TearDown() override { cleaner_.reset(); }
    // A mirror file of `size` bytes last used `ageDays` ago, recorded as synced unless told not.
    fs::path Synced(std::string const& rest, double ageDays, std::uint64_t size = 1,
                    char const* type = "file") {
        auto const path = Wt() / rest;
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << std::string(size, 'x');
        // An age of 9 days gives a time 777600 seconds before now; fractions of a day work too.
        auto const when = Now() - static_cast<std::int64_t>(ageDays * kDay);
        // Access and modification time are set alike: the first tells the cleaner when the file
        // was last used, the second has to equal the record's time for the file to count as
        // unchanged.
        timespec const times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        // A null type leaves the file without a record, like one the user put there and that was
        // not synced yet.
        if (type) {
            database_->AddSyncedFile(path.string(), type, when, size);
        }
        return path;
    }
    // Returns the cleaner's candidates with the longest unused first. The keys are zero or
    // negative and smaller the longer a file went unused, so an ascending sort gives that order
    // whatever order the folder walk had.
    std::vector<fs::path> Candidates() {
        CacheCleaner::Candidates list;
        cleaner_->BuildListOfSyncedFiles(Wt(), list);
        std::sort(list.begin(), list.end(),
                  [](auto const& a, auto const& b) { return a.second < b.second; });
        std::vector<fs::path> paths;
        for (auto const& [path, key] : list) {
            EXPECT_LE(key, 0);
            paths.push_back(path);
        }
        return paths;
    }

    std::unique_ptr<CacheCleaner> cleaner_;
};

// Three files qualify; each of the others fails one condition, so a condition dropped from the
// cleaner shows up as an extra path in the list.
TEST_F(CleanerTest, CandidatesAreUnchangedSyncedFilesPastTheMinimumAgeOldestFirst) {
    auto const old = Synced("h/fs/s/old.pdf", 9);
    auto const older = Synced("h/fs/s/deep/older.pdf", 20);
    auto const middle = Synced("h/fs/s/middle.pdf", 5);
    Synced("h/fs/s/recent.pdf", 1);                      // within the minimum age
    Synced("h/fs/s/unknown.pdf", 9, 1, nullptr);         // no record
    Synced("h/fs/s/folder-record.pdf", 9, 1, "folder");  // not of type "file"
    Synced("h/resources/cms/p.icc", 9);
    Synced("Temp/partial.pdf", 9);
    auto const changed = Synced("h/fs/s/changed.pdf", 9);
    // The modification time moves to 8 days ago while the record still says 9. The access time is
    // left out of the change, so the file remains old enough and is kept back by the mismatch
    // alone.
    auto const stamp = Now() - 8 * kDay;
    timespec const times[2] = {{0, UTIME_OMIT}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);  // edited after its sync
    auto const queued = Synced("h/fs/s/queued.pdf", 9);
    // A row in the offline queue means that the server may not have this copy yet.
    database_->AddFileToSync(queued.string(), "h");
    auto const waiting = Synced("h/fs/s/waiting.pdf", 9);
    // Here the change is still in the watcher's own queue and has no row, so the cleaner has to
    // ask the watcher as well as the database.
    watcher_->onFileChanged(waiting, FileAction::MODIFIED);

    EXPECT_EQ(Candidates(), (std::vector<fs::path>{older, old, middle}));

    // With the minimum raised to 10 days, the files of 9 and 5 days drop out and the one of 20
    // days is left.
    cleaner_->setMinCacheAgeBeforeCleanSeconds(10 * kDay);
    EXPECT_EQ(Candidates(), (std::vector<fs::path>{older}));
}

TEST_F(CleanerTest, AFileIsInStepOnlyOnTheRecordOfItsExactName) {
    // "Case.txt" is the user's own file, copied with the times of the synced "case.txt": it has
    // no record, so it must never be taken for in step and removed.
    auto const synced = Synced("h/fs/s/case.txt", 9);
    auto const users = Synced("h/fs/s/Case.txt", 9, 1, nullptr);
    // The queued row is for "queued.txt", a different name by its case, so it does not hold back
    // "Queued.txt".
    auto const queuedUpper = Synced("h/fs/s/Queued.txt", 10);
    database_->AddFileToSync((Wt() / "h/fs/s/queued.txt").string(), "h");

    EXPECT_EQ(Candidates(), (std::vector<fs::path>{queuedUpper, synced}));
    // At 9 days the user's file is past this limit too, so the missing record is what keeps it.
    cleaner_->SetCleanCacheOlderThanDays(7);
    cleaner_->CleanOldFiles(Wt());
    EXPECT_TRUE(fs::exists(users));
    EXPECT_FALSE(fs::exists(synced));
}

// Removing a.bin brings 13 MB to 11 and b.bin brings it to 9, where the pass stops. c.bin and
// d.bin are past the minimum age as well and stay because enough room was made.
TEST_F(CleanerTest, TheSizeCleanRemovesLeastRecentlyUsedFilesDownToNineTenthsOfTheLimit) {
    // 13 MB recorded, limit 10 MB: removing stops once the total is at most 9 MB.
    auto const a = Synced("h/fs/s/a.bin", 30, 2 * kMB);
    auto const b = Synced("h/fs/s/b.bin", 20, 2 * kMB);
    auto const c = Synced("h/fs/s/c.bin", 10, 2 * kMB);
    auto const d = Synced("h/fs/s/d.bin", 5, 2 * kMB);
    auto const fresh = Synced("h/fs/s/fresh.bin", 0, 5 * kMB);
    // The size is the sum of the recorded sizes, which is why Synced passes the size to the
    // database too.
    ASSERT_EQ(database_->GetCacheSize(), 13 * kMB);
    cleaner_->CleanLeastAccessedFiles();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(c));
    EXPECT_TRUE(fs::exists(d));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(database_->GetCacheSize(), 9 * kMB);
    EXPECT_FALSE(database_->GetSyncedFile(a.string()));
    // The watcher was told, so the removals are not pushed as the user's.
    EXPECT_TRUE(watcher_->IsDeletedPath(a));
    EXPECT_TRUE(
        HasLine(log_.Lines(), "INFO [CacheCleaner] Removed 2 items from cache (by cache size)"));
}

TEST_F(CleanerTest, OnlyGrowthOfFilesPastTheLimitWakesTheSizeThread) {
    cleaner_->SetMaxCacheSize(3 * kMB);
    cleaner_->SetCleanCacheOlderThanDays(60);  // the age pass at start leaves the file alone
    auto const a = Synced("h/fs/s/a.bin", 30, 2 * kMB);
    cleaner_->Start();
    cleaner_->Start();  // no effect
    std::this_thread::sleep_for(100ms);
    // Growth of another type, and then a shrinking total of files: neither may start a size clean.
    cleaner_->CacheSizeChanged("cms", 0, 100 * kMB);
    cleaner_->CacheSizeChanged("file", 100 * kMB, 50 * kMB);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(fs::exists(a));

    // Nine tenths of 3 MB is 2.7 MB, so a.bin has to go and the remaining 2 MB are enough; b.bin
    // was used just now and is below the minimum age.
    Synced("h/fs/s/b.bin", 0, 2 * kMB);  // 4 MB recorded: the listener wakes the thread
    // The removal happens on the cleaner's thread, so the test polls for up to five seconds
    // instead of sleeping a fixed time.
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (fs::exists(a) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fs::exists(a));
    cleaner_->Stop();
    cleaner_->Stop();
    auto const lines = log_.Lines();
    EXPECT_TRUE(HasLine(lines, "INFO [CacheCleaner] Running - Max Cache Size: 3 MB"));
    EXPECT_TRUE(HasLine(lines, "INFO [CacheCleaner] RunCleanBySize stopped"));
    // The second Stop does nothing, so the line is there once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto const& l) { return l.find("Stopping") != std::string::npos; }),
              1);
}

TEST_F(CleanerTest, TheAgePassRemovesOnlyWhatCanBeFetchedAgainAndEmptyFolders) {
    cleaner_->SetCleanCacheOlderThanDays(7);
    auto const old = Synced("h/fs/s/old.pdf", 9);
    auto const young = Synced("h/fs/s/young.pdf", 5);
    auto const local = Synced("h/fs/s/local.pdf", 9, 1, nullptr);  // never synced
    auto const changed = Synced("h/fs/s/changed.pdf", 9);
    // The record now names a time 100 days back while the file's own is 9 days old, so the file
    // counts as edited since its sync.
    database_->AddSyncedFile(changed.string(), "file", Now() - 100 * kDay, 1);
    auto const queued = Synced("h/fs/s/queued.pdf", 9);
    database_->AddFileToSync(queued.string(), "h");
    auto const resource = Synced("h/resources/cms/p.icc", 9);
    auto const temp = Synced("Temp/partial.pdf", 9);
    fs::create_directories(Wt() / "h/fs/s/empty/inner");

    cleaner_->CleanOldFiles(Wt());
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(database_->GetSyncedFile(old.string()));
    for (auto const& kept : {young, local, changed, queued, resource, temp}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    // The inner folder was empty when the pass came to it. Its parent still held it at that moment
    // and waits for the next pass, so the two items counted below are old.pdf and this folder.
    EXPECT_FALSE(fs::exists(Wt() / "h/fs/s/empty/inner"));
    EXPECT_TRUE(fs::exists(Wt() / "h/fs/s/empty"));  // emptied by this pass: the next one
    auto lines = log_.Lines();
    EXPECT_TRUE(HasLine(lines, "WARN [CacheCleaner] Skipping checking " +
                                   (Wt() / "h/resources").string() +
                                   " : Resources are not cleaned"));
    EXPECT_TRUE(HasLine(lines,
                        "INFO [CacheCleaner] Removed 2 items from cache (last accessed "
                        "more than 7 days ago)"));

    cleaner_->CleanOldFiles(Wt());
    EXPECT_FALSE(fs::exists(Wt() / "h/fs/s/empty"));
    // Nothing is left to remove by the third pass, which logs that instead of a count.
    cleaner_->CleanOldFiles(Wt());
    EXPECT_TRUE(HasLine(log_.Lines(),
                        "DEBUG [CacheCleaner] No items found in cache which were "
                        "accessed since 7 days"));
}

// RemoveCachedPath tells the watcher of a removal ahead of time. If the removal fails, that notice
// has to be taken back, or the user's own later removal of the path would be taken for the agent's
// and not pushed.
TEST_F(CleanerTest, AFailedRemovalIsWithdrawnFromTheWatcher) {
    auto const folder = Wt() / "h/fs/s/full";
    Synced("h/fs/s/full/f.pdf", 0);
    EXPECT_FALSE(cleaner_->RemoveCachedPath(folder));  // not empty
    EXPECT_FALSE(watcher_->IsDeletedPath(folder));
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_TRUE(database_->GetSyncedFile((folder / "f.pdf").string()));
}

}  // namespace
