// The cache map, the up-to-date checks and the resource syncs against the server test double:
// its file routes on port 443, and its "QZCMS", "pvxserver" and account services reached
// directly through the locator on port 8088. main() enters a private network namespace first.
#include "cs_calibrationsync.h"
#include "cs_syncer.h"

#include "cs_database.h"
#include "cs_scripted_questions.h"
#include "cs_threadpool.h"

#include "ExtraBoostFilesystem/FileNames.h"

#include "account_services.h"
#include "cvt_fileservice.h"
#include "cvt_httpsserver.h"
#include "locator_server.h"
#include "sync_services.h"
#include "tunnel_route.h"

#include "../../transport/tests/cs_test_log.h"
#include "qz_private_network.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <thread>

#include "aa_init.h"
#include "qz_tsocket.h"
#include "qz_turl.h"
#include "qzm_init.h"

namespace fs = boost::filesystem;
namespace td = corvane::testdouble;
using namespace CorvaneSyncer;
using CorvaneTest::FileService;
using ExtraBoostFilesystem::Uri;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Starts false, so the fixture skips its tests instead of binding ports 443 and 8088 on the real
// host unless main() has entered the namespace.
bool gPrivateNetwork = false;
constexpr char const* kHost = "127.0.0.1";

// Reads textual values only. Flags such as "FlagType" and "Result", and the URL in "P1", are held
// as other types and need their own casts.
std::string Text(QZ_TDict const& dict, char const* key) {
    return QZ_DynamicCastTo<QZ_TString>(dict[key]).c_str();
}

// Builds a flag holder in the dictionary form the CMS double takes. Name, host, application and
// flag kind vary because the tests tell holders apart by them; the email address and creation time
// are fixed.
QZ_TDict Holder(char const* name, std::string const& host, char const* app = "Other",
                std::int32_t flag = CMS_TFlagInfo::kWrite) {
    return CMS_TFlagInfo(QZ_TString(name), QZ_TString("x@example.test"), QZ_TString(host.c_str()),
                         QZ_TString(app), QZ_TString("1700000000"), QZ_TString(), flag)
        .ToDict();
}

// Uses the messaging library's own host name, which is what a sync puts in its flag. A holder made
// with it therefore counts as being on this machine.
std::string ThisHost() {
    return QZ_TSocket::HostName(false).c_str();
}

// Whatever the messaging framework sends besides the service's own methods is not counted.
std::vector<std::string> Methods(std::vector<QZ_TDict> const& requests) {
    std::vector<std::string> methods;
    for (auto const& r : requests) {
        methods.push_back(Text(r, "M"));
    }
    return methods;
}

// Compares whole lines, so a line with a varying part, such as a duration, has to be matched by
// prefix and suffix instead.
std::size_t CountLines(std::vector<std::string> const& lines, std::string const& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

// Polls every 5 ms and tests the condition before looking at the clock, so a condition that
// already holds succeeds whatever the limit. Running out of time returns false; the caller has to
// assert on the result.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ResourcesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__());
        ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_aaserver_c__());
    }
    void SetUp() override {
        // A skip returns from SetUp() at once, leaving the service pointers null and root_ empty.
        // GoogleTest still calls TearDown() afterwards, which has to cope with that state.
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for ports 443 and 8088";
        }
        if (td::Pki() == nullptr) {
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        }
        td::Pki()->TrustInThisProcess();
        Logging::SetLevel("Syncer", 10);
        root_ = fs::temp_directory_path() / fs::unique_path("cs-resources-%%%%%%%%");
        fs::create_directories(root_);
        server_ = std::make_unique<CorvaneTest::HttpsServer>(
            *td::Pki(), CorvaneTest::TestPki::Leaf::Good, kHost, 443);
        files_ = std::make_unique<FileService>(*server_);
        locator_ = std::make_unique<td::LocatorServer>();
        cms_ = std::make_unique<td::CmsService>();
        // The callback reads pvxAnswer_ anew for each request, so a test can change the service's
        // answer between two calls without building the service again.
        pvx_ =
            std::make_unique<td::PvxService>([this](QZ_TDict const&) { return pvxAnswer_.load(); });
        accounts_ = std::make_unique<td::AccountServices>(*server_, td::AccountScript{}, true);
        // The session issued by the file routes is also admitted to the account services, since
        // the syncer presents this one session string for its whole work.
        auto const session = files_->IssueSession();
        accounts_->AdmitSession(session);
        cache_ = std::make_unique<CachePathHandler>(root_, false);
        database_ = std::make_unique<Database>(root_ / "state.db");
        database_->Open();
        connections_ = std::make_unique<ConnectionPool>();
        syncer_ = std::make_unique<Syncer>(*connections_, threads_, synchronizer_, *database_,
                                           *cache_, session, kHost);
        // Both vectors grow together under the lock, so answers_[i] belongs to progress_[i]. The
        // details are copied out as a dictionary, empty when there were none, and the stored
        // pointer is cleared so that nobody follows it after the callback has returned.
        syncer_->SetProgressReporter([this](SyncProgress const& p) {
            std::lock_guard const lock(progressMutex_);
            progress_.push_back(p);
            answers_.push_back(p.details == nullptr ? QZ_TDict()
                                                    : QZ_DynamicCastTo<QZ_TDict>(*p.details));
            progress_.back().details = nullptr;
        });
        // A short pause lets the tests that wait for a flag see several refused attempts within a
        // fraction of a second.
        syncer_->SetFlagRetryPause(20ms);
    }
    // Goes from users to the things they use: the syncer holds references to the connection pool,
    // and the account and file services were built on server_, so the server goes last.
    void TearDown() override {
        syncer_.reset();
        connections_.reset();
        accounts_.reset();
        pvx_.reset();
        cms_.reset();
        locator_.reset();
        files_.reset();
        server_.reset();
        // A skipped SetUp() never chose a folder, and an empty root_ must not be handed to
        // remove_all.
        if (!root_.empty())
            fs::remove_all(root_);
    }

    fs::path Mirror(char const* url) const { return cache_->ToCacheURL(Uri(url), kHost); }
    static std::string Utf8(fs::path const& p) { return ExtraBoostFilesystem::ToUTF8String(p); }
    // A mirror folder with one file in it and its database record.
    void PopulatedFolder(char const* url, std::int64_t recordMod) {
        auto const folder = Mirror(url);
        fs::create_directories(folder);
        fs::ofstream(folder / "data.icc") << "x";
        // The record is keyed by the UTF-8 path of the mirror folder and typed by the URL scheme,
        // so "cms:r" is recorded as "cms". Its time is in seconds and a folder's size is 0.
        database_->AddSyncedFile(Utf8(folder), std::string(Uri(url).scheme().value_or("")),
                                 recordMod, 0);
    }
    // Sets the time last, because writing the bytes would move it again. Times here are in seconds
    // while the file double takes milliseconds: 1000 here equals 1000000 in PutFile().
    void LocalFile(fs::path const& path, std::time_t modified, std::string const& bytes = "abc") {
        fs::create_directories(path.parent_path());
        fs::ofstream(path) << bytes;
        fs::last_write_time(path, modified);
    }
    // Counts since the fixture was set up, not since the last call, so tests that loop compare
    // running totals or take a count beforehand.
    std::size_t CmsCalls(std::string const& method) const {
        auto const methods = Methods(cms_->Requests());
        return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
    }
    // Returns a copy taken under the lock, because a sync running in another thread may be adding
    // reports at the same time.
    std::vector<SyncProgress> Progress() const {
        std::lock_guard const lock(progressMutex_);
        return progress_;
    }
    std::vector<QZ_TDict> Answers() const {
        std::lock_guard const lock(progressMutex_);
        return answers_;
    }
    static std::string Contents(fs::path const& path) {
        fs::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::int64_t NowSeconds() { return std::time(nullptr); }
    // Only metadata was asked of the file routes: nothing was transferred.
    bool OnlyMetadata() const {
        // An empty request list passes as well. Tests that need proof of contact have to check the
        // requests or the result separately.
        auto const requests = files_->Requests();
        return std::all_of(requests.begin(), requests.end(), [](auto const& r) {
            return r.method == "GET" && r.target.ends_with("?meta=1");
        });
    }

    // Declared first, so it is constructed before the services and the syncer and destroyed after
    // them.
    cs_test::LogCapture log_;
    fs::path root_;
    std::unique_ptr<CorvaneTest::HttpsServer> server_;
    std::unique_ptr<FileService> files_;
    std::unique_ptr<td::LocatorServer> locator_;
    std::unique_ptr<td::CmsService> cms_;
    // Atomic because the test changes it while the service's callback may be reading it on another
    // thread.
    std::atomic<bool> pvxAnswer_{true};
    std::unique_ptr<td::PvxService> pvx_;
    std::unique_ptr<td::AccountServices> accounts_;
    std::unique_ptr<ConnectionPool> connections_;
    CorvaneSyncer::ThreadPool threads_{1, 2};
    TextSynchronizer synchronizer_;
    std::unique_ptr<CachePathHandler> cache_;
    std::unique_ptr<Database> database_;
    std::unique_ptr<Syncer> syncer_;
    // Guards progress_ and answers_ together; mutable so that the const readers can take it.
    mutable std::mutex progressMutex_;
    std::vector<SyncProgress> progress_;
    std::vector<QZ_TDict> answers_;
};

