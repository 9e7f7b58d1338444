// The Syncer against the server test double. The connection pool's clients use port 443, so
// main() enters a private network namespace before any test runs.
#include "cs_syncer.h"

#include "cs_syncer_fixture.h"

#include "qz_private_network.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace fs = boost::filesystem;
using namespace CorvaneSyncer;
using CorvaneTest::FileService;
using ExtraBoostFilesystem::Uri;
using namespace std::chrono_literals;

namespace {

// Set once by main(), then read by SetUp, which skips every SyncerTest case where it is false. The
// PublicUri and UserAgent cases open no connection and do not look at it.
bool gPrivateNetwork = false;
// One value serves as the double's host, as the Syncer's own host and as the folder name below WT
// in the mirror paths, so the three cannot drift apart.
constexpr char const* kHost = "127.0.0.1";

TEST(PublicUri, EachFormMapsToTheServersRestAddress) {
    // For a file URL the server moves behind the share: fs1 and jobs become jobs@fs1, and a share
    // that already ends in @fs1 does not get it twice. Percent escapes pass through as they are.
    // An https URL comes back unchanged when its host matches, which H and h do, so the comparison
    // ignores case.
    struct Case {
        char const* url;
        char const* publicUrl;
    } const cases[] = {
        {"file://fs1/jobs/a/b.pdf", "https://h/cv/containers/jobs@fs1/a/b.pdf"},
        {"file://fs1/jobs@fs1/a/b.pdf", "https://h/cv/containers/jobs@fs1/a/b.pdf"},
        {"file://fs1/jobs", "https://h/cv/containers/jobs@fs1"},
        {"file://fs1/jobs/Job%20A", "https://h/cv/containers/jobs@fs1/Job%20A"},
        {"file://fs1/", "https://h/cv/containers/@fs1"},  // a path of one character is the share
        {"cms:w", "https://h/cv/resources/cms/w"},
        {"cms:", "https://h/cv/resources/cms/"},
        {"fonts:a/b%20c.otf", "https://h/cv/resources/fonts/a/b%20c.otf"},
        {"https://H/cv/containers/x@y/z", "https://H/cv/containers/x@y/z"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ToPublicURI(Uri(c.url), "h").string(), c.publicUrl) << c.url;
    }
    // The host is escaped as well, so a space in it cannot break the URL.
    EXPECT_EQ(ToPublicURI(Uri("cms:w"), "a b").string(), "https://a%20b/cv/resources/cms/w");
    try {
        ToPublicURI(Uri("https://other/cv/containers/x"), "h");
        ADD_FAILURE() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The host of the URL 'https://other/cv/containers/x' should be 'h");
    }
}

TEST(UserAgent, IsTheProductAndItsVersion) {
    EXPECT_EQ(GetUserAgent(), "CorvaneSyncer/26.0.0");
}

class SyncerTest : public CorvaneSyncer::testing::SyncerFixture {
  protected:
    SyncerTest() : SyncerFixture("cs-syncer-%%%%%%%%", 2) {}
    void SetUp() override {
        // GTEST_SKIP returns from SetUp here, so server_, files_ and syncer_ stay null. TearDown
        // still runs, and resetting null pointers does nothing.
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for port 443";
        }
        // The double has to be up first, because MakeSyncer takes its session from files_.
        StartDouble(kHost);
        syncer_ = MakeSyncer();
    }
    std::unique_ptr<Syncer> MakeSyncer() { return NewSyncer(files_->IssueSession(), kHost); }
    // The double answers the next request with this status and body.
    void AnswerOnce(unsigned status, std::string body) {
        FileService::Fault fault;
        fault.status = status;
        fault.body = std::move(body);
        // One request uses the fault up; the requests after it are answered from the stored files
        // again.
        fault.times = 1;
        files_->Inject(fault);
    }
};

