// The user's files through whole syncs, as a desktop meets them: the engine driven through its
// public interface against the server test double on port 443 (main() enters a private network
// namespace first), the mirror changed by the test as the user would, while syncs run. Each case
// checks the files on both sides and the requests the server saw.
#include "cs_syncer.h"

#include "cs_scripted_questions.h"
#include "cs_syncer_fixture.h"

#include "qz_private_network.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace fs = boost::filesystem;
using namespace CorvaneSyncer;
using namespace std::chrono_literals;
using CorvaneTest::FileService;
using ExtraBoostFilesystem::Uri;

namespace {

bool gPrivateNetwork = false;
constexpr char const* kHost = "127.0.0.1";
constexpr std::time_t T = 1700000000;
std::string const kJobs = "containers/jobs@fs1/";

using CorvaneSyncer::testing::ReadFile;
using CorvaneSyncer::testing::WriteFile;

// The times of the files in TEMP whenever the engine announces a download into the mirror: the
// moment just before the file takes its place.
class TempTimes : public WatcherNotifications {
  public:
    explicit TempTimes(fs::path temp) : temp_(std::move(temp)) {}
    void AddDownloadedPath(fs::path const&) override {
        std::lock_guard const lock(mutex_);
        for (auto const& entry : fs::directory_iterator(temp_)) {
            times_.push_back(fs::last_write_time(entry.path()));
        }
    }
    void AddDeletedPath(fs::path const&) override {}
    void RemoveDeletedPath(fs::path const&) override {}
    std::vector<std::time_t> Times() const {
        std::lock_guard const lock(mutex_);
        return times_;
    }

  private:
    fs::path temp_;
    mutable std::mutex mutex_;
    std::vector<std::time_t> times_;
};

class UsersFiles : public CorvaneSyncer::testing::SyncerFixture {
  protected:
    UsersFiles() : SyncerFixture("cs-usersfiles-%%%%%%%%", 4), watcher_(cache_->GetTempRoot()) {}
    void SetUp() override {
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for port 443";
        }
        StartDouble(kHost);
        database_->Open();
        syncer_ = NewSyncer(watcher_, files_->IssueSession(), kHost);
        syncer_->SetTrigger("test");
    }

    fs::path Mirror(std::string const& rest) const {
        return root_ / "WT" / kHost / "fs1/jobs" / rest;
    }
    // The requests that move or change content, as "METHOD target": no metadata, no listing.
    std::vector<std::string> Changes() const {
        std::vector<std::string> out;
        for (auto const& r : files_->Requests()) {
            if (!r.target.ends_with("?meta=1") && r.target.find("?from=") == std::string::npos)
                out.push_back(r.method + " " + r.target);
        }
        return out;
    }
    std::string ServerBytes(std::string const& rest) const {
        auto const entry = files_->Find(kJobs + rest);
        return entry ? entry->bytes : "<none>";
    }
    // "case.txt" synced and recorded on both sides, in a folder of its own.
    void SyncedLowerCase(std::string const& folder) {
        files_->PutFile(kJobs + folder + "/case.txt", "lower", T * 1000);
        WriteFile(Mirror(folder + "/case.txt"), "lower", T);
        database_->AddSyncedFile(Mirror(folder + "/case.txt").string(), "file", T, 5);
    }

    TempTimes watcher_;
    CorvaneSyncer::testing::ScriptedQuestions questions_;
};