// --- cache map and locations -------------------------------------------------------------------

TEST_F(ResourcesTest, ContainerNamesMakeFoldersOnlyWhenTheyNameOneFolderEach) {
    // The host comes from the name or from the separate field: "jobs@fs1" gives fs1/jobs, "plates"
    // with fs2 gives fs2/plates, and "art@localhost" with fs3 gives fs3/art. "a@b@c" is kept whole
    // below fs4. A missing host, an empty name, "..", a slash or an embedded NUL makes no folder.
    // The NUL entry passes its length, 8, because a C string would end at the NUL.
    auto const listing = json{{"total", 9},
                              {"hits",
                               {{{"name", "jobs@fs1"}},
                                {{"name", "plates"}, {"host", "fs2"}},
                                {{"name", "art@localhost"}, {"host", "fs3"}},
                                {{"name", "a@b@c"}, {"host", "fs4"}},
                                {{"name", "lonely"}},
                                {{"name", "..@fs5"}},
                                {{"name", "x/y@fs6"}},
                                {{"name", "z@.."}},
                                {{"name", std::string("n\0ul@fs7", 8)}},
                                {{"name", "@fs8"}}}}};
    // A fault is also the way to script an answer: status 200 with a body of the test's own
    // replaces the container listing for one request.
    FileService::Fault fault;
    fault.pathPrefix = "/cv/containers/";
    fault.status = 200;
    fault.body = listing.dump();
    fault.times = 1;
    files_->Inject(fault);
    // These are present beforehand to show that neither the resources folder nor a plain file
    // beside the hosts is taken for a file server in the map.
    fs::create_directories(root_ / "WT" / kHost / "resources" / "fonts");
    fs::ofstream(root_ / "WT" / kHost / "notes.txt") << "a plain file";

    auto const map = syncer_->GetCacheMap();

    auto const hostFolder = root_ / "WT" / kHost;
    std::vector<std::string> made;
    // Depth 1 below the host folder is the container level, as in fs1/jobs. The folder
    // resources/fonts lies at the same depth and is left out by its parent's name.
    for (auto it = fs::recursive_directory_iterator(hostFolder);
         it != fs::recursive_directory_iterator(); ++it) {
        if (fs::is_directory(it->path()) && it.depth() == 1 &&
            it->path().parent_path().filename() != "resources") {
            made.push_back(fs::relative(it->path(), hostFolder).string());
        }
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"fs1/jobs", "fs2/plates", "fs3/art", "fs4/a@b@c"}));
    std::vector<std::string> top;
    for (auto const& entry : fs::directory_iterator(hostFolder)) {
        top.push_back(entry.path().filename().string());
    }
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top,
              (std::vector<std::string>{"fs1", "fs2", "fs3", "fs4", "notes.txt", "resources"}));
    // Had "z@.." been followed literally, its folder would have landed beside the host folder in
    // WT, so WT itself is checked for strangers.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root_ / "WT"), {}),
              std::vector<fs::path>{hostFolder});
    // The map has one entry for each file server folder, not for each container, and its values
    // are file URLs.
    EXPECT_EQ(map, (json{{Utf8(hostFolder / "fs1"), "file://fs1"},
                         {Utf8(hostFolder / "fs2"), "file://fs2"},
                         {Utf8(hostFolder / "fs3"), "file://fs3"},
                         {Utf8(hostFolder / "fs4"), "file://fs4"}}));
    auto const requests = files_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/cv/containers/");
    EXPECT_EQ(requests[0].Header("Host"), kHost);
    EXPECT_EQ(requests[0].Header("User-Agent"), "CorvaneSyncer/26.0.0");
    EXPECT_FALSE(requests[0].Header("Corvane-Session").empty());
}

TEST_F(ResourcesTest, TheCacheMapComesFromTheServersContainersAndTheFoldersPresent) {
    files_->PutFolder("containers/jobs@fs 1", 1000);
    auto const hostFolder = root_ / "WT" / kHost;
    auto map = syncer_->GetCacheMap();
    EXPECT_TRUE(fs::is_directory(hostFolder / "fs 1" / "jobs"));
    EXPECT_EQ(map, (json{{Utf8(hostFolder / "fs 1"), "file://fs%201"}}));

    // A 404 leaves the mirror alone; the map is what is there. No host folder: the empty object.
    FileService::Fault gone;
    gone.pathPrefix = "/cv/containers/";
    gone.status = 404;
    files_->Inject(gone);
    fs::create_directories(hostFolder / "old");
    map = syncer_->GetCacheMap();
    // Two entries: "fs 1", made by the first call, and "old", which no listing has named. Folders
    // that are present count even without a container on the server.
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map[Utf8(hostFolder / "old")], "file://old");
    fs::remove_all(hostFolder);
    EXPECT_EQ(syncer_->GetCacheMap(), json::object());

    // The 404 has no limit on its use and would still answer for the same path, so it is cleared
    // before the 502 is put in place.
    files_->ClearFaults();
    FileService::Fault broken;
    broken.pathPrefix = "/cv/containers/";
    broken.status = 502;
    broken.body = "bad gateway";
    files_->Inject(broken);
    try {
        // Unlike the 404, another error status is thrown to the caller, with the response body as
        // the message.
        syncer_->GetCacheMap();
        ADD_FAILURE() << "no error";
    } catch (HttpException const& e) {
        EXPECT_EQ(e.status, 502);
        EXPECT_EQ(std::string(e.what()), "bad gateway");
    }
}

TEST_F(ResourcesTest, ResourceRootLocationsAndExistence) {
    // A type nobody knows still gets a root folder, created on demand.
    auto const root = syncer_->GetResourceRoot("nosuchtype");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(root, Mirror("nosuchtype:"));
    EXPECT_EQ(syncer_->GetResourceRoot("cms"), Mirror("cms:"));

    // The file need not exist; the locations are worked out from the path. The private URL follows
    // the folders, fs1/jobs, while the public one turns them round into the container name
    // jobs@fs1. The space becomes %20 in both.
    auto const locations = syncer_->GetSyncLocations(root_ / "WT" / kHost / "fs1/jobs/a b.pdf");
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(locations.at("PrivateURI").string(), "file://fs1/jobs/a%20b.pdf");
    EXPECT_EQ(locations.at("PublicURI").string(),
              "https://127.0.0.1/cv/containers/jobs@fs1/a%20b.pdf");
    // A path outside this host's mirror has no locations, and the empty map says so instead of an
    // error.
    EXPECT_TRUE(syncer_->GetSyncLocations(root_ / "elsewhere" / "x").empty());

    files_->PutFile("resources/fonts/a.otf", "x", 5000);
    EXPECT_TRUE(syncer_->Exists(Uri("fonts:a.otf")));
    EXPECT_FALSE(syncer_->Exists(Uri("fonts:b.otf")));
}

// --- up-to-date ------------------------------------------------------------------------------

