// The cache watcher: intake and coalescing on their own, then the pushes, the offline queue and
// the sign-in against the server test double on port 443 (main() enters a private network
// namespace first).
#include "cs_cachewatcher.h"

#include "cs_cachepathhandler.h"
#include "cs_database.h"
#include "cs_sessionmanager.h"
#include "cs_threadpool.h"

#include "cvt_fileservice.h"
#include "cvt_httpsserver.h"
#include "cvt_testpki.h"

#include "../../engine/tests/cs_scripted_questions.h"
#include "../../transport/tests/cs_test_log.h"
#include "qz_private_network.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iomanip>
#include <sstream>
#include <thread>

namespace fs = boost::filesystem;
using namespace CorvaneSyncer;
using namespace std::chrono_literals;
using Event = CacheWatcher::FileSystemEvent;

namespace {

// Set by main() before the tests run. Without the namespace the push tests skip, while the intake
// tests, which need no server, still run.
bool gPrivateNetwork = false;
// The same text serves as the mirror's host folder, as the key of the session and as the address
// the server double listens on.
constexpr char const* kHost = "127.0.0.1";

// What the watcher did with the activity entries it made.
class Activities {
  public:
    struct Entry {
        fs::path path;
        ActivityType type;
        // The calls made on the entry, in their order. An empty list means the push ended without
        // settling it, as for a change that went to the offline queue.
        std::vector<std::string> calls;
    };

    // The returned function keeps a pointer to this object, so the Activities must outlive the
    // watcher that uses it.
    ActivityFactory Factory() {
        return [this](fs::path const& path, ActivityType type) {
            // The index is taken under the same lock as the insertion. Pushes of different files
            // run at once, and without it two of them could end up recording into one entry.
            std::lock_guard const lock(mutex_);
            entries_.push_back({path, type, {}});
            return std::make_shared<Recorder>(*this, entries_.size() - 1);
        };
    }
    // A copy, so a test can look at the entries while pushes go on adding to them.
    std::vector<Entry> Entries() const {
        std::lock_guard const lock(mutex_);
        return entries_;
    }

  private:
    class Recorder : public FileActivity {
      public:
        Recorder(Activities& owner, std::size_t index) : owner_(owner), index_(index) {}
        void progressFeedback(SyncProgress const&) override { Add("progress"); }
        void setFinished(bool keep) override { Add(keep ? "finished kept" : "finished"); }
        void setFailed(bool keep) override { Add(keep ? "failed kept" : "failed"); }
        void ShowHttpException(HttpException const& e) override {
            Add("shown " + std::to_string(e.status));
        }

      private:
        // Finds its entry by index under the owner's lock, because a later insertion may move the
        // vector's elements and would leave a pointer or reference dangling.
        void Add(std::string call) {
            std::lock_guard const lock(owner_.mutex_);
            owner_.entries_[index_].calls.push_back(std::move(call));
        }
        Activities& owner_;
        std::size_t index_;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Replaces the contents of an existing file, so a second call on the same path acts as a user's
// save.
void WriteFile(fs::path const& path, std::string const& bytes = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << bytes;
}

// Sets the access time to now plus the offset, leaving the modification time.
void SetAccessTime(fs::path const& path, std::chrono::seconds offset) {
    auto const when =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + offset.count();
    timespec const times[2] = {{when, 0}, {0, UTIME_OMIT}};
    // In a helper a failed assertion leaves just the helper; the test goes on, marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Conflict questions that wait for the test's answer, as a user away from the screen leaves
// them; a cancel ends them all as the agent's stop does.
class HeldQuestions : public UserQuestions {
  public:
    // Takes the place of the instance set before it. A test that declares one has to stop its
    // watcher before the object goes out of scope, because pushes may be blocked inside
    // ResolveConflict.
    HeldQuestions() { UserQuestions::SetInstance(this); }
    ~HeldQuestions() override { UserQuestions::SetInstance(nullptr); }
    HeldQuestions(HeldQuestions const&) = delete;
    HeldQuestions& operator=(HeldQuestions const&) = delete;

    // Blocks the pushing thread until Answer or Cancel. The wait gives up the lock, so both can
    // get in, and so can a second question for another file.
    int ResolveConflict(std::string const& name, std::uint64_t, std::time_t, std::uint64_t,
                        std::time_t) override {
        std::unique_lock lock(mutex_);
        // Recorded before the wait, so that WaitAsked sees a question while it is still open.
        asked_.push_back(name);
        changed_.notify_all();
        changed_.wait(lock, [this] { return answer_ || canceled_; });
        // A cancel wins over an answer that arrived as well, and ends the push with an exception.
        if (canceled_) {
            throw std::runtime_error("Sync operation is canceled");
        }
        int const answer = *answer_;
        // An answer is used up by one question. If two are waiting, both wake, the first to get
        // the lock takes the answer and the other goes back to waiting.
        answer_.reset();
        return answer;
    }
    // No test with held questions expects this one, so it ends in an error instead of a made-up
    // answer.
    bool AskDeleteConfirmation(std::string const&) override {
        throw std::logic_error("no delete confirmation expected");
    }
    void doEmitAuthenticationRequest(std::string const&,
                                     std::promise<std::optional<std::string>>* promise) override {
        // No value stands for a sign-in the user canceled; setting it at once frees whoever waits
        // on the promise.
        promise->set_value(std::nullopt);
    }
    void OnlineStatusChanged(std::string const&, bool) override {}

    // An answer given before any question is kept and settles the next one without a wait.
    void Answer(int answer) {
        std::lock_guard const lock(mutex_);
        answer_ = answer;
        changed_.notify_all();
    }
    // The flag stays set, so a question asked after the cancel ends at once too.
    void Cancel() {
        std::lock_guard const lock(mutex_);
        canceled_ = true;
        changed_.notify_all();
    }
    // Counts the questions asked so far, answered ones included, and returns false when the limit
    // passes first.
    bool WaitAsked(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return asked_.size() >= count; });
    }
    std::vector<std::string> Asked() const {
        std::lock_guard const lock(mutex_);
        return asked_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> asked_;
    std::optional<int> answer_;
    bool canceled_ = false;
};

bool HasLine(std::vector<std::string> const& lines, std::string const& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](std::string const& l) { return l.find(text) != std::string::npos; });
}

class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fresh folder for each test, so neither files nor queued rows carry over from one to
        // the next.
        root_ = fs::temp_directory_path() / fs::unique_path("cs-watcher-%%%%%%%%");
        fs::create_directories(root_ / "WT");
        cache_ = std::make_unique<CachePathHandler>(root_, false);
        database_ = std::make_unique<Database>(root_ / "state.db");
        database_->Open();
        watcher_ = std::make_unique<CacheWatcher>(*cache_, sessions_, connections_, threads_,
                                                  *database_, synchronizer_);
        watcher_->SetActivityFactory(activities_.Factory());
        Logging::SetLevel("CacheWatcher", 20);
    }
    void TearDown() override {
        // The watcher works on the database and the database's file lies in the folder, so they
        // are taken down in this order.
        watcher_.reset();
        database_.reset();
        fs::remove_all(root_);
    }
    fs::path Mirror(std::string const& rest) const { return root_ / "WT" / kHost / rest; }
    // Empties the queue, including entries that are not due yet, so what a later call returns came
    // in after this one.
    std::vector<Event> Queued() { return watcher_->Queue().drain(); }

    cs_test::LogCapture log_;
    fs::path root_;
    SessionManager sessions_;
    ConnectionPool connections_;
    CorvaneSyncer::ThreadPool threads_{1, 2};
    TextSynchronizer synchronizer_;
    std::unique_ptr<CachePathHandler> cache_;
    std::unique_ptr<Database> database_;
    Activities activities_;
    CorvaneSyncer::testing::ScriptedQuestions questions_;
    // Declared last and so destroyed first, while the objects it was given are still there.
    std::unique_ptr<CacheWatcher> watcher_;
};