// On Linux "Case.txt" beside "case.txt" is a second file: it is never taken for the other's
// record, so nobody's new file is removed or asked about as if the other side had deleted it.
TEST_F(UsersFiles, ANameThatDiffersInCaseOnlyIsAFileOfItsOwn) {
    struct Case {
        char const* situation;
        bool userMakesIt;  // else the server gains it
        SyncDirection direction;
        std::vector<std::string> changes;  // of the first sync; the second changes nothing
        char const* mirror;                // "Case.txt" in the mirror after it, or nullptr
        char const* server;                // on the server
    } const cases[] = {
        {"the user's new file, DOWNLOAD", true, DOWNLOAD, {}, "mine", "<none>"},
        {"the server's new file, UPLOAD", false, UPLOAD, {}, nullptr, "theirs"},
        {"the user's new file, BOTH",
         true,
         BOTH,
         {"POST /cv/containers/jobs@fs1/Case.txt?lmdf=" + std::to_string((T + 50) * 1000)},
         "mine",
         "mine"},
        {"the server's new file, BOTH",
         false,
         BOTH,
         {"GET /cv/containers/jobs@fs1/Case.txt"},
         "theirs",
         "theirs"},
    };
    int round = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.situation);
        auto const folder = "c" + std::to_string(++round);
        SyncedLowerCase(folder);
        if (c.userMakesIt) {
            WriteFile(Mirror(folder + "/Case.txt"), "mine", T + 50);
        } else {
            files_->PutFile(kJobs + folder + "/Case.txt", "theirs", (T + 50) * 1000);
        }
        for (int sync = 0; sync < 2; ++sync) {
            files_->ClearRequests();
            syncer_->sync(Uri("file://fs1/jobs/" + folder), c.direction);
            std::vector<std::string> expected;
            for (auto change : sync == 0 ? c.changes : std::vector<std::string>{}) {
                expected.push_back(change.insert(change.find("@fs1/") + 5, folder + "/"));
            }
            EXPECT_EQ(Changes(), expected) << sync;
        }
        EXPECT_TRUE(questions_.Conflicts().empty());
        EXPECT_EQ(fs::exists(Mirror(folder + "/Case.txt")), c.mirror != nullptr);
        if (c.mirror != nullptr) {
            EXPECT_EQ(ReadFile(Mirror(folder + "/Case.txt")), c.mirror);
        }
        EXPECT_EQ(ServerBytes(folder + "/Case.txt"), c.server);
        EXPECT_EQ(ReadFile(Mirror(folder + "/case.txt")), "lower");
        EXPECT_EQ(ServerBytes(folder + "/case.txt"), "lower");
        EXPECT_EQ(database_->GetSyncedFile(Mirror(folder + "/case.txt").string())->mod, T);
    }
}

// The user saves the mirror copy while the server's newer copy is still arriving: the download
// never replaces that save. The file is decided again, a conflict, and the user's answer (keep
// the mirror's copy) uploads the save.
TEST_F(UsersFiles, ASaveDuringADownloadIsNeverOverwritten) {
    enum class Save { InPlace, ByRename, AsNewFile };
    struct Case {
        char const* situation;
        bool folderSync;  // else the single-file sync of the mirror path
        SyncDirection direction;
        Save save;
    } const cases[] = {
        {"file sync, saved in place", false, BOTH, Save::InPlace},
        {"folder sync in DOWNLOAD, saved by a rename over it", true, DOWNLOAD, Save::ByRename},
        {"folder sync, made while the first copy downloads", true, BOTH, Save::AsNewFile},
    };
    std::string const server = "the server's newer text";
    std::string const save = "the user's save";
    auto const mirror = Mirror("f.txt");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.situation);
        files_->PutFile(kJobs + "f.txt", server, (T + 100) * 1000);
        fs::remove(mirror);
        database_->RemoveSyncedFile(mirror.string());
        if (c.save != Save::AsNewFile) {
            WriteFile(mirror, "old", T);
            database_->AddSyncedFile(mirror.string(), "file", T, 3);
        }
        FileService::Fault slow;
        slow.kind = FileService::FaultKind::SlowBody;
        slow.method = "GET";
        slow.pathPrefix = "/cv/containers/jobs@fs1/f.txt";
        slow.query = "";
        slow.delay = 2000ms;
        slow.times = 1;
        files_->Inject(slow);
        files_->ClearRequests();
        questions_.AnswerConflict(2);
        auto const asked = questions_.Conflicts().size();

        auto sync = std::async(std::launch::async, [&] {
            if (c.folderSync)
                syncer_->sync(Uri("file://fs1/jobs"), c.direction);
            else
                syncer_->sync(mirror);
        });
        auto const downloading = [&] {
            for (auto const& r : files_->Requests()) {
                if (r.target == "/cv/containers/jobs@fs1/f.txt")
                    return true;
            }
            return false;
        };
        while (!downloading())
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(600ms);
        if (c.save == Save::ByRename) {
            WriteFile(Mirror(".f.txt.swp"), save, T + 200);
            fs::rename(Mirror(".f.txt.swp"), mirror);
        } else {
            std::ofstream(mirror.string(), std::ios::binary | std::ios::trunc) << save;
        }
        auto const saved = fs::last_write_time(mirror);
        sync.get();

        EXPECT_EQ(ReadFile(mirror), save);
        EXPECT_EQ(ServerBytes("f.txt"), save);
        auto const conflicts = questions_.Conflicts();
        ASSERT_EQ(conflicts.size(), asked + 1);
        EXPECT_EQ(conflicts.back().name, "f.txt");
        EXPECT_EQ(conflicts.back().cvsize, server.size());
        EXPECT_EQ(conflicts.back().cvtime, T + 100);
        EXPECT_EQ(conflicts.back().cachesize, save.size());
        EXPECT_EQ(conflicts.back().cachetime, saved);
        EXPECT_EQ(Changes(), (std::vector<std::string>{"GET /cv/containers/jobs@fs1/f.txt",
                                                       "POST /cv/containers/jobs@fs1/f.txt?lmdf=" +
                                                           std::to_string(saved * 1000)}));
        auto const record = database_->GetSyncedFile(mirror.string());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->mod, saved);
        EXPECT_EQ(record->size, save.size());
        EXPECT_EQ(TempFiles(), 0u);
    }
}