TEST_F(ResourcesTest, TheStampCheckSendsThePrivateUrlAndEveryStamp) {
    // Server and mirror both stand at 1000 s, so neither copy is newer and the question goes on to
    // the service.
    files_->PutFile("containers/jobs@fs1/a.pdf", "12345", 1000000);
    LocalFile(root_ / "WT" / kHost / "fs1/jobs/a.pdf", 1000);
    // The answer is first false and then true, to show that the service's word is passed through
    // in both directions.
    pvxAnswer_ = false;
    auto const time = boost::posix_time::time_from_string("2024-01-05 13:07:09");
    EXPECT_EQ(syncer_->isUpToDate(Uri("file://fs1/jobs/a.pdf"), time, 5, std::string("abc")),
              std::optional<bool>(false));
    pvxAnswer_ = true;
    EXPECT_EQ(
        syncer_->isUpToDate(Uri("file://fs1/jobs/a.pdf"), std::nullopt, std::nullopt, std::nullopt),
        std::optional<bool>(true));
    auto const requests = pvx_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // "P1" travels as a URL object, so it needs its own cast; the three stamps after it are plain
    // text.
    EXPECT_STREQ(QZ_DynamicCastTo<QZ_TURL>(requests[0]["P1"]).ToString(false).c_str(),
                 "file://fs1/jobs/a.pdf");
    EXPECT_EQ(Text(requests[0], "P2"), "5");
    EXPECT_EQ(Text(requests[0], "P3"), "2024-Jan-05 13:07:09");
    EXPECT_EQ(Text(requests[0], "P4"), "abc");
    // A stamp the caller leaves out is sent as empty text under its key.
    for (char const* key : {"P2", "P3", "P4"}) {
        EXPECT_EQ(Text(requests[1], key), "") << key;
    }
}

TEST_F(ResourcesTest, AnUnknownOrVanishedFileIsUnknownWithoutTheService) {
    // The result has three states. An empty optional means nothing can be said about the file,
    // which is different from false, the answer for an outdated one.
    EXPECT_EQ(syncer_->isUpToDate(Uri("file://fs1/jobs/none.pdf"), std::nullopt, std::nullopt,
                                  std::nullopt),
              std::nullopt);
    // Recorded, unchanged in the mirror, gone from the server.
    auto const mirror = root_ / "WT" / kHost / "fs1/jobs/gone.pdf";
    LocalFile(mirror, 1000);
    database_->AddSyncedFile(Utf8(mirror), "file", 1000, 3);
    EXPECT_EQ(syncer_->isUpToDate(Uri("file://fs1/jobs/gone.pdf"), std::nullopt, std::nullopt,
                                  std::nullopt),
              std::nullopt);
    EXPECT_TRUE(pvx_->Requests().empty());

    // Only the server changed since the record: straight to the service.
    files_->PutFile("containers/jobs@fs1/new.pdf", "1", 3000000);
    // The mirror file still has its recorded time, 1000 s, while the server stands at 3000 s. With
    // one side changed there is no conflict and nothing to upload, so the service is asked
    // directly.
    auto const other = root_ / "WT" / kHost / "fs1/jobs/new.pdf";
    LocalFile(other, 1000);
    database_->AddSyncedFile(Utf8(other), "file", 1000, 3);
    EXPECT_EQ(syncer_->isUpToDate(Uri("file://fs1/jobs/new.pdf"), std::nullopt, std::nullopt,
                                  std::nullopt),
              std::optional<bool>(true));
    EXPECT_EQ(pvx_->Requests().size(), 1u);
    EXPECT_TRUE(OnlyMetadata());
}

TEST_F(ResourcesTest, AConflictSettledForTheServerUploadsNothing) {
    CorvaneSyncer::testing::ScriptedQuestions questions;
    struct Case {
        std::int64_t serverMs;  // 0: the server copy is gone
        std::optional<bool> result;
        int kind;
    } const cases[] = {{3000000, true, 2}, {0, std::nullopt, 3}};
    // In the first case both sides have moved since the record at 1000 s: the mirror to 2000 s and
    // the server to 3000 s. In the second the server copy is gone and its time is reported as 0.
    // The two cases use different file names, so the first leaves nothing behind for the second.
    for (auto const& c : cases) {
        // OnlyMetadata() judges the whole request list, so it is emptied to cover this case alone.
        files_->ClearRequests();
        if (c.serverMs != 0) {
            files_->PutFile("containers/jobs@fs1/c.pdf", "server", c.serverMs);
        }
        auto const mirror =
            root_ / "WT" / kHost / (c.serverMs ? "fs1/jobs/c.pdf" : "fs1/jobs/d.pdf");
        LocalFile(mirror, 2000, "mirror!");
        database_->AddSyncedFile(Utf8(mirror), "file", 1000, 6);
        // Answer 1 settles the conflict for the server.
        questions.AnswerConflict(1);
        auto const url = Uri(c.serverMs ? "file://fs1/jobs/c.pdf" : "file://fs1/jobs/d.pdf");
        EXPECT_EQ(syncer_->isUpToDate(url, std::nullopt, std::nullopt, std::nullopt), c.result);
        auto const conflict = questions.Conflicts().back();
        EXPECT_EQ(conflict.name, c.serverMs ? "c.pdf" : "d.pdf");
        // Seven is the length of "mirror!", the size found on disk, and not the 6 in the database
        // record.
        EXPECT_EQ(conflict.cachesize, 7u);
        EXPECT_EQ(conflict.cachetime, 2000);
        EXPECT_EQ(conflict.cvtime, c.serverMs / 1000);
        EXPECT_EQ(Progress().back().kind, c.kind);
        EXPECT_TRUE(OnlyMetadata());
    }
    // One request for two cases: with the server copy gone there is nothing to ask the service
    // about.
    EXPECT_EQ(pvx_->Requests().size(), 1u);
    auto const lines = log_.Lines();
    EXPECT_EQ(CountLines(lines, "[Syncer] Sync conflict choice 1"), 2u);
    // The three numbers are the server's, the mirror's and the recorded time, in seconds.
    EXPECT_EQ(CountLines(lines,
                         "[Syncer] Sync conflict detected for file://fs1/jobs/c.pdf 3000 "
                         "2000 1000"),
              1u);
}

// The read branch, then the write branch and its time stamp; times in seconds.
TEST_F(ResourcesTest, CalibrationUpToDateFollowsBothBranchesAndTheTimeStamp) {
    // Apart from the first row, each row spoils one condition and leaves the others satisfied.
    // Equal times count as current: a w record of 500 passes against a stamp of 500 and fails
    // against 501. In "newer server r" the w record is 900, so only the r branch, 500 against 600,
    // can cause the refusal.
    struct Case {
        char const* what;
        bool rFolder;
        std::int64_t rRecord;  // 0: none
        std::int64_t rServer;
        bool wFolder;
        std::int64_t wRecord;
        std::int64_t stamp;  // 0: no time-stamp file on the server
        bool upToDate;
    } const cases[] = {
        {"both current", true, 500, 400, true, 500, 500, true},
        {"no r folder", false, 500, 400, true, 500, 400, false},
        {"r not recorded", true, 0, 400, true, 500, 400, false},
        {"newer server r", true, 500, 600, true, 900, 400, false},
        {"no w folder", true, 500, 400, false, 500, 400, false},
        {"w not recorded", true, 500, 400, true, 0, 400, false},
        {"no time stamp", true, 500, 400, true, 500, 0, false},
        {"newer time stamp", true, 500, 400, true, 500, 501, false},
    };
    for (auto const& c : cases) {
        // Folders and records of the row before have to go, or a row meant to lack one of them
        // would find the old one.
        fs::remove_all(root_ / "WB");
        database_->RemoveSyncedFile(Utf8(root_));
        files_->PutFolder("resources/cms/r", c.rServer * 1000);
        if (c.rFolder) {
            PopulatedFolder("cms:r", c.rRecord);
        } else {
            // Writes the record without the folder, so that the missing folder is the one thing
            // wrong in such a row.
            database_->AddSyncedFile(Utf8(Mirror("cms:r")), "cms", c.rRecord, 0);
        }
        // PopulatedFolder() writes a record even for time 0, so a row that stands for "not
        // recorded" has to take it away again.
        if (c.rRecord == 0) {
            database_->RemoveSyncedFile(Utf8(Mirror("cms:r")));
        }
        if (c.wFolder) {
            PopulatedFolder("cms:w", c.wRecord);
        } else {
            database_->AddSyncedFile(Utf8(Mirror("cms:w")), "cms", c.wRecord, 0);
        }
        if (c.wRecord == 0) {
            database_->RemoveSyncedFile(Utf8(Mirror("cms:w")));
        }
        files_->ClearFaults();
        if (c.stamp != 0) {
            files_->PutFile("resources/cms/timestamp_w.dat", "", c.stamp * 1000);
        } else {
            // The time-stamp file of an earlier row is still on the server, so its absence is
            // played by a 404. Clearing the faults beforehand keeps that 404 from reaching later
            // rows.
            FileService::Fault none;
            none.pathPrefix = "/cv/resources/cms/timestamp_w.dat";
            none.status = 404;
            files_->Inject(none);
        }
        EXPECT_EQ(syncer_->IsCalibrationResourceUpToDate("cms"), c.upToDate) << c.what;
    }
    // Other types have one folder, the type's root.
    files_->ClearFaults();
    files_->PutFile("resources/dgc/timestamp_w.dat", "", 300000);
    // The first check fails because the type has neither folder nor record yet. With a record at
    // 300 s against a stamp of 300000 ms it then passes.
    EXPECT_FALSE(syncer_->IsCalibrationResourceUpToDate("dgc"));
    PopulatedFolder("dgc:", 300);
    EXPECT_TRUE(syncer_->IsCalibrationResourceUpToDate("dgc"));
    EXPECT_TRUE(OnlyMetadata());
}