TEST_F(WatcherTest, CoalescingRemovesOnlyTheQueuedActionsTheTableNames) {
    using A = FileAction;
    A const all[] = {A::CREATED, A::REMOVED, A::MODIFIED, A::RENAMED_OLD, A::RENAMED_NEW};
    // True when a newer action n makes a queued action q for the same path pointless. A MODIFIED
    // after a CREATED leaves the MODIFIED, which uploads the file anyway. A REMOVED after a
    // CREATED leaves both in the queue, and a RENAMED_NEW replaces nothing but another
    // RENAMED_NEW.
    auto const removes = [](A n, A q) {
        return n == q || (n == A::MODIFIED && q == A::CREATED) ||
               (n == A::REMOVED && q == A::MODIFIED) ||
               (n == A::CREATED && (q == A::REMOVED || q == A::MODIFIED)) ||
               (n == A::RENAMED_OLD && (q == A::CREATED || q == A::MODIFIED));
    };
    // Goes through all 25 pairs, so a pair wrongly added to the table is found as surely as a
    // missing one.
    for (A const n : all) {
        for (A const q : all) {
            EXPECT_EQ(watcher_->CanBeDelayed({"/p", n, {}}, {"/p", q, {}}), removes(n, q))
                << static_cast<int>(n) << " over " << static_cast<int>(q);
        }
    }
    // Paths compare byte for byte.
    EXPECT_FALSE(watcher_->CanBeDelayed({"/p", A::MODIFIED, {}}, {"/P", A::MODIFIED, {}}));
}

TEST_F(WatcherTest, OnlyPathsFourLevelsBelowTheRootHaveAHost) {
    // The levels below WT are host, share, folder and name, and the first of them is the answer.
    EXPECT_EQ(watcher_->GetPublicCVHost(Mirror("fs1/jobs/a.pdf")), kHost);
    EXPECT_EQ(watcher_->GetPublicCVHost(Mirror("resources/cms/p.icc")), kHost);
    // One level short: a folder directly in a share has no host, and the empty string says so.
    EXPECT_EQ(watcher_->GetPublicCVHost(Mirror("fs1/jobs")), "");
    // Deep enough, but below WB and not below WT.
    EXPECT_EQ(watcher_->GetPublicCVHost(root_ / "WB" / kHost / "cms/a/b"), "");
    // Starts with the mirror's path as text, yet the ".." leads out of it; a plain comparison of
    // prefixes would accept it.
    EXPECT_EQ(watcher_->GetPublicCVHost(root_ / "WT/../elsewhere/x/y/z/w"), "");

    // A change in a host folder is dropped without a trace.
    watcher_->onFileChanged(Mirror("fs1/jobs"), FileAction::MODIFIED);
    EXPECT_TRUE(Queued().empty());
}

TEST_F(WatcherTest, IntakeCoalescesBurstsAndPairsRenames) {
    auto const a = Mirror("fs1/jobs/a.pdf");
    auto const b = Mirror("fs1/jobs/b.pdf");
    auto const c = Mirror("fs1/jobs/c.pdf");

    // Four changes leave three entries: the MODIFIED of a.pdf replaces its CREATED, while b.pdf
    // keeps both CREATED and REMOVED.
    watcher_->onFileChanged(a, FileAction::CREATED);
    watcher_->onFileChanged(a, FileAction::MODIFIED);
    watcher_->onFileChanged(b, FileAction::CREATED);
    watcher_->onFileChanged(b, FileAction::REMOVED);
    auto queued = Queued();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].path, a);
    EXPECT_EQ(queued[0].action, FileAction::MODIFIED);
    EXPECT_EQ(queued[1].action, FileAction::CREATED);  // a newer REMOVED leaves a CREATED
    EXPECT_EQ(queued[2].action, FileAction::REMOVED);
    EXPECT_TRUE(HasLine(log_.Lines(), "[CacheWatcher] Delaying MODIFIED : " + a.string()));

    auto const before = std::chrono::system_clock::now();
    // The old and the new name arrive as two changes. The second completes the first, giving one
    // entry with the new name as its path and the old one in oldPath.
    watcher_->onFileChanged(a, FileAction::RENAMED_OLD);
    watcher_->onFileChanged(b, FileAction::RENAMED_NEW);
    watcher_->onFileChanged(c, FileAction::RENAMED_NEW);  // no partner left
    EXPECT_TRUE(HasLine(log_.Lines(), "[CacheWatcher] Updated rename RENAMED NEW : " + b.string()));
    queued = Queued();
    ASSERT_EQ(queued.size(), 2u);
    // The pair is due 1 s after its second half, before c at the 1000 ms default delay.
    EXPECT_EQ(queued[0].path, b);
    EXPECT_EQ(queued[0].action, FileAction::RENAMED_NEW);
    EXPECT_EQ(queued[0].oldPath, a);
    EXPECT_EQ(queued[1].path, c);
    EXPECT_TRUE(queued[1].oldPath.empty());
    // Less than a second went by, so the entries were handed out before they were due and in the
    // order of their due times.
    EXPECT_LT(std::chrono::system_clock::now() - before, 1s);
}

TEST_F(WatcherTest, AFolderModificationIsSkippedOnlyForChangesBelowIt) {
    auto const folder = Mirror("fs1/jobs/a/b");
    // The text "/a/b" is also the beginning of "/a/bc/x.pdf", so the comparison has to end at a
    // separator. With a plain prefix the folder's change would be lost here.
    watcher_->onFileChanged(Mirror("fs1/jobs/a/bc/x.pdf"), FileAction::CREATED);
    watcher_->onFileChanged(folder, FileAction::MODIFIED);  // "/a/b" does not cover "/a/bc/x"
    EXPECT_EQ(Queued().size(), 2u);

    // With a change of a file inside it already queued, the folder's own modification adds nothing
    // and is dropped.
    watcher_->onFileChanged(folder / "x.pdf", FileAction::CREATED);
    watcher_->onFileChanged(folder, FileAction::MODIFIED);
    auto const queued = Queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].path, folder / "x.pdf");
    EXPECT_TRUE(HasLine(log_.Lines(), "[CacheWatcher] Skipping MODIFIED : " + folder.string()));
}