TEST_F(SyncerTest, MetadataIsAskedWithTheEnginesHeadersAndReadFromItsJson) {
    files_->PutFile("containers/jobs@fs1/a b.pdf", "12345", 1700000002999);
    Uri publicUrl("https://127.0.0.1/cv/containers/jobs@fs1/a%20b.pdf?x=1");
    // The URL's own query x=1 is replaced by meta=1 in the request, not joined with it.
    auto const info = syncer_->do_fstat(publicUrl);
    EXPECT_EQ(info.name, "a b.pdf");
    EXPECT_EQ(info.type, 'F');
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.modified, 1700000002);  // milliseconds truncated, not rounded
    auto const requests = files_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/cv/containers/jobs@fs1/a%20b.pdf?meta=1");  // no own query
    EXPECT_EQ(requests[0].Header("Host"), kHost);
    EXPECT_EQ(requests[0].Header("User-Agent"), "CorvaneSyncer/26.0.0");
    EXPECT_FALSE(requests[0].Header("Corvane-Session").empty());

    // Absent fields fall back to type F, time 0 and an empty name, an unknown type such as Q also
    // reads as F, and a body that is no object counts as one without fields. Times are whole
    // seconds: 2999 ms gives 2 and 1 ms gives 0.
    struct Case {
        char const* body;
        char type;
        std::time_t modified;
        char const* name;
    } const cases[] = {
        {R"({"modified":2999})", 'F', 2, ""},
        {R"({"modified":3000,"type":"D"})", 'D', 3, ""},
        {R"({"name":"x","type":"Q","size":7,"modified":1})", 'F', 0, "x"},
        {R"(["not","an","object"])", 'F', 0, ""},
    };
    for (auto const& c : cases) {
        AnswerOnce(200, c.body);
        auto const got = syncer_->do_fstat(publicUrl);
        EXPECT_EQ(got.type, c.type) << c.body;
        EXPECT_EQ(got.modified, c.modified) << c.body;
        EXPECT_EQ(got.name, c.name) << c.body;
    }
    // A path that the server does not have is no error: the caller gets an empty name and time 0,
    // and has to check for them.
    auto const missing = syncer_->do_fstat(Uri("https://127.0.0.1/cv/resources/cms/none"));
    EXPECT_EQ(missing.name, "");
    EXPECT_EQ(missing.modified, 0);
}

TEST_F(SyncerTest, MetadataErrorsCarryTheStatusAndBody) {
    Uri const publicUrl("https://127.0.0.1/cv/resources/cms/p");
    AnswerOnce(403, "UPGRADE_TO_LATEST_SYNCER");
    try {
        syncer_->do_fstat(publicUrl);
        ADD_FAILURE() << "no error";
    } catch (HttpException const& e) {
        EXPECT_EQ(e.status, 403);
        EXPECT_EQ(std::string(e.what()), "UPGRADE_TO_LATEST_SYNCER");
    }
    // A field that is present with the wrong type throws, unlike an absent one, which takes its
    // default. Text that is not JSON fails earlier, in the parser.
    AnswerOnce(200, R"({"name":5})");
    EXPECT_THROW(syncer_->do_fstat(publicUrl), nlohmann::json::type_error);
    AnswerOnce(200, R"({"size":"big"})");
    EXPECT_THROW(syncer_->do_fstat(publicUrl), nlohmann::json::type_error);
    AnswerOnce(200, "{broken");
    EXPECT_THROW(syncer_->do_fstat(publicUrl), nlohmann::json::parse_error);
    // A session the server never issued.
    auto const stranger = std::make_unique<Syncer>(*connections_, threads_, synchronizer_,
                                                   *database_, *cache_, "forged", kHost);
    try {
        stranger->do_fstat(publicUrl);
        ADD_FAILURE() << "no error";
    } catch (HttpException const& e) {
        EXPECT_EQ(e.status, 401);
    }
}

TEST_F(SyncerTest, ANameStoredDecomposedIsFoundFromTheComposedUrlAndBothUrlsTakeItsSpelling) {
    std::string const composed = "caf\xC3\xA9.pdf";     // é as one code point
    std::string const decomposed = "cafe\xCC\x81.pdf";  // e and the combining acute
    files_->PutFile("containers/jobs@fs1/" + decomposed, "x", 5000);
    Uri url("file://fs1/jobs/caf%C3%A9.pdf");
    auto publicUrl = ToPublicURI(url, kHost);
    // Both arguments are rewritten in place. The first request asks for the composed name (C3 A9)
    // and finds nothing, the second asks for the decomposed one (65 CC 81) and finds the file, and
    // from then on both URLs carry that spelling. Rebuilding the public URL also escapes the @ as
    // %40, which is why the two targets differ in their folder part.
    auto const info = syncer_->fstat(publicUrl, url);
    EXPECT_EQ(info.modified, 5);
    EXPECT_EQ(info.name, decomposed);
    EXPECT_EQ(url.string(), "file://fs1/jobs/cafe%CC%81.pdf");
    EXPECT_EQ(publicUrl.string(), "https://127.0.0.1/cv/containers/jobs%40fs1/cafe%CC%81.pdf");
    auto const requests = files_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/cv/containers/jobs@fs1/caf%C3%A9.pdf?meta=1");
    EXPECT_EQ(requests[1].target, "/cv/containers/jobs%40fs1/cafe%CC%81.pdf?meta=1");

    // Not found in either form: the URLs stay; a pure ASCII name is asked once.
    Uri other("file://fs1/jobs/n%C3%A9.pdf");
    auto otherPublic = ToPublicURI(other, kHost);
    EXPECT_EQ(syncer_->fstat(otherPublic, other).modified, 0);
    EXPECT_EQ(other.string(), "file://fs1/jobs/n%C3%A9.pdf");
    files_->ClearRequests();
    Uri ascii("https://127.0.0.1/cv/containers/jobs@fs1/none.pdf");
    // ASCII text is the same composed and decomposed, so a second request would only repeat the
    // first.
    EXPECT_EQ(syncer_->fstat(ascii).modified, 0);
    EXPECT_EQ(files_->Requests().size(), 1u);
}