// --- calibration sync -------------------------------------------------------------------------

TEST_F(ResourcesTest, ADownloadWithBothBranchesCurrentTakesAndReleasesAReadFlagOnly) {
    // Both branches are ahead of the server: r is recorded at 500 s against the folder's 400 s,
    // and w at 500 s against the stamp's 450 s. Nothing is left to transfer, yet the read flag is
    // still set and removed around the check.
    files_->PutFolder("resources/cms/r", 400000);
    files_->PutFile("resources/cms/timestamp_w.dat", "", 450000);
    PopulatedFolder("cms:r", 500);
    PopulatedFolder("cms:w", 500);
    auto const result = syncer_->syncCalibrationResource("cms", "", DOWNLOAD, "Pilot");
    // A whole-type request whose r branch is current returns the w folder, not the type's root.
    EXPECT_EQ(result, Mirror("cms:w"));
    EXPECT_TRUE(OnlyMetadata());
    EXPECT_EQ(Methods(cms_->Requests()),
              (std::vector<std::string>{"IsDatabaseBeingEdited", "SetDatabaseReadFlag",
                                        "RemoveDatabaseReadFlag"}));
    // Index 1 is the SetDatabaseReadFlag request in the order checked above. The caller passes
    // only "Pilot"; the sync itself fills in the name, email address and host name.
    auto const holder = cms_->Requests()[1];
    auto const& me = QZ_DynamicCastTo<QZ_TDict>(holder["P1"]);
    EXPECT_EQ(Text(me, "Name"), "alice");
    EXPECT_EQ(Text(me, "Email"), "alice@example.test");
    EXPECT_EQ(Text(me, "HostName"), ThisHost());
    EXPECT_EQ(Text(me, "ApplicationName"), "Pilot");
    // A new flag has not been kept alive yet, so its last activity equals its creation.
    EXPECT_EQ(Text(me, "LastActiveTimestamp"), Text(me, "CreationTimestamp"));
    EXPECT_EQ(static_cast<int>(me["FlagType"]), CMS_TFlagInfo::kRead);
    auto const lines = log_.Lines();
    EXPECT_EQ(CountLines(lines,
                         "[Syncer] Skipping r branch of cms data, local time stamp more "
                         "recent 500 400"),
              1u);
    EXPECT_EQ(CountLines(lines,
                         "[Syncer] Skipping w branch of cms data, local time stamp more "
                         "recent 500 450"),
              1u);
    EXPECT_TRUE(cms_->Current().readers.empty());
}

TEST_F(ResourcesTest, AnEditOnThisHostByAnotherProgramSkipsTheDownload) {
    files_->PutFile("resources/dgc/timestamp_w.dat", "", 100000);
    PopulatedFolder("dgc:", 500);
    struct Case {
        std::string host;
        char const* app;
        bool skipped;
    } const cases[] = {
        {ThisHost(), "Editor", true},
        {ThisHost(), "PILOT", false},  // the caller's own edit
        {"elsewhere.example.test", "Editor", false},
    };
    // The skipped row has to stay first. The count of SetDatabaseReadFlag calls is a running
    // total, and after the other rows it would never be 0 again.
    for (auto const& c : cases) {
        cms_->OpenEditSession(Holder("ed", c.host, c.app, CMS_TFlagInfo::kWrite));
        auto const before = cms_->Requests().size();
        auto const result = syncer_->syncCalibrationResource("dgc", "p.icc", DOWNLOAD, "Pilot");
        // The mirror path is returned even when the sync was skipped, so the return value does not
        // tell the caller whether anything was synced.
        EXPECT_EQ(result, Mirror("dgc:p.icc")) << c.app;
        EXPECT_EQ(CmsCalls("SetDatabaseReadFlag") > 0, !c.skipped) << c.app;
        if (c.skipped) {
            // The question whether the database is being edited is the single call a skipped sync
            // makes; it never gets as far as a flag.
            EXPECT_EQ(cms_->Requests().size(), before + 1);
            EXPECT_TRUE(Answers().back().HasKey("ExistingEditFlag"));
        }
    }
    EXPECT_EQ(CountLines(log_.Lines(), "[Syncer] CMS database being edited on this host by ed @ " +
                                           ThisHost() + "- skipping sync"),
              1u);
    // One line for each of the two rows that were not skipped, with the record at 500 s against
    // the stamp at 100 s. "PILOT" shows that the application name is compared without regard to
    // case.
    EXPECT_EQ(CountLines(log_.Lines(),
                         "[Syncer] Skipping dgc data, local time stamp more recent 500 100"),
              2u);
}

TEST_F(ResourcesTest, AWaitingReaderLogsEachWriterOnce) {
    files_->PutFile("resources/dgc/timestamp_w.dat", "", 100000);
    PopulatedFolder("dgc:", 500);
    cms_->InjectWriter(Holder("bob", "desk-2"));
    std::thread sync([this] { syncer_->syncCalibrationResource("dgc", "", DOWNLOAD, "Pilot"); });
    // Three attempts mean bob has already refused the flag at least twice, so a second line about
    // him would have had its chance to appear.
    ASSERT_TRUE(WaitFor([this] { return CmsCalls("SetDatabaseReadFlag") >= 3; }));
    cms_->InjectWriter(Holder("carl", "desk-3"));
    // Counting on from here makes sure that several attempts meet carl, and not just the ones
    // already made against bob.
    auto const seen = CmsCalls("SetDatabaseReadFlag");
    ASSERT_TRUE(WaitFor([&] { return CmsCalls("SetDatabaseReadFlag") >= seen + 3; }));
    cms_->Expire();
    cms_->Expire();  // carl sent no keep-alive
    // Joined before the logs and answers are read, so the lists are complete and the counts below
    // are final.
    sync.join();

    auto const lines = log_.Lines();
    EXPECT_EQ(CountLines(lines, "[Syncer] CMS database being written by bob @ desk-2- waiting"),
              1u);
    EXPECT_EQ(CountLines(lines, "[Syncer] CMS database being written by carl @ desk-3- waiting"),
              1u);
    EXPECT_EQ(CountLines(lines, "[Syncer] CMS database lock was removed - continuing"), 1u);
    auto const answers = Answers();
    // One report for bob, one for carl and one for the flag being set, however many attempts lay
    // between them.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(Text(QZ_DynamicCastTo<QZ_TDict>(answers[0]["ExistingWriteFlag"]), "Name"), "bob");
    EXPECT_EQ(Text(QZ_DynamicCastTo<QZ_TDict>(answers[1]["ExistingWriteFlag"]), "Name"), "carl");
    EXPECT_TRUE(static_cast<bool>(answers[2]["Result"]));
    // Reports about flags concern no file, so they have an empty path and kind 0.
    for (auto const& p : Progress()) {
        EXPECT_TRUE(p.path.empty());
        EXPECT_EQ(p.kind, 0);
    }
}