TEST_F(WatcherTest, OwnDownloadsCountWithinOneSecondOfTheirAccessTimeAndAreConsumed) {
    auto const file = Mirror("fs1/jobs/Report.PDF");
    WriteFile(file);
    // The offsets are relative to the moment of registration. One second either way still counts
    // as the agent's own download, two seconds mean that somebody used the file at another time.
    struct Case {
        std::chrono::seconds offset;
        bool own;
    } const cases[] = {{-1s, true}, {0s, true}, {1s, true}, {2s, false}, {-2s, false}};
    for (auto const& c : cases) {
        // Registered again for each case, because asking uses the registration up.
        watcher_->AddDownloadedPath(Mirror("fs1/jobs/report.pdf"));  // any case matches
        SetAccessTime(file, c.offset);
        EXPECT_EQ(watcher_->IsRecentlyDownloaded(file), c.own) << c.offset.count();
        EXPECT_FALSE(watcher_->IsRecentlyDownloaded(file)) << "consumed";
    }
    // A file gone by then is taken as the agent's own change.
    watcher_->AddDownloadedPath(Mirror("fs1/jobs/gone.pdf"));
    EXPECT_TRUE(watcher_->IsRecentlyDownloaded(Mirror("fs1/jobs/gone.pdf")));

    // Removals work the same way: any case matches, and the first question consumes the entry, so
    // a second removal of that path counts as the user's.
    watcher_->AddDeletedPath(Mirror("fs1/jobs/Old.pdf"));
    EXPECT_TRUE(watcher_->IsDeletedPath(Mirror("fs1/jobs/OLD.pdf")));
    EXPECT_FALSE(watcher_->IsDeletedPath(Mirror("fs1/jobs/Old.pdf")));
    // Withdrawing a notice ignores case as well, and afterwards the path's removal is the user's
    // again.
    watcher_->AddDeletedPath(Mirror("fs1/jobs/kept.pdf"));
    watcher_->RemoveDeletedPath(Mirror("fs1/jobs/KEPT.pdf"));
    EXPECT_FALSE(watcher_->IsDeletedPath(Mirror("fs1/jobs/kept.pdf")));
}

TEST(IgnoreableExtensions, MatchTheLastDotOfTheNameIgnoringCase) {
    // Each piece between commas gets a dot in front and keeps its case; ignoring case is left to
    // the comparison.
    auto const set = ParseIgnoreableExtensions("tmp,BAK");
    EXPECT_EQ(set, (std::set<std::string>{".tmp", ".BAK"}));
    struct Case {
        char const* path;
        bool skipped;
    } const cases[] = {
        {"/w/a.tmp", true}, {"/w/a.TMP", true},      {"/w/b.bak", true}, {"/w/a.tmp2", false},
        {"/w/tmp", false},  {"/w/a.tmp.pdf", false}, {"/w/.tmp", true},  {"/w/x.tmp/y", false},
    };
    // What counts is the part from the last dot of the file's own name. So "a.tmp.pdf" is a .pdf,
    // "tmp" has no extension, ".tmp" is all extension, and the dot in the folder "x.tmp" means
    // nothing for the file "y".
    for (auto const& c : cases) {
        EXPECT_EQ(HasIgnoreableExtension(c.path, set), c.skipped) << c.path;
    }
    // An empty setting gives the lone "."; a name ending in a dot matches it.
    auto const empty = ParseIgnoreableExtensions("");
    EXPECT_EQ(empty, (std::set<std::string>{"."}));
    EXPECT_TRUE(HasIgnoreableExtension("/w/a.", empty));
    EXPECT_FALSE(HasIgnoreableExtension("/w/a", empty));
    // The parent entry ".." ends in a dot too, but it is no file name and must not match.
    EXPECT_FALSE(HasIgnoreableExtension("/w/..", empty));
    // The pieces "a", "" and "b" become ".a", "." and ".b".
    EXPECT_EQ(ParseIgnoreableExtensions("a,,b").size(), 3u);  // the empty piece is kept
}

