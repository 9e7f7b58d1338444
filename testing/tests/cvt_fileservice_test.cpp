// The file routes of the test double, driven through the sync agent's HTTPS client: every REST
// operation on the in-memory tree, the session and User-Agent checks, the faults and the record.
#include "cvt_fileservice.h"
#include "cvt_httpsserver.h"
#include "cvt_testpki.h"

#include "cs_httpsclient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

namespace http = boost::beast::http;
using CorvaneSyncer::HttpsClient;
using CorvaneTest::FileService;
using json = nlohmann::json;

namespace {

constexpr int kTimeout = 20000;

// Each test gets its own server, tree, session and client, so a path, fault or recorded request
// from one test is not seen by the next. Only the PKI is shared across the suite.
class FileServiceTest : public testing::Test {
  protected:
    // Trust is set up before the first test runs, because the client each SetUp creates has to
    // accept the certificate of a server built from this PKI.
    static void SetUpTestSuite() {
        pki_ = std::make_unique<CorvaneTest::TestPki>();
        pki_->TrustInThisProcess();
    }
    // The reset runs the PKI's destructor when the suite ends instead of at static destruction. By
    // then the last fixture, and the server built from the PKI, is already gone.
    static void TearDownTestSuite() { pki_.reset(); }
    // The order matters: the service is built on the server, the session comes from the service,
    // and the client needs the port the server has bound.
    void SetUp() override {
        server_ = std::make_unique<CorvaneTest::HttpsServer>(*pki_);
        files_ = std::make_unique<FileService>(*server_);
        session_ = files_->IssueSession();
        client_ = std::make_unique<HttpsClient>("127.0.0.1", server_->Port());
    }

    // Sends one request through the real client and returns the response whatever its status, so
    // that tests can check refusals too. The target goes out as given, so callers must
    // percent-encode it themselves.
    HttpsClient::StringResponse Send(http::verb method, std::string const& target,
                                     std::string body = "", std::string contentType = "",
                                     std::string session = "-") {
        HttpsClient::StringRequest request(method, target, 11);
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::user_agent, FileService::kSyncerUserAgent);
        // The default "-" stands for the session issued in SetUp. Any other value, an empty one
        // included, goes out unchanged, which is how a test sends a bad session.
        request.set("Corvane-Session", session == "-" ? session_ : session);
        if (!contentType.empty())
            request.set(http::field::content_type, contentType);
        // prepare_payload derives Content-Length from the body, and a POST gets it even when its
        // body is empty. Other verbs with an empty body skip this, so Send adds no Content-Length
        // to them.
        if (!body.empty() || method == http::verb::post) {
            request.body() = std::move(body);
            request.prepare_payload();
        }
        return client_->send(request, kTimeout);
    }
    // The status check does not stop the test, so the body is parsed even after a failure. A body
    // that is not JSON then throws, which GoogleTest also reports as a failure, and the message
    // above it shows the target and the text received.
    json Json(http::verb method, std::string const& target) {
        auto const response = Send(method, target);
        EXPECT_EQ(response.result_int(), 200u) << target << ": " << response.body();
        return json::parse(response.body());
    }

    static inline std::unique_ptr<CorvaneTest::TestPki> pki_;
    // Members are destroyed in reverse order: the client goes first, then the service, then the
    // server the service was built on. Keep this order when adding members.
    std::unique_ptr<CorvaneTest::HttpsServer> server_;
    std::unique_ptr<FileService> files_;
    std::unique_ptr<HttpsClient> client_;
    std::string session_;
};

// In these tests a POST of this type changes an existing entry, by lmdf in the query or name in
// the body, while application/octet-stream uploads file bytes.
constexpr auto kForm = "application/x-www-form-urlencoded";