TEST_F(ResourcesTest, AWaitingWriterNamesTheFirstNewReader) {
    CMS_TFlagInfo const me(QZ_TString("me"), QZ_TString("m@x"), QZ_TString("desk-1"),
                           QZ_TString("Pilot"), QZ_TString("1"), QZ_TString(),
                           CMS_TFlagInfo::kWrite);
    // The same reader twice (host names differ in case only): named once however long it waits.
    cms_->InjectReader(Holder("ann", "desk-4", "Other", CMS_TFlagInfo::kRead));
    cms_->InjectReader(Holder("ann", "DESK-4", "Other", CMS_TFlagInfo::kRead));
    // The thread uses this proxy by reference, so it is declared outside the thread and stays
    // alive until the join below.
    auto proxy = connections_->GetCMSProxy(kHost);
    // The last argument chooses the flag: false asks for the write flag, true for the read flag.
    std::thread acquire([&] { syncer_->AcquireCMSFlag(*proxy, me, false); });
    ASSERT_TRUE(WaitFor([this] { return CmsCalls("SetDatabaseWriteFlag") >= 3; }));
    // Collects by prefix instead of counting expected lines, so a line about a reader the test did
    // not foresee shows up too.
    auto const readLines = [this] {
        std::vector<std::string> named;
        for (auto const& line : log_.Lines()) {
            if (line.starts_with("[Syncer] CMS database being read by ")) {
                named.push_back(line);
            }
        }
        return named;
    };
    EXPECT_EQ(readLines(), std::vector<std::string>{
                               "[Syncer] CMS database being read by ann @ desk-4- waiting"});
    // A new reader behind the first is the first that differs from ann.
    cms_->InjectReader(Holder("dan", "desk-5", "Other", CMS_TFlagInfo::kRead));
    ASSERT_TRUE(WaitFor([&] { return readLines().size() >= 2; }));
    cms_->Expire();
    cms_->Expire();
    acquire.join();
    auto const named = readLines();
    EXPECT_EQ(named[1], "[Syncer] CMS database being read by dan @ desk-5- waiting");
    EXPECT_EQ(CountLines(log_.Lines(), "[Syncer] CMS database lock was removed - continuing"), 1u);
    // Once the readers have expired, the waiting writer holds the flag itself.
    EXPECT_TRUE(cms_->Current().writer.has_value());
}

TEST_F(ResourcesTest, AWaitingWriterSaysSoEachTimeButReportsTheWriterOnce) {
    CMS_TFlagInfo const me(QZ_TString("me"), QZ_TString("m@x"), QZ_TString("desk-1"),
                           QZ_TString("Pilot"), QZ_TString("1"), QZ_TString(),
                           CMS_TFlagInfo::kWrite);
    cms_->InjectWriter(Holder("bob", "desk-2"));
    auto proxy = connections_->GetCMSProxy(kHost);
    std::thread acquire([&] { syncer_->AcquireCMSFlag(*proxy, me, false); });
    ASSERT_TRUE(WaitFor([this] { return CmsCalls("SetDatabaseWriteFlag") >= 3; }));
    cms_->Expire();
    cms_->Expire();
    acquire.join();
    // The last call is the one that succeeded; the others were refused. A waiting writer logs each
    // refusal, where a waiting reader logs a given writer once.
    auto const refused = CmsCalls("SetDatabaseWriteFlag") - 1;
    EXPECT_EQ(
        CountLines(log_.Lines(), "[Syncer] CMS database being written by bob @ desk-2- waiting"),
        refused);
    EXPECT_EQ(Answers().size(), 2u);  // bob, then the flag set
}

TEST_F(ResourcesTest, AFlagNeverSetFailsAfterTheLastAttempt) {
    // Without a pause the full run of refused attempts passes quickly.
    syncer_->SetFlagRetryPause(0ms);
    cms_->InjectWriter(Holder("bob", "desk-2"));
    CMS_TFlagInfo const me(QZ_TString("me"), QZ_TString("m@x"), QZ_TString("desk-1"),
                           QZ_TString("Pilot"), QZ_TString("1"), QZ_TString(),
                           CMS_TFlagInfo::kRead);
    auto proxy = connections_->GetCMSProxy(kHost);
    try {
        syncer_->AcquireCMSFlag(*proxy, me, true);
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to set database read flag");
    }
    // Pins the limit on attempts. Bob is never expired here, so all 602 calls are refused before
    // the error is thrown.
    EXPECT_EQ(CmsCalls("SetDatabaseReadFlag"), 602u);
}

TEST_F(ResourcesTest, StoppingTheAgentEndsTheWaitForAFlagAtOnce) {
    // The pause is far longer than the second allowed below, so the test passes only if stopping
    // cuts the pause short.
    syncer_->SetFlagRetryPause(5s);
    files_->PutFile("resources/dgc/timestamp_w.dat", "", 100000);
    cms_->InjectWriter(Holder("bob", "desk-2"));
    std::string error;
    std::thread sync([&] {
        try {
            syncer_->syncCalibrationResource("dgc", "", DOWNLOAD, "Pilot");
        } catch (std::runtime_error const& e) {
            error = e.what();
        }
    });
    // The first attempt has to have been made, so that the stop falls into the wait for the flag
    // and not before it.
    ASSERT_TRUE(WaitFor([this] { return CmsCalls("SetDatabaseReadFlag") >= 1; }));
    auto const stop = std::chrono::steady_clock::now();
    threads_.Stop(1s);
    sync.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
    // The thread writes this string and the test reads it after the join, so it needs no lock.
    EXPECT_EQ(error, "Sync operation is canceled");
    EXPECT_EQ(CmsCalls("SetDatabaseReadFlag"), 1u);
}

TEST_F(ResourcesTest, TheFlagIsRemovedWhenTheSyncFails) {
    files_->PutFile("resources/dgc/timestamp_w.dat", "", 100000);
    // The fault names no method and no number of uses, so it breaks the file for the download and
    // for the upload after it.
    FileService::Fault fault;
    fault.pathPrefix = "/cv/resources/dgc/p.icc";
    fault.status = 500;
    fault.body = "broken";
    files_->Inject(fault);
    struct Case {
        SyncDirection direction;
        char const* removal;
    } const cases[] = {{DOWNLOAD, "RemoveDatabaseReadFlag"}, {UPLOAD, "RemoveDatabaseWriteFlag"}};
    for (auto const& c : cases) {
        EXPECT_THROW(syncer_->syncCalibrationResource("dgc", "p.icc", c.direction, "Pilot"),
                     HttpException);
        // The removal is the very last request: the flag goes even though the sync leaves by an
        // exception, and later users are not locked out.
        EXPECT_EQ(Methods(cms_->Requests()).back(), c.removal);
        auto const flags = cms_->Current();
        EXPECT_TRUE(flags.readers.empty());
        EXPECT_FALSE(flags.writer.has_value());
    }
    // The sync's own reporter is back: a report reaches it (and no heartbeat of a sync that
    // is over).
    cms_->OpenEditSession(Holder("ed", ThisHost(), "Editor"));
    auto proxy = connections_->GetCMSProxy(kHost);
    auto const before = Progress().size();
    EXPECT_TRUE(syncer_->IsEditSessionOnHost(*proxy, "Pilot"));
    EXPECT_EQ(Progress().size(), before + 1);
}

TEST_F(ResourcesTest, AfterADownloadTheBranchFoldersAreRecordedFromTheServer) {
    files_->PutFolder("resources/cms/r", 111000);
    files_->PutFile("resources/cms/timestamp_w.dat", "", 222000);
    files_->PutFile("resources/dgc/timestamp_w.dat", "", 333000);
    auto const stamp = Mirror("cms:timestamp_w.dat");
    struct Case {
        char const* type;
        char const* path;
        bool r;
        bool w;
    } const cases[] = {
        {"cms", "", true, true},      {"cms", "r/a.icc", true, false}, {"cms", "w", false, true},
        {"cms", "w/a", false, false}, {"dgc", "", false, true},        {"dgc", "x", false, false},
    };
    for (auto const& c : cases) {
        // Removing the record of the root takes those below it along. Otherwise the row for "w/a"
        // would still find the w record of the row before.
        database_->RemoveSyncedFile(Utf8(root_));
        // Time 5 is a marker: if the local time-stamp file still has it afterwards, the call left
        // the file alone.
        LocalFile(stamp, 5);
        syncer_->AfterCalibrationSync(c.type, c.path, DOWNLOAD, nullptr);
        bool const cms = std::string(c.type) == "cms";
        auto const r = database_->GetSyncedFile(Utf8(Mirror("cms:r")));
        auto const w = database_->GetSyncedFile(Utf8(Mirror(cms ? "cms:w" : "dgc:")));
        EXPECT_EQ(r.has_value(), c.r) << c.type << ":" << c.path;
        EXPECT_EQ(w.has_value(), c.w) << c.type << ":" << c.path;
        if (c.r) {
            EXPECT_EQ(r->mod, 111);
            EXPECT_EQ(r->type, "cms");
        }
        if (c.w) {
            EXPECT_EQ(w->mod, cms ? 222 : 333);
        }
        // 222 is the server's stamp in seconds, copied to the local file when the w branch is
        // recorded. The "dgc" rows leave it at 5, because this is the file of "cms".
        EXPECT_EQ(fs::last_write_time(stamp), cms && c.w ? 222 : 5) << c.type << ":" << c.path;
    }
    // No time-stamp file on either side leaves the local one alone and fails nothing.
    fs::remove(stamp);
    FileService::Fault none;
    none.pathPrefix = "/cv/resources/cms/timestamp_w.dat";
    none.status = 404;
    files_->Inject(none);
    EXPECT_NO_THROW(syncer_->AfterCalibrationSync("cms", "", DOWNLOAD, nullptr));
    // Without a server stamp the w folder is still recorded, with time 0, so any real stamp that
    // appears later is newer.
    EXPECT_EQ(database_->GetSyncedFile(Utf8(Mirror("cms:w")))->mod, 0);
}