// Against the server test double.
class PushTest : public WatcherTest {
  protected:
    // The test certificates are made once for the suite. Trusting them applies to the whole
    // process, so the watcher's connections accept the server double.
    static void SetUpTestSuite() {
        pki_ = std::make_unique<CorvaneTest::TestPki>();
        pki_->TrustInThisProcess();
    }
    static void TearDownTestSuite() { pki_.reset(); }
    void SetUp() override {
        if (!gPrivateNetwork) {
            // TearDown runs after a skip as well, so it checks the same flag: the base's SetUp has
            // not run by then, and there is no folder or watcher to take down.
            GTEST_SKIP() << "no private network namespace for port 443";
        }
        WatcherTest::SetUp();
        file_ = Mirror("fs1/jobs/a.pdf");
        // Five bytes against the three of the server's "old", so the contents tell whether an
        // upload arrived.
        WriteFile(file_, "12345");
    }
    void TearDown() override {
        if (!gPrivateNetwork) {
            return;
        }
        // The watcher goes first because its pushes may still be talking to the server. The file
        // service is built on the HTTPS server and goes before it.
        watcher_.reset();
        files_.reset();
        server_.reset();
        WatcherTest::TearDown();
    }
    // Until this, nothing listens on the port: the server cannot be reached.
    void StartServer() {
        server_ = std::make_unique<CorvaneTest::HttpsServer>(
            *pki_, CorvaneTest::TestPki::Leaf::Good, kHost, 443);
        files_ = std::make_unique<CorvaneTest::FileService>(*server_);
        // The server names the same file differently: the mirror's fs1/jobs/a.pdf is
        // containers/jobs@fs1/a.pdf there. The last argument is its modification time in
        // milliseconds.
        files_->PutFile("containers/jobs@fs1/a.pdf", "old", 1000);
    }
    void SignIn() { sessions_.AddSessionID(kHost, files_->IssueSession()); }
    // The fault serves one request and is then gone. A test that expects several failing pushes
    // has to call this before each of them.
    void AnswerOnce(unsigned status, std::string body) {
        CorvaneTest::FileService::Fault fault;
        fault.status = status;
        fault.body = std::move(body);
        fault.times = 1;
        files_->Inject(fault);
    }
    // Reads the offline queue back from the database, sorted so that the expected lists do not
    // depend on the order of its rows, and checks on the way that they all belong to the one host.
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        for (auto const& host : database_->GetHostsToSync()) {
            EXPECT_EQ(host, kHost);
        }
        for (auto const& path : database_->GetPathsToSync()) {
            rows.push_back(path);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Empty both for a file the server does not have and for one without contents; ServerBytesOf
    // tells the two apart.
    std::string ServerBytes() const {
        auto const entry = files_->Find("containers/jobs@fs1/a.pdf");
        return entry ? entry->bytes : std::string();
    }
    // Gives the session header of each metadata request for a.pdf. A push begins by asking for the
    // metadata, so the length counts the push attempts and the values show which session each one
    // used.
    std::vector<std::string> MetaRequests() const {
        std::vector<std::string> sessions;
        for (auto const& r : files_->Requests()) {
            if (r.target == "/cv/containers/jobs@fs1/a.pdf?meta=1") {
                sessions.push_back(r.Header("Corvane-Session"));
            }
        }
        return sessions;
    }

    // The requests the double received for one mirror file of the share.
    std::vector<CorvaneTest::FileService::Request> RequestsFor(std::string const& name,
                                                               std::size_t from = 0) const {
        std::vector<CorvaneTest::FileService::Request> found;
        auto const all = files_->Requests();
        std::string const target = "/cv/containers/jobs@fs1/" + name;
        // Starting at an index lets a test look just at the requests that came after a point it
        // noted earlier.
        for (std::size_t i = from; i < all.size(); ++i) {
            auto const& r = all[i];
            // The name has to end where the target ends or at its query. Otherwise the requests
            // for "x.txt" would include those for a longer name such as "x.txt2".
            if (r.target.compare(0, target.size(), target) == 0 &&
                (r.target.size() == target.size() || r.target[target.size()] == '?')) {
                found.push_back(r);
            }
        }
        return found;
    }
    // Asks the condition before the clock, so one that already holds succeeds even with a limit of
    // zero. It returns false at the deadline and leaves the reporting to the caller.
    static bool WaitFor(std::chrono::milliseconds limit, std::function<bool()> const& done) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // A mirror file that is in step with the server as recorded, then changed on both sides:
    // its next push asks the user. The server's copy is gone when serverBytes is empty.
    void MakeConflict(std::string const& name, std::string const& serverBytes) {
        auto const path = Mirror("fs1/jobs/" + name);
        WriteFile(path, "mirror " + name);
        // The record says 1000 seconds and 3 bytes. The mirror file was written just now and the
        // server's copy is dated 2000000 ms, which is 2000 seconds, so neither side matches the
        // record and the push has to ask.
        database_->AddSyncedFile(path.string(), "file", 1000, 3);
        if (!serverBytes.empty()) {
            files_->PutFile("containers/jobs@fs1/" + name, serverBytes, 2000000);
        }
    }
    std::string ServerBytesOf(std::string const& name) const {
        auto const entry = files_->Find("containers/jobs@fs1/" + name);
        return entry ? entry->bytes : std::string("(none)");
    }

    static inline std::unique_ptr<CorvaneTest::TestPki> pki_;
    std::unique_ptr<CorvaneTest::HttpsServer> server_;
    std::unique_ptr<CorvaneTest::FileService> files_;
    fs::path file_;
};

TEST_F(PushTest, AModifiedFileIsUploadedWithItsHostsSession) {
    StartServer();
    SignIn();
    // Called directly, the event is pushed on the test's own thread, past queue and delay, and its
    // results can be checked as soon as the call returns.
    watcher_->HandleFileSystemEvent({file_, FileAction::MODIFIED, {}});
    auto const sessions = MetaRequests();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0], sessions_.GetSessionID(kHost));
    EXPECT_EQ(ServerBytes(), "12345");
    auto const entries = activities_.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, file_);
    EXPECT_EQ(entries[0].type, ACTIVITY_UPLOAD);
    ASSERT_FALSE(entries[0].calls.empty());
    EXPECT_EQ(entries[0].calls.front(), "progress");  // the upload's reports reach the entry
    EXPECT_EQ(entries[0].calls.back(), "finished");
    EXPECT_TRUE(HasLine(log_.Lines(), "(MODIFIED)"));
}

TEST_F(PushTest, OwnChangesAndIgnoredFilesMakeNoEntryAndNoCall) {
    StartServer();
    SignIn();
    watcher_->AddDownloadedPath(file_);
    // The access time decides whether a registered download is still the agent's own change, so it
    // is set to the moment of registration.
    SetAccessTime(file_, 0s);
    watcher_->HandleFileSystemEvent({file_, FileAction::MODIFIED, {}});
    watcher_->AddDeletedPath(Mirror("fs1/jobs/gone.pdf"));
    watcher_->HandleFileSystemEvent({Mirror("fs1/jobs/gone.pdf"), FileAction::REMOVED, {}});
    // The name ends in a dot and so matches the lone "." that an empty extension setting gives.
    watcher_->HandleFileSystemEvent({Mirror("fs1/jobs/name."), FileAction::CREATED, {}});
    EXPECT_TRUE(files_->Requests().empty());
    EXPECT_TRUE(activities_.Entries().empty());
    auto const lines = log_.Lines();
    EXPECT_TRUE(HasLine(lines, "Skipping event for recently downloaded " + file_.string()));
    EXPECT_TRUE(HasLine(lines, "Skipping event for recently deleted "));
    EXPECT_TRUE(HasLine(lines, "Skipping event since ignoreable file extension "));
}

TEST_F(PushTest, AChangeMadeOfflineIsQueuedAndPushedWhenTheServerIsBack) {
    // Nothing listens on the port yet, so the connection fails and the change goes to the offline
    // queue instead of being lost.
    watcher_->HandleFileSystemEvent({file_, FileAction::MODIFIED, {}});
    EXPECT_TRUE(HasLine(log_.Lines(),
                        "WARNING: Postponing handling of file system event "
                        "MODIFIED for " +
                            file_.string() + " until we are back online - "));
    EXPECT_EQ(Rows(), (std::vector<std::string>{file_.string()}));
    // The user interface hears once that the host is offline.
    EXPECT_EQ(questions_.OnlineNotices(),
              (std::vector<std::pair<std::string, bool>>{{kHost, false}}));
    auto entries = activities_.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].calls.empty());  // neither finished nor failed

    // Still offline: the row stays, the pass reports failure.
    EXPECT_FALSE(watcher_->Resync());
    EXPECT_EQ(Rows().size(), 1u);

    StartServer();
    SignIn();
    EXPECT_TRUE(watcher_->Resync());
    EXPECT_TRUE(HasLine(log_.Lines(), "[CacheWatcher] Good news: 127.0.0.1 is back online!"));
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(questions_.OnlineNotices().back(), std::make_pair(std::string(kHost), true));
    // The two attempts made offline did not reach the server, so the push after its return is the
    // one request seen.
    EXPECT_EQ(MetaRequests().size(), 1u);
    EXPECT_EQ(ServerBytes(), "12345");
    EXPECT_TRUE(HasLine(log_.Lines(), "(OFFLINE)"));
    entries = activities_.Entries();
    // The retry that failed ends in a plain "finished", which does not keep the entry. The one
    // that worked is kept, so the user can see that the delayed change went through.
    ASSERT_EQ(entries.size(), 3u);  // the event's, and one per retry
    EXPECT_EQ(entries[1].calls, (std::vector<std::string>{"finished"}));
    EXPECT_EQ(entries[2].type, ACTIVITY_SYNC);
    EXPECT_EQ(entries[2].calls.back(), "finished kept");
}