TEST_F(FileServiceTest, TheRestOperationsWorkOnTheTree) {
    files_->PutFile("containers/jobs@fs1/a/b.pdf", "hello", 1700000000123);
    // The %40 must be decoded to @ for this to find the file put above. The requests below use a
    // plain @ and reach the same container.
    auto meta = Json(http::verb::get, "/cv/containers/jobs%40fs1/a/b.pdf?meta=1");
    EXPECT_EQ(meta,
              (json{{"name", "b.pdf"}, {"type", "F"}, {"size", 5}, {"modified", 1700000000123}}));
    // Nobody created folder "a" explicitly; putting a/b.pdf was enough to make it exist as a
    // folder.
    EXPECT_EQ(Json(http::verb::get, "/cv/containers/jobs@fs1/a?meta=1")["type"], "D");
    EXPECT_EQ(Send(http::verb::get, "/cv/containers/jobs@fs1/a/b.pdf").body(), "hello");
    EXPECT_EQ(Send(http::verb::get, "/cv/containers/jobs@fs1/none?meta=1").result_int(), 404u);

    // Upload with its time, then a new time, a folder, a rename and a delete.
    EXPECT_EQ(Send(http::verb::post, "/cv/containers/jobs@fs1/a/c%20d.txt?lmdf=5000", "xyz",
                   "application/octet-stream")
                  .result_int(),
              200u);
    EXPECT_EQ(files_->Find("containers/jobs@fs1/a/c d.txt")->bytes, "xyz");
    EXPECT_EQ(files_->Find("containers/jobs@fs1/a/c d.txt")->modifiedMs, 5000);
    // Same verb and path as the upload, but with the form type, so the modification time moves
    // from 5000 to 7000.
    EXPECT_EQ(Send(http::verb::post, "/cv/containers/jobs@fs1/a/c%20d.txt?lmdf=7000", "", kForm)
                  .result_int(),
              200u);
    EXPECT_EQ(files_->Find("containers/jobs@fs1/a/c d.txt")->modifiedMs, 7000);
    EXPECT_EQ(Send(http::verb::put, "/cv/resources/cms/Profiles?lmdf=9000").result_int(), 200u);
    EXPECT_TRUE(files_->Find("resources/cms/Profiles")->folder);
    // The new name replaces only the last path segment and is decoded from the form, so a becomes
    // "A new". The children move along: b.pdf is found under the new folder with its bytes, and
    // the old path is gone.
    EXPECT_EQ(
        Send(http::verb::post, "/cv/containers/jobs@fs1/a", "name=A%20new", kForm).result_int(),
        200u);
    EXPECT_EQ(files_->Find("containers/jobs@fs1/A new/b.pdf")->bytes, "hello");
    EXPECT_FALSE(files_->Find("containers/jobs@fs1/a"));
    // One delete removes the folder with its contents. Repeating it gives 404, so a delete is not
    // silently accepted for a path that no longer exists.
    EXPECT_EQ(Send(http::verb::delete_, "/cv/containers/jobs@fs1/A%20new").result_int(), 200u);
    EXPECT_FALSE(files_->Find("containers/jobs@fs1/A new/b.pdf"));
    EXPECT_EQ(Send(http::verb::delete_, "/cv/containers/jobs@fs1/A%20new").result_int(), 404u);
    // Setting a time does not create the entry, unlike an upload to a new path.
    EXPECT_EQ(Send(http::verb::post, "/cv/containers/jobs@fs1/gone?lmdf=1", "", kForm).result_int(),
              404u);
}

TEST_F(FileServiceTest, ListingsComeInPagesAndTheContainersRootNamesEachServer) {
    for (int i = 0; i < 7; ++i) {
        // File f<i> has i bytes and the time 1000 * i, so each listing entry can be told by its
        // numbers: f5 has size 5 and time 5000.
        files_->PutFile("resources/fonts/f" + std::to_string(i), std::string(i, 'x'), 1000 * i);
    }
    files_->PutFolder("containers/jobs@fs1", 1);
    files_->PutFolder("containers/art@fs2", 1);
    // Starting at 5 of 7 leaves f5 and f6, although the page could hold 500. The total still
    // counts the whole folder, not the page.
    auto page = Json(http::verb::get, "/cv/resources/fonts?from=5&size=500");
    EXPECT_EQ(page["total"], 7);
    ASSERT_EQ(page["hits"].size(), 2u);
    EXPECT_EQ(page["hits"][0],
              (json{{"name", "f5"}, {"type", "F"}, {"size", 5}, {"modified", 5000}}));
    EXPECT_EQ(Json(http::verb::get, "/cv/resources/fonts/?from=0&size=1")["hits"].size(), 1u);
    auto const containers = Json(http::verb::get, "/cv/containers/");
    ASSERT_EQ(containers["hits"].size(), 2u);
    // art@fs2 is listed first although it was put second, and its host is the part after the @.
    EXPECT_EQ(containers["hits"][0]["name"], "art@fs2");
    EXPECT_EQ(containers["hits"][0]["host"], "fs2");
    EXPECT_EQ(Send(http::verb::get, "/cv/resources/none?from=0&size=1").result_int(), 404u);
}

TEST_F(FileServiceTest, OnlyIssuedSessionsAndTheSyncersUserAgentAreServed) {
    files_->PutFile("resources/cms/p.icc", "p", 1);
    EXPECT_EQ(Send(http::verb::get, "/cv/resources/cms/p.icc", "", "", "").result_int(), 401u);
    EXPECT_EQ(Send(http::verb::get, "/cv/resources/cms/p.icc", "", "", "S1-forged").result_int(),
              401u);
    files_->ExpectUserAgent("CorvaneSyncer/27.0.0");
    // The session is valid here; the refusal comes from Send's User-Agent, CorvaneSyncer/26.0.0,
    // which differs from the 27.0.0 now expected.
    auto const old = Send(http::verb::get, "/cv/resources/cms/p.icc");
    EXPECT_EQ(old.result_int(), 403u);
    EXPECT_EQ(old.body(), "UPGRADE_TO_LATEST_SYNCER");
    files_->ExpectUserAgent("");
    EXPECT_EQ(Send(http::verb::get, "/cv/resources/cms/p.icc").body(), "p");
}