// --- with the engine's transfers ---------------------------------------------------------------

TEST_F(ResourcesTest, ANewerMirrorCopyIsUploadedBeforeTheServiceIsAsked) {
    syncer_->SetTrigger("Pilot/1");
    struct Case {
        char const* name;
        std::int64_t serverMs;  // 0: not on the server
        std::int64_t record;    // 0: no record
    } const cases[] = {{"new.pdf", 0, 0}, {"edited.pdf", 1000000, 1000}};
    // The first file is unknown to the server and to the database. The second stands at 1000 s on
    // the server and in the record while the mirror is at 2000 s, so only the mirror changed and
    // no question comes up.
    for (auto const& c : cases) {
        auto const url = Uri(std::string("file://fs1/jobs/") + c.name);
        auto const mirror = root_ / "WT" / kHost / "fs1/jobs" / c.name;
        if (c.serverMs != 0) {
            files_->PutFile(std::string("containers/jobs@fs1/") + c.name, "old", c.serverMs);
        }
        LocalFile(mirror, 2000, "fresh bytes");
        if (c.record != 0) {
            database_->AddSyncedFile(Utf8(mirror), "file", c.record, 3);
        }
        EXPECT_EQ(syncer_->isUpToDate(url, std::nullopt, std::nullopt, std::nullopt),
                  std::optional<bool>(true))
            << c.name;
        auto const server = files_->Find(std::string("containers/jobs@fs1/") + c.name);
        ASSERT_TRUE(server.has_value()) << c.name;
        EXPECT_EQ(server->bytes, "fresh bytes");
        // The upload hands on the mirror's modification time, 2000 s as 2000000 ms. The record
        // takes the same time, so the next check sees both sides unchanged.
        EXPECT_EQ(server->modifiedMs, 2000000);
        auto const record = database_->GetSyncedFile(Utf8(mirror));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->mod, 2000);
        EXPECT_EQ(record->size, 11u);
        auto const lines = log_.Lines();
        // The duration in the middle differs from run to run, so the line is matched on both sides
        // of it. The trigger set at the start ends the line in brackets.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](std::string const& line) {
            return line.starts_with("[Syncer] Uploaded " + Utf8(mirror) + " to " + url.string() +
                                    " 11 bytes in ") &&
                   line.ends_with(" ms (Pilot/1)");
        })) << c.name;
    }
    EXPECT_EQ(pvx_->Requests().size(), 2u);
}

TEST_F(ResourcesTest, AConflictSettledForTheMirrorOrForBothUploadsTheMirrorCopy) {
    CorvaneSyncer::testing::ScriptedQuestions questions;
    // Answer 2 keeps the mirror's copy and answer 3 keeps both. Their order matters: the count
    // below covers the whole container, and the copy kept by answer 3 would otherwise spoil the 0
    // expected for answer 2.
    for (int const answer : {2, 3}) {
        auto const name = "c" + std::to_string(answer) + ".pdf";
        auto const mirror = root_ / "WT" / kHost / "fs1/jobs" / name;
        files_->PutFile("containers/jobs@fs1/" + name, "server", 3000000);
        LocalFile(mirror, 2000, "mirror!");
        database_->AddSyncedFile(Utf8(mirror), "file", 1000, 6);
        questions.AnswerConflict(answer);
        EXPECT_EQ(syncer_->isUpToDate(Uri("file://fs1/jobs/" + name), std::nullopt, std::nullopt,
                                      std::nullopt),
                  std::optional<bool>(true));
        EXPECT_EQ(files_->Find("containers/jobs@fs1/" + name)->bytes, "mirror!");
        // Keep both: the server's copy lives on under another name.
        auto const paths = files_->Paths();
        auto const kept = std::count_if(paths.begin(), paths.end(), [&](std::string const& p) {
            auto const entry = files_->Find(p);
            return p.starts_with("containers/jobs@fs1/") && entry && entry->bytes == "server";
        });
        EXPECT_EQ(kept, answer == 3 ? 1 : 0) << answer;
    }
}

TEST_F(ResourcesTest, AnUploadRenewsOnlyWhatItsBranchesNeed) {
    struct Case {
        char const* type;
        char const* touched;  // the branch the upload touched: "r", "w" or ""
        bool rFolderNow;
        bool stampNow;
    } const cases[] = {
        {"cms", "r", true, false},
        {"cms", "w", false, true},
        {"dgc", "", false, true},  // always, even when nothing was uploaded
        {"screens", "", false, true},
    };
    for (auto const& c : cases) {
        std::string const type = c.type;
        files_->PutFolder("resources/cms/r", 1000);
        files_->PutFile("resources/" + type + "/timestamp_w.dat", "", 1000);
        fs::create_directories(Mirror((type + ":").c_str()));
        // The listener is driven by hand here. Reporting a file under r or w as uploaded stands in
        // for a real transfer into that branch.
        CMSFileSyncListener listener(Mirror("cms:r"), Mirror("cms:w"));
        if (*c.touched != '\0') {
            listener.FileHandled(Mirror((std::string("cms:") + c.touched).c_str()) / "a.icc",
                                 false);
        }
        // Taken in whole seconds, like the server times it is compared with. The starting times
        // are 1 s after the epoch, so a value at or above this one was renewed by the call.
        auto const before = NowSeconds();
        syncer_->AfterCalibrationSync(type, "", UPLOAD, type == "cms" ? &listener : nullptr);
        auto const rTime = files_->Find("resources/cms/r")->modifiedMs / 1000;
        auto const stampTime =
            files_->Find("resources/" + type + "/timestamp_w.dat")->modifiedMs / 1000;
        EXPECT_EQ(rTime >= before, c.rFolderNow) << type << " " << c.touched;
        EXPECT_EQ(stampTime >= before, c.stampNow) << type << " " << c.touched;
        auto const record =
            database_->GetSyncedFile(Utf8(Mirror(type == "cms" ? "cms:w" : (type + ":").c_str())));
        ASSERT_TRUE(record.has_value());
        // The record follows the server's stamp whether or not it was renewed: after an upload
        // into r alone it holds the old 1 s.
        EXPECT_EQ(record->mod, stampTime);
        EXPECT_EQ(record->type, type);
    }
}

TEST_F(ResourcesTest, AMissingTimeStampIsCreatedByTheNextDownload) {
    files_->PutFile("resources/dgc/p.icc", "profile", 5000000);
    // The server has the profile but no time-stamp file. The download makes an empty one dated
    // from now, so later checks have a time to compare with.
    auto const before = NowSeconds();
    EXPECT_EQ(syncer_->syncCalibrationResource("dgc", "p.icc", DOWNLOAD, "Pilot"),
              Mirror("dgc:p.icc"));
    auto const stamp = files_->Find("resources/dgc/timestamp_w.dat");
    ASSERT_TRUE(stamp.has_value());
    EXPECT_TRUE(stamp->bytes.empty());
    EXPECT_GE(stamp->modifiedMs / 1000, before);
    fs::ifstream in(Mirror("dgc:p.icc"));
    std::string bytes;
    std::getline(in, bytes);
    EXPECT_EQ(bytes, "profile");
    EXPECT_TRUE(cms_->Current().readers.empty());
    EXPECT_FALSE(syncer_->watcherNotification);  // a write-back type
}