TEST_F(PushTest, TransientServerErrorsKeepTheChange) {
    StartServer();
    SignIn();
    // The server's own errors, a timeout and too many requests may all pass with time. Each is
    // tried once on a fresh change and once on a queued row, and the row has to survive both.
    for (unsigned const status : {503u, 500u, 408u, 429u}) {
        AnswerOnce(status, "busy");
        watcher_->HandleFileSystemEvent({file_, FileAction::MODIFIED, {}});
        EXPECT_EQ(Rows(), (std::vector<std::string>{file_.string()})) << status;
        AnswerOnce(status, "busy");
        EXPECT_FALSE(watcher_->Resync()) << status;
        EXPECT_EQ(Rows().size(), 1u) << status;
        // Clears the queue, so that the next status starts without a row left by this one.
        database_->RemoveFileToSync(file_.string());
    }
    // A refusal that is no passing trouble drops the row and is shown on the entry.
    database_->AddFileToSync(file_.string(), kHost);
    AnswerOnce(403, "UPGRADE_TO_LATEST_SYNCER");
    // True means that no row is left to retry and not that the upload worked: the server refused
    // this change, and repeating it would not help.
    EXPECT_TRUE(watcher_->Resync());
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(activities_.Entries().back().calls,
              (std::vector<std::string>{"shown 403", "finished kept"}));
}

TEST_F(PushTest, ARowOlderThanThirtyDaysIsDroppedWithoutAServerCall) {
    StartServer();
    SignIn();
    database_->AddFileToSync(file_.string(), kHost);
    // A second connection to the same database file, used to age the row, since the test has no
    // other way to set a queued row's time.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root_ / "state.db").c_str(), &db), SQLITE_OK);
    auto const old = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() -
                     2592000 - 5;
    // The limit is 30 days of 86400 seconds, 2592000 in all, and the row is made five seconds
    // older than that. The one row in the table needs no condition.
    auto const sql = "UPDATE FileToSync SET mod = " + std::to_string(old);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_TRUE(watcher_->Resync());
    EXPECT_TRUE(Rows().empty());
    // The age is checked before the server is asked and before an entry is made, so the user sees
    // nothing of a dropped row.
    EXPECT_TRUE(files_->Requests().empty());
    EXPECT_TRUE(activities_.Entries().empty());
}

TEST_F(PushTest, ARefusedSessionAsksForASignInAndPushesAgain) {
    StartServer();  // no session for the host yet: the server answers 401
    questions_.AnswerSignIn(files_->IssueSession());
    watcher_->HandleFileSystemEvent({file_, FileAction::MODIFIED, {}});
    EXPECT_EQ(questions_.SignInHosts(), (std::vector<std::string>{kHost}));
    auto const sessions = MetaRequests();
    // The first request is refused, and the second carries the session that the sign-in brought.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1], sessions_.GetSessionID(kHost));
    auto const entries = activities_.Entries();
    // Each attempt has an entry of its own. The refused one ends as finished and not as failed,
    // because the change is about to be tried again.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].calls, (std::vector<std::string>{"finished"}));
    EXPECT_EQ(entries[1].calls.back(), "finished");
    EXPECT_EQ(ServerBytes(), "12345");

    // A cancel fails the entry with the server's 401.
    sessions_.AddSessionID(kHost, "stale");
    questions_.AnswerSignIn(std::nullopt);
    watcher_->HandleFileSystemEvent({file_, FileAction::MODIFIED, {}});
    EXPECT_EQ(activities_.Entries().back().calls, (std::vector<std::string>{"failed kept"}));
    EXPECT_TRUE(HasLine(log_.Lines(), "for " + file_.string() + " : HTTP 401 - "));
    // A canceled sign-in does not put the change into the offline queue.
    EXPECT_TRUE(Rows().empty());

    // The same for a queued row: the cancel is logged and the row stays.
    database_->AddFileToSync(file_.string(), kHost);
    questions_.AnswerSignIn(std::nullopt);
    // A row that was already queued is treated differently from a fresh change: the cancel leaves
    // it for a later pass, which reports failure.
    EXPECT_FALSE(watcher_->Resync());
    EXPECT_TRUE(HasLine(log_.Lines(), "[CacheWatcher] User canceled sign in for 127.0.0.1"));
    EXPECT_EQ(Rows().size(), 1u);
    questions_.AnswerSignIn(files_->IssueSession());
    EXPECT_TRUE(watcher_->Resync());
    EXPECT_TRUE(Rows().empty());
    // One sign-in for the first push, one for the canceled push, and one for each of the two
    // passes over the row.
    EXPECT_EQ(questions_.SignInHosts().size(), 4u);
}

// The mirror-path Delete and Rename are not built yet: these pushes end in their errors.
TEST_F(PushTest, RemovalsAndRenamesReachTheServer) {
    StartServer();
    SignIn();
    // Without its partner a rename is pushed as a change of the new name, with a rename entry.
    watcher_->HandleFileSystemEvent({file_, FileAction::RENAMED_NEW, {}});
    EXPECT_EQ(activities_.Entries().back().type, ACTIVITY_RENAME);
    EXPECT_EQ(ServerBytes(), "12345");

    // A file removed from the mirror, in step with the server before, is deleted there.
    auto const gone = Mirror("fs1/jobs/gone.pdf");
    files_->PutFile("containers/jobs@fs1/gone.pdf", "g", 1000);
    database_->AddSyncedFile(gone.string(), "file", 1, 1);
    watcher_->HandleFileSystemEvent({gone, FileAction::REMOVED, {}});
    EXPECT_EQ(activities_.Entries().back().type, ACTIVITY_REMOVE);
    EXPECT_FALSE(files_->Find("containers/jobs@fs1/gone.pdf"));

    // A rename pair renames the server's copy.
    auto const renamed = Mirror("fs1/jobs/renamed.pdf");
    fs::rename(file_, renamed);
    watcher_->HandleFileSystemEvent({renamed, FileAction::RENAMED_NEW, file_});
    EXPECT_EQ(activities_.Entries().back().type, ACTIVITY_RENAME);
    EXPECT_TRUE(files_->Find("containers/jobs@fs1/renamed.pdf"));
    EXPECT_FALSE(files_->Find("containers/jobs@fs1/a.pdf"));

    // A queued row whose file is gone is deleted on the server.
    auto const queued = Mirror("fs1/jobs/queued.pdf");
    files_->PutFile("containers/jobs@fs1/queued.pdf", "q", 1000);
    database_->AddSyncedFile(queued.string(), "file", 1, 1);
    database_->AddFileToSync(queued.string(), kHost);
    EXPECT_TRUE(watcher_->Resync());
    EXPECT_FALSE(files_->Find("containers/jobs@fs1/queued.pdf"));
    EXPECT_TRUE(Rows().empty());
}