TEST_F(SyncerTest, IsEmptyReadsTheTotalOfTheFirstEntry) {
    files_->PutFolder("resources/cms", 1000);
    EXPECT_TRUE(syncer_->isEmpty(Uri("cms:")));
    // A page of one entry is enough, since the answer comes from the reported total and not from
    // counting what was listed.
    EXPECT_EQ(files_->Requests().back().target, "/cv/resources/cms/?from=0&size=1");
    for (int i = 0; i < 3; ++i) {
        files_->PutFile("resources/cms/p" + std::to_string(i), "x", 1000);
    }
    EXPECT_FALSE(syncer_->isEmpty(Uri("cms:")));
    // An answer without a total, whether a 200 or a 404, must not pass for an empty folder, so
    // both end in the same plain error. The HttpException handler stands first so that such an
    // exception is reported as the wrong kind.
    for (auto const& [status, body] :
         {std::pair<unsigned, char const*>{200, R"({"hits":[]})"}, {404, "gone"}}) {
        AnswerOnce(status, body);
        try {
            syncer_->isEmpty(Uri("cms:"));
            ADD_FAILURE() << status;
        } catch (HttpException const&) {
            ADD_FAILURE() << status << " is no server error here";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), "isEmpty: 'total' not found in http response body");
        }
    }
    // A 500 does keep its status and reaches the caller as an HttpException.
    AnswerOnce(500, "down");
    EXPECT_THROW(syncer_->isEmpty(Uri("cms:")), HttpException);
}

// A server file whose mirror path is a folder is left alone; that path of the dispatch needs no
// transfer, so it shows the lock and the entry points on their own.
TEST_F(SyncerTest, FourThreadsOnCaseVariantsOfOneUrlNeverOverlap) {
    // The variants differ in the case of the server, the share or the file name. The lock's keys
    // are lower-cased, so all four contend for one key although they name four files.
    std::vector<std::string> const variants = {"file://fs1/jobs/a.pdf", "file://FS1/jobs/a.pdf",
                                               "file://fs1/JOBS/a.pdf", "file://fs1/jobs/A.PDF"};
    for (auto const& v : variants) {
        Uri const url(v);
        std::string const path(ToPublicURI(url, kHost).path_or_empty());
        // PutFile takes the path without the leading /cv/, so /cv/containers/jobs@fs1/a.pdf is
        // stored as containers/jobs@fs1/a.pdf.
        files_->PutFile(path.substr(std::string("/cv/").size()), "x", 1000);
        fs::create_directories(cache_->ToCacheURL(url, kHost));
    }
    // The delay stretches each request to about 100 ms, so that syncs running side by side would
    // visibly overlap.
    FileService::Fault slow;
    slow.kind = FileService::FaultKind::Delay;
    slow.delay = 100ms;
    files_->Inject(slow);
    std::vector<std::thread> threads;
    std::vector<fs::path> results(variants.size());
    for (std::size_t i = 0; i < variants.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // an element of its own, so results needs no mutex.
        threads.emplace_back([&, i] { results[i] = syncer_->sync(Uri(variants[i]), DOWNLOAD); });
    }
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < variants.size(); ++i) {
        // Sharing a lock key does not merge the files: each caller gets the mirror path in its own
        // spelling.
        EXPECT_EQ(results[i], cache_->ToCacheURL(Uri(variants[i]), kHost));
    }
    auto requests = files_->Requests();
    ASSERT_EQ(requests.size(), 4u);
    // Once the requests are in order of their start, comparing each with the one before it is
    // enough to show that no two overlap.
    std::sort(requests.begin(), requests.end(),
              [](auto const& a, auto const& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_GE(requests[i].start, requests[i - 1].end) << "requests " << i - 1 << " and " << i;
    }
    auto const lines = log_.Lines();
    // The refusal is logged and not thrown, so every sync still returns its path and leaves one
    // such line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](std::string const& l) {
                                return l.find("[Syncer] ERROR: https://127.0.0.1/cv/containers/") !=
                                           std::string::npos &&
                                       l.find(" is a file while ") != std::string::npos;
                            }),
              4);
    EXPECT_FALSE(synchronizer_.is_held("file://fs1/jobs/a.pdf"));
}