// One file uploaded into a branch of "cms", through the sync itself: its listener tells which
// branch changed.
TEST_F(ResourcesTest, AnUploadIntoOneCmsBranchRenewsThatBranchsTimeOnly) {
    // The server times go back to 1 s for each branch, so a renewal made by the first round cannot
    // pass for one made by the second.
    for (char const* branch : {"r", "w"}) {
        bool const r = std::string(branch) == "r";
        files_->PutFolder("resources/cms/r", 1000);
        files_->PutFile("resources/cms/timestamp_w.dat", "", 1000);
        auto const file = std::string("cms:") + branch + "/new.icc";
        LocalFile(Mirror(file.c_str()), 4000, "new profile");
        auto const before = NowSeconds();
        EXPECT_EQ(syncer_->syncCalibrationResource("cms", std::string(branch) + "/new.icc", UPLOAD,
                                                   "Pilot"),
                  Mirror(file.c_str()));
        EXPECT_EQ(files_->Find(std::string("resources/cms/") + branch + "/new.icc")->bytes,
                  "new profile");
        EXPECT_EQ(files_->Find("resources/cms/r")->modifiedMs / 1000 >= before, r) << branch;
        auto const stamp = files_->Find("resources/cms/timestamp_w.dat")->modifiedMs / 1000;
        EXPECT_EQ(stamp >= before, !r) << branch;
        EXPECT_EQ(database_->GetSyncedFile(Utf8(Mirror("cms:w")))->mod, stamp);
        // A running total: the first round, for r, has removed one write flag and the second makes
        // it two.
        EXPECT_EQ(CmsCalls("RemoveDatabaseWriteFlag"), r ? 1u : 2u);
    }
    EXPECT_FALSE(cms_->Current().writer.has_value());
}

// The whole type, its r branch current by its record: the w branch alone is brought over.
TEST_F(ResourcesTest, AWholeCmsDownloadWithACurrentReadBranchSyncsTheWriteBranchOnly) {
    // The r record at 500 s is ahead of the server's 400 s, while the w record is behind the stamp
    // at 600 s. A file that exists only in the server's r folder shows whether the branch was
    // really left out.
    files_->PutFolder("resources/cms/r", 400000);
    files_->PutFile("resources/cms/r/server-only.icc", "never fetched", 400000);
    files_->PutFile("resources/cms/w/fresh.icc", "written elsewhere", 600000);
    files_->PutFile("resources/cms/timestamp_w.dat", "", 600000);
    PopulatedFolder("cms:r", 500);
    PopulatedFolder("cms:w", 500);

    EXPECT_EQ(syncer_->syncCalibrationResource("cms", "", DOWNLOAD, "Pilot"), Mirror("cms:w"));

    EXPECT_EQ(Contents(Mirror("cms:w") / "fresh.icc"), "written elsewhere");
    EXPECT_FALSE(fs::exists(Mirror("cms:r") / "server-only.icc"));
    // Not even metadata was asked below r. GET as the sole method also shows that the download
    // wrote nothing to the server, its time stamp included.
    for (auto const& r : files_->Requests()) {
        EXPECT_FALSE(r.target.starts_with("/cv/resources/cms/r/")) << r.method << " " << r.target;
        EXPECT_EQ(r.method, "GET") << r.target;
    }
    EXPECT_EQ(Methods(cms_->Requests()),
              (std::vector<std::string>{"IsDatabaseBeingEdited", "SetDatabaseReadFlag",
                                        "RemoveDatabaseReadFlag"}));
    EXPECT_TRUE(cms_->Current().readers.empty());
    EXPECT_EQ(files_->Find("resources/cms/timestamp_w.dat")->modifiedMs, 600000);
    EXPECT_EQ(CountLines(log_.Lines(),
                         "[Syncer] Skipping r branch of cms data, local time stamp more "
                         "recent 500 400"),
              1u);
    // The skipped branch is recorded anew as well: its time drops from 500 to the server's 400,
    // which still counts as current next time.
    EXPECT_EQ(database_->GetSyncedFile(Utf8(Mirror("cms:r")))->mod, 400);
    EXPECT_EQ(database_->GetSyncedFile(Utf8(Mirror("cms:w")))->mod, 600);

    // A time stamp the server does not have is made by the w branch's sync.
    FileService::Fault gone;
    // Hides the stamp from a single GET, so the sync takes it for missing and writes a new one,
    // which the look-up afterwards can see.
    gone.method = "GET";
    gone.pathPrefix = "/cv/resources/cms/timestamp_w.dat";
    gone.status = 404;
    gone.times = 1;
    files_->Inject(gone);
    auto const before = NowSeconds();
    EXPECT_EQ(syncer_->syncCalibrationResource("cms", "", DOWNLOAD, "Pilot"), Mirror("cms:w"));
    auto const stamp = files_->Find("resources/cms/timestamp_w.dat")->modifiedMs / 1000;
    EXPECT_GE(stamp, before);
    EXPECT_EQ(database_->GetSyncedFile(Utf8(Mirror("cms:w")))->mod, stamp);
    EXPECT_FALSE(fs::exists(Mirror("cms:r") / "server-only.icc"));
}

TEST_F(ResourcesTest, AWholeCmsDownloadWithBothBranchesOutdatedSyncsBothAndRecordsThem) {
    files_->PutFile("resources/cms/r/a.icc", "read profile", 600000);
    files_->PutFile("resources/cms/w/sub/b.icc", "write profile", 650000);
    files_->PutFolder("resources/cms/r", 610000);
    files_->PutFile("resources/cms/timestamp_w.dat", "", 700000);
    // Both records are behind: 500 s against 610 s for the r folder and against 700 s for the
    // stamp. With both branches brought over, the result is the type's root and not the w folder.
    PopulatedFolder("cms:r", 500);
    PopulatedFolder("cms:w", 500);

    EXPECT_EQ(syncer_->syncCalibrationResource("cms", "", DOWNLOAD, "Pilot"), Mirror("cms:"));

    EXPECT_EQ(Contents(Mirror("cms:r") / "a.icc"), "read profile");
    EXPECT_EQ(Contents(Mirror("cms:w") / "sub" / "b.icc"), "write profile");
    // A downloaded file takes the server's time, 650 s, so the mirror does not look edited
    // afterwards.
    EXPECT_EQ(fs::last_write_time(Mirror("cms:w") / "sub" / "b.icc"), 650);
    for (auto const& r : files_->Requests()) {
        EXPECT_EQ(r.method, "GET") << r.target;
    }
    auto const r = database_->GetSyncedFile(Utf8(Mirror("cms:r")));
    auto const w = database_->GetSyncedFile(Utf8(Mirror("cms:w")));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(r->mod, 610);
    EXPECT_EQ(r->type, "cms");
    EXPECT_EQ(w->mod, 700);
    EXPECT_EQ(w->size, 0u);
    EXPECT_EQ(w->type, "cms");
    EXPECT_EQ(fs::last_write_time(Mirror("cms:timestamp_w.dat")), 700);
    // A download never renews a stamp that exists; doing so would make the mirrors of other users
    // look outdated.
    EXPECT_EQ(files_->Find("resources/cms/timestamp_w.dat")->modifiedMs, 700000);
    EXPECT_TRUE(cms_->Current().readers.empty());
    // The next download finds both branches current and transfers nothing.
    files_->ClearRequests();
    EXPECT_EQ(syncer_->syncCalibrationResource("cms", "", DOWNLOAD, "Pilot"), Mirror("cms:w"));
    EXPECT_TRUE(OnlyMetadata());
}