TEST_F(PushTest, ChangesStillWaitingAtTheStopBecomeRows) {
    auto const a = Mirror("fs1/jobs/x.pdf");
    auto const b = Mirror("fs1/jobs/y.pdf");
    watcher_->Start();
    // Stop follows at once, within the default delay of 1000 ms, so none of these changes is due
    // and all of them have to be saved as rows.
    watcher_->onFileChanged(file_, FileAction::MODIFIED);
    watcher_->onFileChanged(a, FileAction::RENAMED_OLD);
    watcher_->onFileChanged(b, FileAction::RENAMED_NEW);
    watcher_->onFileChanged(Mirror("fs1/jobs/t.pdf."), FileAction::CREATED);  // ignored
    watcher_->Stop();
    // The rename waits as one entry and gives two rows, one for the old name and one for the new,
    // so that the next run can settle both. The name with the trailing dot is ignored here too.
    EXPECT_EQ(Rows(), (std::vector<std::string>{file_.string(), a.string(), b.string()}));
    EXPECT_EQ(questions_.OnlineNotices(), (std::vector<std::pair<std::string, bool>>{}));
}

TEST_F(PushTest, TheRetryThreadReportsQueuedHostsAndRetriesAfterItsPeriod) {
    StartServer();
    SignIn();
    database_->AddFileToSync(file_.string(), kHost);
    // Shortened so that the retry falls well within the five seconds the test waits.
    watcher_->SetRetryPeriod(200ms);
    watcher_->Start();
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (!Rows().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(Rows().empty());
    auto const notices = questions_.OnlineNotices();
    ASSERT_GE(notices.size(), 2u);
    // On its start the thread first reports each host with queued rows as offline; the successful
    // retry then reports it as back.
    EXPECT_EQ(notices[0], std::make_pair(std::string(kHost), false));
    EXPECT_EQ(notices[1], std::make_pair(std::string(kHost), true));
    watcher_->Stop();
}

TEST_F(PushTest, TenQuickSavesOfOneFileArePushedOnce) {
    StartServer();
    SignIn();
    watcher_->Start();
    std::this_thread::sleep_for(300ms);  // the directory watcher is up
    // The saves are 200 ms apart, less than the delay of one second, so each new MODIFIED replaces
    // the waiting one and starts the wait again.
    for (int i = 0; i < 10; ++i) {
        std::ofstream(file_.string(), std::ios::binary | std::ios::app) << i;
        std::this_thread::sleep_for(200ms);
    }
    auto const last = std::chrono::steady_clock::now();
    auto const deadline = last + 5s;
    while (MetaRequests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1500ms);  // nothing else follows
    watcher_->Stop();
    auto const requests = files_->Requests();
    ASSERT_EQ(MetaRequests().size(), 1u);
    // The clock was read 200 ms after the last save, so a full delay of 1000 ms leaves about 800
    // ms from there. The lower bound allows for timing errors.
    EXPECT_GE(requests[0].start - last, 700ms);  // about the delay after the last save
    EXPECT_TRUE(HasLine(log_.Lines(), "[CacheWatcher] Delaying MODIFIED : " + file_.string()));
}

TEST_F(PushTest, AFileThatCannotBeOpenedAndWasJustWrittenIsRequeued) {
    ::chmod(file_.c_str(), 0);
    // A privileged user can open the file whatever its mode says, and then the case cannot be
    // produced.
    if (std::ifstream(file_.string())) {
        GTEST_SKIP() << "this user reads any file";
    }
    watcher_->HandleFileSystemEvent({file_, FileAction::MODIFIED, {}});
    EXPECT_TRUE(HasLine(log_.Lines(), "Requeuing MODIFIED file is still being written: "));
    // The event went back into the queue without an activity entry, so nothing is shown for a push
    // that has not begun.
    EXPECT_EQ(Queued().size(), 1u);
    EXPECT_TRUE(activities_.Entries().empty());
}

// The user leaves one conflict unanswered; the changes of every other file are pushed in their
// order meanwhile, the file in question keeps its own later changes behind the answer, and once
// answered it is pushed and nothing else is sent.
TEST_F(PushTest, AnUnansweredQuestionHoldsOnlyItsOwnFile) {
    StartServer();
    SignIn();
    HeldQuestions questions;
    // Set up before Start, so the write that prepares the file is not reported; the save below is
    // what leads to the question.
    MakeConflict("q.txt", "server q");
    auto const q = Mirror("fs1/jobs/q.txt");
    watcher_->Start();
    std::this_thread::sleep_for(300ms);  // the directory watcher is up
    WriteFile(q, "user q 1");
    ASSERT_TRUE(questions.WaitAsked(1, 20s));
    std::this_thread::sleep_for(300ms);
    WriteFile(q, "user q 2");  // behind the question

    constexpr int kFiles = 1000;
    auto const name = [](int i) {
        std::ostringstream text;
        text << "o-" << std::setw(4) << std::setfill('0') << i << ".txt";
        return text.str();
    };
    auto const started = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
        WriteFile(Mirror("fs1/jobs/" + name(i)), "other " + std::to_string(i));
        // A pause after every 25 files spreads the thousand writes over 40 pauses, about 20
        // seconds in all, so that changes keep arriving while pushes are running.
        if (i % 25 == 24) {
            std::this_thread::sleep_for(500ms);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    auto const allThere = [&] {
        // Runs from the last file to the first. The last ones written are the likeliest to be
        // missing, so an incomplete set is usually noticed after a few lookups.
        for (int i = kFiles; i-- > 0;) {
            if (!files_->Find("containers/jobs@fs1/" + name(i))) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(WaitFor(90s, allThere)) << files_->Paths().size() << " paths on the server";
    EXPECT_EQ(questions.Asked(), (std::vector<std::string>{"q.txt"}));
    // The push waiting for its answer is counted as set aside and takes no place that the other
    // files need.
    EXPECT_EQ(watcher_->SetAsidePushes(), 1u);

    // Each once (the pushes of different files overlap, so their order is the lanes' business).
    std::vector<std::string> uploads;
    for (auto const& r : files_->Requests()) {
        if (r.method == "POST" && r.target.find("/o-") != std::string::npos) {
            // The query is cut off, so that two uploads of one file compare as equal.
            uploads.push_back(r.target.substr(0, r.target.find('?')));
        }
    }
    ASSERT_EQ(uploads.size(), static_cast<std::size_t>(kFiles));
    std::sort(uploads.begin(), uploads.end());
    // After the sort a file uploaded twice would stand next to itself; finding no such pair,
    // together with the count, means one upload for each file.
    EXPECT_EQ(std::adjacent_find(uploads.begin(), uploads.end()), uploads.end());
    for (int i : {0, 499, 999}) {
        EXPECT_EQ(ServerBytesOf(name(i)), "other " + std::to_string(i));
    }
    // The file in question saw its metadata asked once, nothing more.
    EXPECT_EQ(RequestsFor("q.txt").size(), 1u);
    EXPECT_EQ(ServerBytesOf("q.txt"), "server q");

    std::size_t const before = files_->Requests().size();
    questions.Answer(2);  // the mirror's copy wins
    // The push was stopped by the first save, but the file is uploaded as it is when the answer
    // comes, with the contents of the second.
    ASSERT_TRUE(WaitFor(10s, [&] { return ServerBytesOf("q.txt") == "user q 2"; }));
    ASSERT_TRUE(WaitFor(5s, [&] { return watcher_->SetAsidePushes() == 0; }));
    std::this_thread::sleep_for(2500ms);  // the mirror is quiet: nothing else follows
    auto const after = files_->Requests();
    for (std::size_t i = before; i < after.size(); ++i) {
        EXPECT_NE(after[i].target.find("/q.txt"), std::string::npos) << after[i].target;
    }
    // The answer's upload, and the change held behind it, which brings the server's time to the
    // mirror copy's; nothing is asked again.
    std::size_t posts = 0;
    for (auto const& r : RequestsFor("q.txt", before)) {
        posts += r.method == "POST" ? 1 : 0;
    }
    EXPECT_GE(posts, 1u);
    EXPECT_LE(posts, 2u);
    auto const entry = files_->Find("containers/jobs@fs1/q.txt");
    ASSERT_TRUE(entry);
    // The server keeps milliseconds and the file system call returns seconds. After the upload
    // both sides carry the same time, so later checks see the file as in step.
    EXPECT_EQ(entry->modifiedMs / 1000, fs::last_write_time(q));
    EXPECT_EQ(questions.Asked().size(), 1u);
    watcher_->Stop();
}

TEST_F(PushTest, DifferentFilesArePushedAtOnceAFilesOwnChangesInTurn) {
    StartServer();
    SignIn();
    watcher_->Start();
    std::this_thread::sleep_for(300ms);  // the directory watcher is up
    // Each upload is held until the other has arrived: pushed one after the other, the first
    // would be held the whole ten seconds and end before the second began.
    CorvaneTest::FileService::Fault together;
    together.kind = CorvaneTest::FileService::FaultKind::Rendezvous;
    together.method = "POST";
    together.together = 2;
    together.delay = 10s;
    // Twice, because both uploads have to be held for each to meet the other.
    together.times = 2;
    files_->Inject(together);
    WriteFile(Mirror("fs1/jobs/x.txt"), "x");
    WriteFile(Mirror("fs1/jobs/y.txt"), "y");
    ASSERT_TRUE(WaitFor(
        30s, [&] { return ServerBytesOf("x.txt") == "x" && ServerBytesOf("y.txt") == "y"; }));
    auto const uploadsOf = [&](std::string const& name, std::size_t from) {
        std::vector<CorvaneTest::FileService::Request> posts;
        for (auto const& r : RequestsFor(name, from)) {
            if (r.method == "POST") {
                posts.push_back(r);
            }
        }
        return posts;
    };
    auto const x = uploadsOf("x.txt", 0);
    auto const y = uploadsOf("y.txt", 0);
    ASSERT_EQ(x.size(), 1u);
    ASSERT_EQ(y.size(), 1u);
    // The later start lies before the earlier end, so the two uploads were under way at the same
    // time.
    EXPECT_LT(std::max(x[0].start, y[0].start), std::min(x[0].end, y[0].end));

    // A change made while the file's upload is held waits for that upload to end.
    CorvaneTest::FileService::Fault slow;
    slow.kind = CorvaneTest::FileService::FaultKind::Delay;
    slow.method = "POST";
    // Limited to z.txt and to one upload, so the second upload of the same file runs at full speed
    // and shows that it really waited.
    slow.pathPrefix = "/cv/containers/jobs@fs1/z.txt";
    slow.delay = 3s;
    slow.times = 1;
    files_->Inject(slow);
    std::size_t const from = files_->Requests().size();
    auto const z = Mirror("fs1/jobs/z.txt");
    WriteFile(z, "z 1");
    // The second save has to fall into the time the first upload is held, so the test goes on as
    // soon as the double lists that upload.
    ASSERT_TRUE(WaitFor(20s, [&] { return !uploadsOf("z.txt", from).empty(); }));
    WriteFile(z, "z 22");
    ASSERT_TRUE(WaitFor(30s, [&] { return ServerBytesOf("z.txt") == "z 22"; }));
    auto const posts = uploadsOf("z.txt", from);
    ASSERT_EQ(posts.size(), 2u);
    // "z 1" has three bytes and "z 22" has four, so the lengths show which state of the file each
    // upload carried.
    EXPECT_EQ(posts[0].bodyLength, 3u);
    EXPECT_EQ(posts[1].bodyLength, 4u);
    // For one file the order matters: overlapping uploads could leave the older contents on the
    // server.
    EXPECT_GE(posts[1].start, posts[0].end);
    watcher_->Stop();
}

// A stop takes back the open questions; what waited on them is kept for the next start.
TEST_F(PushTest, WhatWaitsOnAQuestionAtTheStopBecomesRows) {
    StartServer();
    SignIn();
    HeldQuestions questions;
    MakeConflict("q.txt", "server q");
    MakeConflict("r.txt", "server r");
    auto const q = Mirror("fs1/jobs/q.txt");
    auto const r = Mirror("fs1/jobs/r.txt");
    watcher_->Start();
    std::this_thread::sleep_for(300ms);
    WriteFile(q, "user q");
    WriteFile(r, "user r");
    // Two open questions at the same time show that one unanswered conflict does not keep another
    // file from being asked about.
    ASSERT_TRUE(questions.WaitAsked(2, 20s));  // both wait at once
    WriteFile(q, "user q again");
    // Longer than the default delay of one second, so the second change of q.txt has left the
    // queue and is held behind the open question.
    std::this_thread::sleep_for(1500ms);  // due, and waiting behind the question
    // The pushing threads sit in ResolveConflict until an answer or a cancel comes, so the cancel
    // has to precede Stop for it to end within its five seconds.
    questions.Cancel();
    auto const stopping = std::chrono::steady_clock::now();
    watcher_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    // Two changes of q.txt, one in question and one behind it, become a single row.
    EXPECT_EQ(Rows(), (std::vector<std::string>{q.string(), r.string()}));
    EXPECT_EQ(ServerBytesOf("q.txt"), "server q");
    EXPECT_EQ(ServerBytesOf("r.txt"), "server r");
}

// Whatever the watcher's own pushes change in the mirror (a download, a removal, a kept copy) is
// registered as the agent's own: once the mirror is quiet, no request follows.
TEST_F(PushTest, NoRequestFollowsAPushOrAConflictsAnswer) {
    StartServer();
    SignIn();
    watcher_->Start();
    std::this_thread::sleep_for(300ms);
    // Waits for the expected result, notes how many requests there are, and fails on each one that
    // comes within the next 2.5 seconds. That is more than twice the delay, so an echo of the
    // agent's own change would be due and sent by then.
    auto const quietAfter = [&](std::function<bool()> const& done, char const* what) {
        ASSERT_TRUE(WaitFor(10s, done)) << what;
        std::size_t const count = files_->Requests().size();
        std::this_thread::sleep_for(2500ms);
        auto const requests = files_->Requests();
        for (std::size_t i = count; i < requests.size(); ++i) {
            ADD_FAILURE() << what << ": then " << requests[i].method << " " << requests[i].target;
        }
    };

    WriteFile(Mirror("fs1/jobs/n.txt"), "new");
    quietAfter([&] { return ServerBytesOf("n.txt") == "new"; }, "a push");

    // The server deleted e.txt, the user saved it: the server's state wins.
    MakeConflict("e.txt", "");
    questions_.AnswerConflict(1);
    WriteFile(Mirror("fs1/jobs/e.txt"), "saved");
    quietAfter([&] { return !fs::exists(Mirror("fs1/jobs/e.txt")); }, "a removal");

    // Both changed f.txt: the server's copy wins and is downloaded.
    MakeConflict("f.txt", "server f");
    questions_.AnswerConflict(1);
    WriteFile(Mirror("fs1/jobs/f.txt"), "saved f");
    quietAfter(
        [&] {
            // A missing or half-replaced file just reads as other text, so the check is repeated
            // until the download is complete.
            std::ifstream in(Mirror("fs1/jobs/f.txt").string());
            std::string text;
            std::getline(in, text);
            return text == "server f";
        },
        "a download");

    // Both changed g.txt: both are kept.
    MakeConflict("g.txt", "server g");
    // With this answer the user's contents go to the server under the file's own name, and the
    // server's version is kept as a copy.
    questions_.AnswerConflict(3);
    WriteFile(Mirror("fs1/jobs/g.txt"), "saved g");
    quietAfter([&] { return ServerBytesOf("g.txt") == "saved g"; }, "keep both");
    // One question for each of the three files: none of the changes made by an answer led to a
    // second one.
    EXPECT_EQ(questions_.Conflicts().size(), 3u);
    watcher_->Stop();
}

// A writer that keeps the file open while it writes it in chunks further apart than the delay:
// the push waits for the close, and the server gets the whole file once.
TEST_F(PushTest, AFileHeldOpenByItsWriterIsPushedOnceWhole) {
    StartServer();
    SignIn();
    auto const big = Mirror("fs1/jobs/big.bin");
    watcher_->Start();
    std::this_thread::sleep_for(300ms);
    std::string const chunk(200000, 'c');
    {
        std::ofstream out(big.string(), std::ios::binary);
        for (int i = 0; i < 6; ++i) {
            // Flushed so that each chunk reaches the file and is reported as a change, instead of
            // sitting in the stream's buffer until the close.
            out << chunk << std::flush;
            // Longer than the delay of one second, so the change comes due between two chunks
            // while the writer still has the file open. Without the check for that, a part of the
            // file would be uploaded.
            std::this_thread::sleep_for(1400ms);
        }
    }
    // Six chunks of 200000 bytes make 1200000; a smaller size on the server does not end the wait.
    ASSERT_TRUE(WaitFor(10s, [&] { return ServerBytesOf("big.bin").size() == 6 * chunk.size(); }));
    std::this_thread::sleep_for(2000ms);
    watcher_->Stop();
    std::size_t posts = 0;
    for (auto const& r : RequestsFor("big.bin")) {
        posts += r.method == "POST" ? 1 : 0;
    }
    EXPECT_EQ(posts, 1u);
    // Shows that a push really was put off, and that the single upload is not just the result of
    // merged changes.
    EXPECT_TRUE(HasLine(log_.Lines(), "file is still being written: " + big.string()));
}

// Changed, then removed or renamed away before the change was due: the removal is its own event,
// and the change has nothing to upload (pushed, it would ask the user about a recorded file).
TEST_F(PushTest, AChangeOfAFileGoneSinceIsNotPushed) {
    StartServer();
    SignIn();
    // Dated 1000000 ms, the 1000 seconds of the record, so the server's copy counts as unchanged
    // and the missing mirror file is the sole difference.
    files_->PutFile("containers/jobs@fs1/gone.pdf", "g", 1000000);
    auto const gone = Mirror("fs1/jobs/gone.pdf");
    database_->AddSyncedFile(gone.string(), "file", 1000, 1);
    // The file was not created in the mirror at all. Each of these actions would upload it, finds
    // nothing to read and ends without a request, a question or an entry.
    for (auto const action : {FileAction::CREATED, FileAction::MODIFIED, FileAction::RENAMED_NEW}) {
        watcher_->HandleFileSystemEvent({gone, action, {}});
    }
    EXPECT_TRUE(files_->Requests().empty());
    EXPECT_TRUE(questions_.Conflicts().empty());
    EXPECT_TRUE(activities_.Entries().empty());
    watcher_->HandleFileSystemEvent({gone, FileAction::REMOVED, {}});
    EXPECT_FALSE(files_->Find("containers/jobs@fs1/gone.pdf"));
}

// A file removed before its upload: the server has nothing to delete.
TEST_F(PushTest, ADeleteTheServerAnswers404IsLoggedOnceAsInformation) {
    StartServer();
    SignIn();
    auto const gone = Mirror("fs1/jobs/never-uploaded.txt");
    watcher_->HandleFileSystemEvent({gone, FileAction::REMOVED, {}});
    auto const lines = log_.Lines();
    EXPECT_FALSE(HasLine(lines, "ERROR")) << lines.back();
    // Counted and not just searched for, because the case must not be reported a second time on
    // its way up through the push.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](std::string const& l) {
                                return l.find(
                                           "INFO [CacheWatcher] Nothing to delete on the "
                                           "server for " +
                                           gone.string()) != std::string::npos;
                            }),
              1);
    // The file is absent on both sides, which is what the removal wanted, so the entry ends as
    // finished and not as failed.
    EXPECT_EQ(activities_.Entries().back().calls, (std::vector<std::string>{"finished"}));
}

}  // namespace

int main(int argc, char** argv) {
    // Done before any test starts, so the server double can listen on port 443 without touching
    // the machine's own network. The result decides whether the push tests run or skip.
    gPrivateNetwork = qz_test::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