// A download cut off by a kill after its rename, before its record, leaves a copy that already
// has the server's time; such a copy without its record is recorded, not asked about, and the
// server's next change comes down without a question.
TEST_F(UsersFiles, ACopyLeftInStepByAKillIsRecordedWithoutAQuestion) {
    files_->PutFile(kJobs + "k.txt", "version two", (T + 100) * 1000);
    auto const mirror = Mirror("k.txt");
    WriteFile(mirror, "one", T);
    database_->AddSyncedFile(mirror.string(), "file", T, 3);
    syncer_->sync(mirror);
    EXPECT_EQ(watcher_.Times(), std::vector<std::time_t>{T + 100});

    // What a kill right after that rename leaves: the new copy in place, the old record.
    database_->AddSyncedFile(mirror.string(), "file", T, 3);
    auto const other = Mirror("unrecorded.txt");
    files_->PutFile(kJobs + "unrecorded.txt", "whole", (T + 100) * 1000);
    WriteFile(other, "whole", T + 100);
    for (auto const& path : {mirror, other}) {
        files_->ClearRequests();
        syncer_->sync(path);
        EXPECT_EQ(Changes(), std::vector<std::string>{}) << path;
        auto const record = database_->GetSyncedFile(path.string());
        ASSERT_TRUE(record) << path;
        EXPECT_EQ(record->mod, T + 100);
    }
    EXPECT_EQ(database_->GetSyncedFile(mirror.string())->size, 11u);
    EXPECT_EQ(database_->GetSyncedFile(other.string())->size, 5u);

    files_->PutFile(kJobs + "k.txt", "version three", (T + 200) * 1000);
    files_->ClearRequests();
    syncer_->sync(mirror);
    EXPECT_TRUE(questions_.Conflicts().empty());
    EXPECT_EQ(Changes(), std::vector<std::string>{"GET /cv/containers/jobs@fs1/k.txt"});
    EXPECT_EQ(ReadFile(mirror), "version three");
}