TEST_F(ResourcesTest, AWholeCmsBranchUploadSendsItsFilesAndRenewsTheTimeStampOnly) {
    files_->PutFolder("resources/cms/r", 1000);
    files_->PutFile("resources/cms/w/a.icc", "old a", 1000000);
    files_->PutFile("resources/cms/w/sub/b.icc", "old b", 1000000);
    files_->PutFile("resources/cms/timestamp_w.dat", "", 1000);
    // Server and record agree at 1000 s and the mirror is at 4000 s, so both files count as edited
    // here alone and go up without a conflict.
    for (char const* name : {"a.icc", "sub/b.icc"}) {
        auto const mirror = Mirror("cms:w") / name;
        LocalFile(mirror, 4000, std::string("new ") + name);
        database_->AddSyncedFile(Utf8(mirror), "cms", 1000, 5);
    }
    auto const before = NowSeconds();

    EXPECT_EQ(syncer_->syncCalibrationResource("cms", "w", UPLOAD, "Pilot"), Mirror("cms:w"));

    EXPECT_EQ(files_->Find("resources/cms/w/a.icc")->bytes, "new a.icc");
    EXPECT_EQ(files_->Find("resources/cms/w/sub/b.icc")->bytes, "new sub/b.icc");
    // An upload goes straight for the write flag, without the question about open edit sessions
    // that a download asks first.
    EXPECT_EQ(Methods(cms_->Requests()),
              (std::vector<std::string>{"SetDatabaseWriteFlag", "RemoveDatabaseWriteFlag"}));
    EXPECT_FALSE(cms_->Current().writer.has_value());
    EXPECT_EQ(files_->Find("resources/cms/r")->modifiedMs, 1000);
    auto const stamp = files_->Find("resources/cms/timestamp_w.dat")->modifiedMs / 1000;
    EXPECT_GE(stamp, before);
    EXPECT_EQ(database_->GetSyncedFile(Utf8(Mirror("cms:w")))->mod, stamp);
    // The mirror's own time-stamp file is given the renewed time too, so file, record and server
    // agree.
    EXPECT_EQ(fs::last_write_time(Mirror("cms:timestamp_w.dat")), stamp);
    auto const lines = log_.Lines();
    EXPECT_EQ(CountLines(lines, "[Syncer] Updating time stamp cms w folder"), 1u);
    EXPECT_EQ(CountLines(lines, "[Syncer] Updating modification date server cms r folder"), 0u);
}

// The single-folder types, whole: down with the server's time stamp kept, up with it renewed.
TEST_F(ResourcesTest, AWholeSingleFolderTypeSyncsBothWays) {
    for (std::string const type : {"dgc", "screens"}) {
        auto const root = Mirror((type + ":").c_str());
        files_->PutFile("resources/" + type + "/p.icc", "profile", 5000000);
        files_->PutFile("resources/" + type + "/sub/q.icc", "nested", 5000000);
        // The stamp is later than the files, so the 6000 recorded for the root can only have come
        // from the stamp.
        files_->PutFile("resources/" + type + "/timestamp_w.dat", "", 6000000);

        EXPECT_EQ(syncer_->syncCalibrationResource(type, "", DOWNLOAD, "Pilot"), root);
        EXPECT_EQ(Contents(root / "p.icc"), "profile") << type;
        EXPECT_EQ(Contents(root / "sub" / "q.icc"), "nested") << type;
        EXPECT_EQ(files_->Find("resources/" + type + "/timestamp_w.dat")->modifiedMs, 6000000);
        EXPECT_EQ(database_->GetSyncedFile(Utf8(root))->mod, 6000) << type;

        // The download left this file at 5000 s, so 7000 s marks it as edited in the mirror. The
        // nested file stays untouched and must come through the upload unchanged.
        LocalFile(root / "p.icc", 7000, "edited here");
        auto const before = NowSeconds();
        EXPECT_EQ(syncer_->syncCalibrationResource(type, "", UPLOAD, "Pilot"), root);
        EXPECT_EQ(files_->Find("resources/" + type + "/p.icc")->bytes, "edited here") << type;
        EXPECT_EQ(files_->Find("resources/" + type + "/sub/q.icc")->bytes, "nested") << type;
        auto const stamp =
            files_->Find("resources/" + type + "/timestamp_w.dat")->modifiedMs / 1000;
        EXPECT_GE(stamp, before) << type;
        EXPECT_EQ(database_->GetSyncedFile(Utf8(root))->mod, stamp) << type;
        auto const flags = cms_->Current();
        EXPECT_TRUE(flags.readers.empty());
        EXPECT_FALSE(flags.writer.has_value());
    }
    EXPECT_EQ(CmsCalls("RemoveDatabaseReadFlag"), 2u);
    EXPECT_EQ(CmsCalls("RemoveDatabaseWriteFlag"), 2u);
}

// --- the heartbeat and the file listener -------------------------------------------------------

std::atomic<std::int64_t> gFakeNowMs{0};
// A plain function over a global, because the heartbeat is given its clock by address. The tests
// move time by storing a new value and never have to sleep.
std::chrono::steady_clock::time_point FakeNow() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(gFakeNowMs.load()));
}

TEST_F(ResourcesTest, TheHeartbeatKeepsTheFlagAliveOnlyAfter300001msOfProgress) {
    CMS_TFlagInfo const me(QZ_TString("me"), QZ_TString("m@x"), QZ_TString("desk-1"),
                           QZ_TString("Pilot"), QZ_TString("1"), QZ_TString(),
                           CMS_TFlagInfo::kRead);
    auto proxy = connections_->GetCMSProxy(kHost);
    int forwarded = 0;
    HttpsClient::ProgressReporter const previous = [&forwarded](SyncProgress const&) {
        ++forwarded;
    };
    gFakeNowMs = 1000;
    // The clock is set before the heartbeat is built, since the first interval is counted from
    // that moment.
    CMSSyncProgress heartbeat(previous, me, *proxy, &FakeNow);
    struct Step {
        std::int64_t nowMs;
        std::size_t keepAlives;
    } const steps[] = {{1000, 0},   {301000, 0}, {301001, 1}, {301002, 1},
                       {601001, 1}, {601002, 2}, {999999, 3}};
    for (auto const& s : steps) {
        gFakeNowMs = s.nowMs;
        heartbeat.HeartBeat(SyncProgress{});
        EXPECT_EQ(CmsCalls("KeepDatabaseFlagAlive"), s.keepAlives) << s.nowMs;
    }
    // Each of the seven reports reached the previous reporter, whether or not it also sent a
    // keep-alive.
    EXPECT_EQ(forwarded, 7);
    // A copy goes on from its original's last keep-alive; the original does not see its calls.
    auto copy = heartbeat;
    // Exactly 300001 ms after the third keep-alive. The copy sends the fourth, and the original,
    // still counting from 999999, sends the fifth at the same moment.
    gFakeNowMs = 999999 + 300001;
    copy.HeartBeat(SyncProgress{});
    EXPECT_EQ(CmsCalls("KeepDatabaseFlagAlive"), 4u);
    heartbeat.HeartBeat(SyncProgress{});
    EXPECT_EQ(CmsCalls("KeepDatabaseFlagAlive"), 5u);
    auto const last = cms_->Requests().back();
    EXPECT_TRUE(QZ_DynamicCastTo<QZ_TDict>(last["P1"]) == me.ToDict());
}

TEST(CalibrationFileListener, NotesTheBranchOfEachUploadOnly) {
    struct Case {
        char const* path;
        bool download;
        bool r;
        bool w;
    } const cases[] = {
        {"/m/cms/r/a.icc", true, false, false},          {"/m/cms/r/a.icc", false, true, false},
        {"/m/cms/w/b/c.icc", false, false, true},        {"/m/cms/rx/a.icc", false, false, false},
        {"/m/cms/timestamp_w.dat", false, false, false},
    };
    for (auto const& c : cases) {
        CMSFileSyncListener listener("/m/cms/r", "/m/cms/w");
        listener.FileHandled(c.path, c.download);
        EXPECT_EQ(listener.RTouched(), c.r) << c.path;
        EXPECT_EQ(listener.WTouched(), c.w) << c.path;
    }
    CMSFileSyncListener both("/m/cms/r", "/m/cms/w");
    both.FileHandled("/m/cms/w/1", false);
    both.FileHandled("/m/cms/r/2", false);
    both.FileHandled("/m/cms/x", false);  // never switched back
    EXPECT_TRUE(both.RTouched());
    EXPECT_TRUE(both.WTouched());
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before any test opens a socket, because a socket stays in the network namespace
    // it was created in.
    gPrivateNetwork = qz_test::EnterPrivateNetwork();
    // Points the messaging library at the locator on the loopback address; the last argument
    // replaces a value inherited from the environment.
    setenv("QZ_QZMD", "127.0.0.1", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