TEST_F(SyncerTest, DifferentUrlsDoNotWaitForEachOther) {
    for (auto const* name : {"a", "b"}) {
        files_->PutFile(std::string("containers/jobs@fs1/") + name, "x", 1000);
        fs::create_directories(root_ / "WT" / kHost / "fs1/jobs" / name);
    }
    // Each request is held until the other has arrived: if the two syncs waited for each other,
    // the first would be held the whole ten seconds and end before the second began.
    FileService::Fault together;
    together.kind = FileService::FaultKind::Rendezvous;
    together.together = 2;
    together.delay = 10s;
    files_->Inject(together);
    std::thread one([&] { syncer_->sync(Uri("file://fs1/jobs/a"), BOTH); });
    std::thread two([&] { syncer_->sync(Uri("file://fs1/jobs/b"), BOTH); });
    one.join();
    two.join();
    auto const requests = files_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Two spans overlap exactly when the later start comes before the earlier end: for 0 to 5 and
    // 3 to 8, 3 is less than 5.
    EXPECT_LT(std::max(requests[0].start, requests[1].start),
              std::min(requests[0].end, requests[1].end));
}

TEST_F(SyncerTest, TheMirrorPathFormReturnsTheServerUrl) {
    Logging::SetLevel("Syncer", 10);
    files_->PutFile("containers/jobs@fs1/Job A/p 1.pdf", "x", 1000);
    auto const mirror = root_ / "WT" / kHost / "fs1/jobs/Job A/p 1.pdf";
    fs::create_directories(mirror);
    // The way back from path to URL: the folders below WT and the host give the server and the
    // share, and the spaces are escaped.
    auto const url = syncer_->sync(mirror);
    EXPECT_EQ(url.string(), "file://fs1/jobs/Job%20A/p%201.pdf");
    auto const lines = log_.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "[Syncer] Syncing " + mirror.string());
    // The elapsed time varies from run to run, so only the text before it and the unit after it
    // are compared. rfind with position 0 is a test for a prefix.
    EXPECT_EQ(lines.back().rfind("[Syncer] Synced " + mirror.string() + " in ", 0), 0u);
    EXPECT_TRUE(lines.back().ends_with(" ms"));

    // Outside the mirror: 400 before any request.
    files_->ClearRequests();
    try {
        // TEMP lies beside WT, so no server URL corresponds to a path in it.
        syncer_->sync(root_ / "TEMP" / "x");
        ADD_FAILURE() << "no error";
    } catch (HttpException const& e) {
        EXPECT_EQ(e.status, 400);
    }
    EXPECT_TRUE(files_->Requests().empty());
}

TEST_F(SyncerTest, AnErrorPassesToTheCallerAndFreesTheLock) {
    // At this level a finished sync logs its Synced line, as the mirror path test shows, so the
    // count of zero below means that the failed sync did not report success.
    Logging::SetLevel("Syncer", 10);
    AnswerOnce(503, "maintenance");
    try {
        syncer_->sync(Uri("cms:p.icc"), DOWNLOAD);
        ADD_FAILURE() << "no error";
    } catch (HttpException const& e) {
        EXPECT_EQ(e.status, 503);
        EXPECT_EQ(std::string(e.what()), "maintenance");
    }
    // is_held compares its text as given, so the key has to be passed in lower case. A key left
    // behind by the exception would block the next sync of this URL.
    EXPECT_FALSE(synchronizer_.is_held("cms:p.icc"));
    auto const lines = log_.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](std::string const& l) { return l.starts_with("[Syncer] Synced"); }),
              0);
    // The URL of another host is refused as it is turned into a public URL.
    EXPECT_THROW(syncer_->sync(Uri("https://elsewhere/cv/resources/cms/p"), DOWNLOAD),
                 std::runtime_error);
}

}  // namespace

int main(int argc, char** argv) {
    // The result is kept and not treated as fatal, so where the namespace cannot be entered the
    // cases without a server still run and the others show as skipped.
    gPrivateNetwork = qz_test::EnterPrivateNetwork();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