// Links that the user's programs made in the mirror and that lead out of it: nothing is written
// or removed through them, the sync says which path it refused, and the link stays.
TEST_F(UsersFiles, NothingIsWrittenOrRemovedThroughALinkOutOfTheMirror) {
    auto const fs2 = root_ / "WT" / kHost / "fs2";
    struct Case {
        char const* situation;
        fs::path link;  // made to lead to a folder outside, which holds kept.txt when asked
        bool keptOutside;
        std::function<void()> sync;  // the sync that meets it
        fs::path refused;            // the path the error names
    } const cases[] = {
        {"a download through a folder link", Mirror("in"), false,
         [&] {
             files_->PutFile(kJobs + "in/new.txt", "new", T * 1000);
             syncer_->sync(Uri("file://fs1/jobs"), DOWNLOAD);
         },
         Mirror("in/new.txt")},
        {"an empty folder made through a folder link", Mirror("in2"), false,
         [&] {
             files_->PutFolder(kJobs + "in2/empty", T * 1000);
             syncer_->sync(Uri("file://fs1/jobs"), DOWNLOAD);
         },
         Mirror("in2/empty")},
        {"a download through a link at the file-server level", fs2, false,
         [&] {
             files_->PutFile("containers/jobs@fs2/new.txt", "new", T * 1000);
             syncer_->sync(Uri("file://fs2/jobs/new.txt"), BOTH);
         },
         fs2 / "jobs/new.txt"},
        {"a removal of a file that the server no longer has", Mirror("gone"), true,
         [&] {
             files_->PutFolder(kJobs + "gone", T * 1000);
             database_->AddSyncedFile(Mirror("gone/kept.txt").string(), "file", T, 14);
             syncer_->sync(Uri("file://fs1/jobs/gone/kept.txt"), DOWNLOAD);
         },
         Mirror("gone/kept.txt")},
        {"a delete of the URL", Mirror("del"), true,
         [&] {
             files_->PutFile(kJobs + "del/kept.txt", "server", T * 1000);
             syncer_->DeleteURL(Uri("file://fs1/jobs/del/kept.txt"));
         },
         Mirror("del/kept.txt")},
    };
    int round = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.situation);
        auto const outside = root_ / ("outside" + std::to_string(++round));
        fs::create_directories(outside);
        if (c.keptOutside)
            WriteFile(outside / "kept.txt", "the user's own", T);
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(outside, c.link);
        files_->ClearRequests();
        try {
            c.sync();
            ADD_FAILURE() << "no error";
        } catch (HttpException const& e) {
            EXPECT_EQ(e.status, 400);
            EXPECT_EQ(std::string(e.what()),
                      "'" + c.refused.string() + "' leads out of the mirror through a link");
        }
        EXPECT_EQ(Changes(), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()),
                  c.keptOutside ? 1 : 0);
        if (c.keptOutside) {
            EXPECT_EQ(ReadFile(outside / "kept.txt"), "the user's own");
        }
        fs::remove(c.link);
    }
    EXPECT_EQ(ServerBytes("del/kept.txt"), "server");
}

// Listing entries that name the folder itself or its parent are skipped, with a line in the log;
// the rest of the folder syncs, and the walk ends.
TEST_F(UsersFiles, AListingEntryThatNamesNoChildIsSkipped) {
    struct Case {
        char const* name;
        bool folder;
    } const cases[] = {{"", false}, {"", true}, {".", false}, {".", true}, {"..", true}};
    int round = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + (c.folder ? "' as a folder" : "' as a file"));
        auto const folder = "loop" + std::to_string(++round);
        auto const path = kJobs + folder + "/" + c.name;
        if (c.folder)
            files_->PutFolder(path, T * 1000);
        else
            files_->PutFile(path, "odd", T * 1000);
        files_->PutFile(kJobs + folder + "/ok.txt", "ok", T * 1000);
        files_->ClearRequests();
        auto sync = std::async(std::launch::async,
                               [&] { syncer_->sync(Uri("file://fs1/jobs/" + folder), BOTH); });
        if (sync.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the folder sync never ends";
            std::_Exit(1);
        }
        sync.get();
        EXPECT_EQ(ReadFile(Mirror(folder + "/ok.txt")), "ok");
        EXPECT_EQ(Changes(),
                  std::vector<std::string>{"GET /cv/containers/jobs@fs1/" + folder + "/ok.txt"});
        EXPECT_EQ(std::distance(fs::directory_iterator(Mirror(folder)), fs::directory_iterator()),
                  1);
        auto const lines = log_.Lines();
        EXPECT_NE(
            std::find(lines.begin(), lines.end(),
                      "[Syncer] Skipped the entry '" + std::string(c.name) +
                          "' of file://fs1/jobs/" + folder + ": it names no child of the folder"),
            lines.end());
    }
}

}  // namespace

int main(int argc, char** argv) {
    gPrivateNetwork = qz_test::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