TEST_F(FileServiceTest, FaultsHitTheirRouteTheGivenNumberOfTimes) {
    files_->PutFile("resources/cms/p.icc", std::string(100, 'p'), 1);
    files_->PutFile("resources/dgc/q", "q", 1);
    FileService::Fault status;
    status.pathPrefix = "/cv/resources/cms/";
    status.status = 503;
    status.body = "busy";
    // Only matching requests use up the count: the dgc request passes untouched, the next two cms
    // requests get 503, and the third is served again.
    status.times = 2;
    files_->Inject(status);
    EXPECT_EQ(Send(http::verb::get, "/cv/resources/dgc/q").result_int(), 200u);
    EXPECT_EQ(Send(http::verb::get, "/cv/resources/cms/p.icc").result_int(), 503u);
    EXPECT_EQ(Send(http::verb::get, "/cv/resources/cms/p.icc").body(), "busy");
    EXPECT_EQ(Send(http::verb::get, "/cv/resources/cms/p.icc").result_int(), 200u);

    // A cut body and a dropped request are transport failures; the client retries them on a
    // fresh connection, so one fault each costs one extra attempt and the answer still comes.
    FileService::Fault cut;
    cut.kind = FileService::FaultKind::CutBody;
    cut.cutAfter = 10;
    cut.times = 1;
    files_->Inject(cut);
    EXPECT_EQ(Send(http::verb::get, "/cv/resources/cms/p.icc").body().size(), 100u);
    FileService::Fault drop;
    drop.kind = FileService::FaultKind::Drop;
    drop.method = "GET";
    drop.times = 1;
    // Both faults are queued before a single Send. The first attempt uses up the drop, and the
    // client's retry then meets the delay, so one call covers both.
    files_->Inject(drop);
    FileService::Fault delay;
    delay.kind = FileService::FaultKind::Delay;
    delay.delay = std::chrono::milliseconds(200);
    delay.times = 1;
    files_->Inject(delay);
    EXPECT_EQ(Send(http::verb::get, "/cv/resources/dgc/q").body(), "q");
    auto const requests = files_->Requests();
    // Four plain requests (0 to 3), the cut one and its retry (4, 5), the dropped one and its
    // delayed retry (6, 7). Dropped requests are recorded too, and the 503 answers caused no
    // retries.
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests[5].target, "/cv/resources/cms/p.icc");  // the retry after the cut
    EXPECT_GE(requests[7].end - requests[7].start, std::chrono::milliseconds(200));
}

// A slow body arrives whole, spread over the fault's time; a fault with a query hits only the
// requests with exactly that query, so a download is slowed and its metadata is not.
TEST_F(FileServiceTest, ASlowBodyComesWholeAfterItsTimeAndQueriesSelectTheRequest) {
    files_->PutFile("resources/cms/p.icc", std::string(95, 'p'), 1);
    FileService::Fault slow;
    slow.kind = FileService::FaultKind::SlowBody;
    slow.query = "";
    slow.delay = std::chrono::milliseconds(500);
    slow.times = 1;
    files_->Inject(slow);
    EXPECT_EQ(Json(http::verb::get, "/cv/resources/cms/p.icc?meta=1")["size"], 95);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(http::verb::get, "/cv/resources/cms/p.icc").body(), std::string(95, 'p'));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // One metadata request and one download: the slow body did not make the client give up and
    // retry.
    EXPECT_EQ(files_->Requests().size(), 2u);
}

TEST_F(FileServiceTest, EveryRequestIsRecordedWithItsHeadersAndBodyLength) {
    Send(http::verb::post, "/cv/resources/cms/x?lmdf=1000", "12345", "application/octet-stream");
    Send(http::verb::put, "/cv/resources/cms/d?lmdf=2000", "", kForm);
    auto const requests = files_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/cv/resources/cms/x?lmdf=1000");
    EXPECT_EQ(requests[0].bodyLength, 5u);
    EXPECT_EQ(requests[0].Header("Content-Length"), "5");
    EXPECT_EQ(requests[0].Header("User-Agent"), "CorvaneSyncer/26.0.0");
    // The header was sent as Corvane-Session, so this also checks that the lookup ignores case.
    EXPECT_EQ(requests[0].Header("corvane-session"), session_);
    EXPECT_EQ(requests[1].method, "PUT");
    // Send set no length for this PUT because its body was empty.
    EXPECT_EQ(requests[1].Header("Content-Length"), "");
    EXPECT_EQ(requests[1].Header("Content-Type"), kForm);
    files_->ClearRequests();
    EXPECT_TRUE(files_->Requests().empty());
}

}  // namespace
