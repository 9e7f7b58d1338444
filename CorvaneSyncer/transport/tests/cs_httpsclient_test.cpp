/*
 * Runs HttpsClient against a local HttpsServer and checks what a caller can see: statuses, bodies,
 * files, exceptions, progress reports and log lines. A test starts a server with Serve, gives it
 * routes, then calls Client, which needs the server's port and so must come second. The client's
 * reporter fills reports_, while log_ holds the lines it logs. Counts kept by the server (hits,
 * connections, handshakes) show what the results alone hide: whether a connection was reused and
 * how often a request was tried.
 */
#include "cs_httpsclient.h"
#include "cs_test_log.h"

#include "cvt_httpsserver.h"
#include "cvt_routes.h"
#include "cvt_testpki.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;
namespace http = boost::beast::http;
using CorvaneSyncer::HttpsClient;
using CorvaneSyncer::HttpsConnectException;
using CorvaneSyncer::SyncProgress;
using CorvaneTest::BodyPlan;
using CorvaneTest::Framing;
using CorvaneTest::HttpsServer;
using CorvaneTest::TestPki;

namespace {

// Shared by the tests of one suite and null outside it. BadCertificate and CutShort inherit the
// static set-up and tear-down, so these suites build and delete a TestPki of their own.
TestPki* pki = nullptr;

// googletest builds a new fixture object for each test, so folder, server, client, reports and
// captured log lines do not carry over from one test to the next.
class HttpsClientTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki = new TestPki();
        pki->TrustInThisProcess();
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override {
        // unique_path turns each % into a random hex digit, which keeps test processes running
        // side by side out of each other's folder.
        folder_ = fs::temp_directory_path() / fs::unique_path("cs-https-%%%%%%%%");
        fs::create_directories(folder_);
        // Several tests count the client's log lines, so the level is set before a test body
        // creates a client.
        Logging::SetLevel("HttpsClient", 20);
    }
    // Runs before the fixture's members are destroyed, so the client and the server still exist
    // while the folder is removed.
    void TearDown() override { fs::remove_all(folder_); }

    // The reference stays valid until the next Serve call or the end of the test. The leaf picks
    // the certificate the server presents, the address where it listens.
    HttpsServer& Serve(TestPki::Leaf leaf = TestPki::Leaf::Good,
                       std::string const& address = "127.0.0.1") {
        server_ = std::make_unique<HttpsServer>(*pki, leaf, address);
        return *server_;
    }
    // Needs an earlier Serve call, because it reads the port through server_. A second call
    // replaces the client, which ends the reference returned before and makes the next request
    // open a new connection.
    HttpsClient& Client(std::string host = "127.0.0.1") {
        client_ = std::make_unique<HttpsClient>(host, server_->Port());
        client_->SetProgressReporter([this](SyncProgress const& p) { reports_.push_back(p); });
        return *client_;
    }
    static HttpsClient::StringRequest Get(std::string const& target) {
        HttpsClient::StringRequest request(http::verb::get, target, 11);
        request.set(http::field::host, "127.0.0.1");
        return request;
    }
    // Binary mode keeps the bytes free of newline translation. A file that cannot be opened gives
    // an empty string, just like an empty file, so compare with expected content to prove that a
    // file exists.
    std::string Read(fs::path const& path) const {
        std::ifstream in(path.string(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Counts lines that begin with the text: rfind with position 0 can match at the very start
    // only. It is a prefix test, so "Retry attempt: 1" would also count a line ending in "attempt:
    // 10".
    static std::size_t Count(std::vector<std::string> const& lines, std::string const& start) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](std::string const& l) { return l.rfind(start, 0) == 0; });
    }

    fs::path folder_;
    // The client goes first: its connection ends before the server stops.
    std::unique_ptr<HttpsServer> server_;
    std::unique_ptr<HttpsClient> client_;
    // Collects the reports of all transfers made through Client() in one test. A test that wants
    // those of a single transfer has to clear it first or look at the last entry.
    std::vector<SyncProgress> reports_;
    cs_test::LogCapture log_;
};

// In milliseconds, so 20 seconds: long enough that the time limit does not decide the outcome in
// tests about something else.
constexpr int kTimeout = 20000;

TEST_F(HttpsClientTest, SendsOverOneKeptAliveConnectionAndLogsEachTransfer) {
    auto& server = Serve();
    server.Route(http::verb::get, "/a", CorvaneTest::Text(200, "hello"));
    server.Route(http::verb::get, "/missing", CorvaneTest::Text(404, "not here"));
    auto& client = Client();
    for (int i = 0; i < 3; ++i) {
        auto const response = client.send(Get("/a?x=1"), kTimeout);
        EXPECT_EQ(response.result_int(), 200u);
        EXPECT_EQ(response.body(), "hello");
    }
    auto const missing = client.send(Get("/missing"), kTimeout);
    EXPECT_EQ(missing.result_int(), 404u);  // a status, not an error
    EXPECT_EQ(missing.body(), "not here");
    // The requests asked for "/a?x=1" but count under "/a": the server picks the route without the
    // query, while the client's log lines below keep it.
    EXPECT_EQ(server.Hits(http::verb::get, "/a"), 3u);
    // Four requests, one handshake: the 404 did not cost the connection either.
    EXPECT_EQ(server.Handshakes(), 1u);
    EXPECT_TRUE(reports_.empty());  // plain requests report no progress
    auto const lines = log_.Lines();
    EXPECT_EQ(Count(lines, "[HttpsClient] Requesting GET 127.0.0.1 /a?x=1"), 3u);
    EXPECT_EQ(Count(lines, "[HttpsClient] Response on GET 127.0.0.1 /a?x=1 in "), 3u);
    EXPECT_EQ(Count(lines, "[HttpsClient] Retry attempt:"), 0u);
    // The status stands at the end of the response line, after the elapsed time, so it is searched
    // for as a suffix where Count could not find it.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](std::string const& l) { return l.ends_with(" ms(404)"); }),
              lines.end());
}

TEST_F(HttpsClientTest, AfterConnectionCloseTheNextRequestConnectsAnewWithoutARetry) {
    auto& server = Serve();
    // The last argument makes this answer end the connection. The client learns this from the
    // answer itself and connects anew before the second request, so no attempt fails, unlike in
    // the next test.
    server.Route(http::verb::get, "/bye", CorvaneTest::Text(200, "bye", true));
    auto& client = Client();
    EXPECT_EQ(client.send(Get("/bye"), kTimeout).body(), "bye");
    EXPECT_EQ(client.send(Get("/bye"), kTimeout).body(), "bye");
    EXPECT_EQ(server.Hits(http::verb::get, "/bye"), 2u);
    EXPECT_EQ(server.Handshakes(), 2u);
    EXPECT_EQ(Count(log_.Lines(), "[HttpsClient] Retry attempt:"), 0u);
}

TEST_F(HttpsClientTest, AConnectionTheServerDroppedWhileIdleCostsOneRetry) {
    auto& server = Serve();
    // Answers as if the connection stayed, then ends it.
    server.Route(http::verb::get, "/once", [](CorvaneTest::Exchange& ex) {
        ex.Respond(200, "ok");
        ex.CloseTls();
    });
    server.Route(http::verb::get, "/next", CorvaneTest::Text(200, "next"));
    auto& client = Client();
    EXPECT_EQ(client.send(Get("/once"), kTimeout).body(), "ok");
    // Gives the server's close time to take effect, so that the next request meets a connection
    // that is already gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(client.send(Get("/next"), kTimeout).body(), "next");
    // One handshake for "/once" and one for the retry of "/next"; the failed attempt in between
    // used the old connection.
    EXPECT_EQ(server.Handshakes(), 2u);
    auto const lines = log_.Lines();
    EXPECT_EQ(Count(lines, "[HttpsClient] Http request failed:"), 1u);
    EXPECT_EQ(Count(lines, "[HttpsClient] Retry attempt: 1"), 1u);
}

TEST_F(HttpsClientTest, AHandshakeResetIsTriedSixTimes) {
    auto& server = Serve();
    server.ResetHandshakes(true);
    auto& client = Client();
    try {
        client.send(Get("/a"), kTimeout);
        // FAIL returns from the test function, so the checks after the try block are skipped.
        FAIL() << "no error";
    } catch (HttpsConnectException const&) {
        FAIL() << "a handshake failure is no connect failure";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("on_handshake", 0), 0u) << e.what();
    }
    // The first attempt plus five retries.
    EXPECT_EQ(server.Connections(), 6u);
    auto const lines = log_.Lines();
    std::vector<std::string> retries;
    // Checks that the line directly before each retry names the failure that caused it. The
    // assertion on i guards lines[i - 1], since an unsigned 0 - 1 would wrap to a huge index.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("[HttpsClient] Retry attempt:", 0) == 0) {
            retries.push_back(lines[i]);
            ASSERT_GT(i, 0u);
            EXPECT_EQ(lines[i - 1].rfind("[HttpsClient] Http request failed:on_handshake", 0), 0u)
                << lines[i - 1];
        }
    }
    // Comparing the whole vector fixes both number and order. The sixth failure has no retry line:
    // it leaves send as the exception caught above.
    EXPECT_EQ(retries, (std::vector<std::string>{
                           "[HttpsClient] Retry attempt: 1", "[HttpsClient] Retry attempt: 2",
                           "[HttpsClient] Retry attempt: 3", "[HttpsClient] Retry attempt: 4",
                           "[HttpsClient] Retry attempt: 5"}));
}

struct CertificateCase {
    // Becomes the last part of the test's name, where googletest accepts letters, digits and
    // underscores and wants no duplicates.
    char const* name;
    TestPki::Leaf leaf;
    std::string host;  // also the server's address when it is one
};

class BadCertificate : public HttpsClientTest,
                       public testing::WithParamInterface<CertificateCase> {};

TEST_P(BadCertificate, FailsTheHandshakeAndReachesNoRoute) {
    bool const address = GetParam().host.front() == '1';
    auto& server = Serve(GetParam().leaf, address ? GetParam().host : "127.0.0.1");
    server.Route(http::verb::get, "/a", CorvaneTest::Text(200, "secret"));
    auto& client = Client(GetParam().host);
    try {
        client.send(Get("/a"), kTimeout);
        FAIL() << "a bad certificate was accepted";
    } catch (boost::system::system_error const& e) {
        // The prefix matters: it shows that the connection was made and the handshake refused, not
        // that the server was out of reach.
        EXPECT_EQ(std::string(e.what()).rfind("on_handshake", 0), 0u) << e.what();
    }
    EXPECT_EQ(server.Hits(http::verb::get, "/a"), 0u);
    // Stays 0 although the client got as far as the handshake, so this count covers completed
    // handshakes, unlike Connections.
    EXPECT_EQ(server.Handshakes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCertificate,
    testing::Values(CertificateCase{"Untrusted", TestPki::Leaf::Untrusted, "localhost"},
                    CertificateCase{"WrongHost", TestPki::Leaf::WrongHost, "localhost"},
                    CertificateCase{"Expired", TestPki::Leaf::Expired, "localhost"},
                    CertificateCase{"AddressNotInCertificate", TestPki::Leaf::Good, "127.0.0.11"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(HttpsClientTest, TheHostNameIsCheckedAndTrustedNamesPass) {
    auto& server = Serve();
    server.Route(http::verb::get, "/a", CorvaneTest::Text(200, "ok"));
    for (std::string const host : {"localhost", "127.0.0.1"}) {
        EXPECT_EQ(Client(host).send(Get("/a"), kTimeout).body(), "ok") << host;
    }
}

TEST_F(HttpsClientTest, ResolveAndConnectFailuresAreNeverRetried) {
    Serve();
    // A free port: bound, then released.
    unsigned short freePort = 0;
    {
        boost::asio::io_context ioc;
        // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
        // and a later connect is refused as long as no other process takes the port meanwhile.
        boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        freePort = probe.local_endpoint().port();
    }
    struct Case {
        int port;
        char const* context;
    };
    // A service name that cannot exist fails the resolver without any name lookup on the wire.
    for (auto const& c : {Case{-1, "on_resolve"}, Case{freePort, "on_connect"}}) {
        // Built directly rather than through Client(), because it needs a port of its own; it
        // therefore has no reporter.
        HttpsClient client("127.0.0.1", c.port);
        try {
            client.send(Get("/a"), kTimeout);
            FAIL() << "no error for " << c.context;
        } catch (HttpsConnectException const& e) {
            // The ": " is part of the comparison, so the context must match as a whole and not
            // just as the start of a longer word.
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.context) + ": ", 0), 0u)
                << e.what();
        }
    }
    // Covers both cases, as log_ gathers lines for the whole test.
    EXPECT_EQ(Count(log_.Lines(), "[HttpsClient] Retry attempt:"), 0u);
}

TEST_F(HttpsClientTest, AStalledAnswerTimesOutAfterOneAttemptAndTheNextConnectsAnew) {
    auto& server = Serve();
    server.Route(http::verb::get, "/stall", CorvaneTest::Stall());
    server.Route(http::verb::get, "/a", CorvaneTest::Text(200, "ok"));
    auto& client = Client();
    auto const t0 = std::chrono::steady_clock::now();
    try {
        client.send(Get("/stall"), 300);
        FAIL() << "no time-out";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), boost::beast::error::timeout) << e.what();
    }
    auto const took = std::chrono::steady_clock::now() - t0;
    // 280 instead of 300 leaves room for timer and clock rounding. The upper bound alone would not
    // rule out retries, as six attempts of 300 ms take 1.8 seconds; the hit count below does.
    EXPECT_GE(took, std::chrono::milliseconds(280));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(server.Hits(http::verb::get, "/stall"), 1u);
    EXPECT_EQ(client.send(Get("/a"), kTimeout).body(), "ok");
    // The timed-out connection is not used again, so a late answer to "/stall" cannot be read as
    // the answer to "/a".
    EXPECT_EQ(server.Handshakes(), 2u);
}

TEST_F(HttpsClientTest, AnAnswerOverEightMebibytesFailsEveryAttempt) {
    auto& server = Serve();
    // The limit is 8 * 1024 * 1024 = 8388608 bytes. "/big" is one byte over it and "/fits" exactly
    // on it, which pins the boundary from both sides.
    server.Route(http::verb::get, "/big", CorvaneTest::Body({.size = 8388609}));
    server.Route(http::verb::get, "/fits", CorvaneTest::Body({.size = 8388608}));
    auto& client = Client();
    EXPECT_EQ(client.send(Get("/fits"), kTimeout).body().size(), 8388608u);
    try {
        client.send(Get("/big"), kTimeout);
        FAIL() << "no error";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), http::error::body_limit) << e.what();
    }
    // The size error is retried like a handshake failure, so a body that is too large is requested
    // six times.
    EXPECT_EQ(server.Hits(http::verb::get, "/big"), 6u);
}

TEST_F(HttpsClientTest, ADownloadWritesTheBodyOfAnyStatusIntoNewFolders) {
    auto& server = Serve();
    server.Route(http::verb::get, "/missing", CorvaneTest::Text(404, "no such file"));
    server.Route(http::verb::get, "/file", CorvaneTest::Body({.size = 3 << 20}));
    auto& client = Client();
    auto const target = folder_ / "a" / "b" / "target.tmp";
    // The folders "a" and "b" do not exist yet, so download has to create them. An error page
    // lands in the target like a real file, and the returned status is the caller's only sign of
    // the difference.
    EXPECT_EQ(client.download(Get("/missing"), target, "/mirror/x", kTimeout), 404u);
    EXPECT_EQ(Read(target), "no such file");
    EXPECT_EQ(client.download(Get("/file"), target, "/mirror/x", kTimeout), 200u);
    // The same target held the 404 text before; an exact match shows that the new body replaced it
    // and was not appended.
    EXPECT_EQ(Read(target), CorvaneTest::Pattern(0, 3 << 20));
    EXPECT_EQ(server.Handshakes(), 1u);
    // The fast file: its start and its end only.
    ASSERT_GE(reports_.size(), 2u);
    auto const& last = reports_.back();
    // Downloads report kind 2, uploads kind 1.
    EXPECT_EQ(last.kind, 2);
    EXPECT_EQ(last.path, "/mirror/x");
    EXPECT_EQ(last.bytesDone, 3u << 20);
    EXPECT_EQ(last.bytesTotal, 3u << 20);
    EXPECT_FALSE(last.failed);
}

TEST_F(HttpsClientTest, DownloadProgressStartsEndsAndIsThrottledToOneASecond) {
    auto& server = Serve();
    // 20 pieces 150 ms apart: about three seconds of body.
    server.Route(
        http::verb::get, "/slow",
        CorvaneTest::Body(
            {.size = 20 * 8192, .pieceSize = 8192, .pieceDelay = std::chrono::milliseconds(150)}));
    auto& client = Client();
    auto const target = folder_ / "slow";
    EXPECT_EQ(client.download(Get("/slow"), target, "shown", kTimeout), 200u);
    ASSERT_GE(reports_.size(), 3u);
    // Three seconds of body at one report a second give about three between the start and the end,
    // so 7 leaves slack for a slow machine.
    EXPECT_LE(reports_.size(), 7u);
    EXPECT_EQ(reports_.front().bytesDone, 0u);
    EXPECT_EQ(reports_.front().bytesTotal, 20u * 8192);
    EXPECT_EQ(reports_.back().bytesDone, 20u * 8192);
    for (std::size_t i = 1; i < reports_.size(); ++i) {
        EXPECT_GE(reports_[i].bytesDone, reports_[i - 1].bytesDone);
        EXPECT_GE(reports_[i].elapsedMs, reports_[i - 1].elapsedMs);
        // Leaves out the gap after the start report and the one before the end report, as both may
        // be shorter than a second. With five reports, i = 2 and i = 3 are checked.
        if (i + 1 < reports_.size() && i > 1) {
            // Between the start and the end, reports are a second apart at least.
            EXPECT_GE(reports_[i].elapsedMs - reports_[i - 1].elapsedMs, 990);
        }
    }
}

TEST_F(HttpsClientTest, AChunkedDownloadOfUnknownLengthReportsEveryPiece) {
    auto& server = Serve();
    server.Route(http::verb::get, "/chunked",
                 CorvaneTest::Body({.size = 10 * 4096,
                                    .framing = Framing::Chunked,
                                    .pieceSize = 4096,
                                    .pieceDelay = std::chrono::milliseconds(30)}));
    server.Route(http::verb::get, "/closed",
                 CorvaneTest::Body({.size = 100000, .framing = Framing::CloseDelimited}));
    auto& client = Client();
    auto const target = folder_ / "chunked";
    EXPECT_EQ(client.download(Get("/chunked"), target, "c", kTimeout), 200u);
    EXPECT_EQ(Read(target), CorvaneTest::Pattern(0, 10 * 4096));
    // The ten pieces take about 300 ms in all, so a limit of one report a second would leave
    // little more than the start and the end. Asking for 6 rather than 10 allows for pieces that
    // arrive together.
    EXPECT_GE(reports_.size(), 6u);
    for (auto const& r : reports_) {
        // A total of 0 stands for an unknown length, so code that shows progress must not divide
        // by it.
        EXPECT_EQ(r.bytesTotal, 0u);
    }
    EXPECT_EQ(reports_.back().bytesDone, 10u * 4096);  // body bytes, without the chunk framing
    // A body that ends with the TLS close is complete; the connection is not kept.
    EXPECT_EQ(client.download(Get("/closed"), target, "c", kTimeout), 200u);
    EXPECT_EQ(Read(target), CorvaneTest::Pattern(0, 100000));
    EXPECT_EQ(client.download(Get("/chunked"), target, "c", kTimeout), 200u);
    // The first two downloads share a connection, the second ends it, and the third opens another.
    // The close counts as the normal end of a body, hence no retry.
    EXPECT_EQ(server.Handshakes(), 2u);
    EXPECT_EQ(Count(log_.Lines(), "[HttpsClient] Retry attempt:"), 0u);
}

struct CutCase {
    char const* name;
    Framing framing;
    // Whether the server ends TLS properly or just drops the connection. Neither may pass as the
    // end of a body whose framing says that more is due.
    bool tlsClose;
};

class CutShort : public HttpsClientTest, public testing::WithParamInterface<CutCase> {};

TEST_P(CutShort, ADownloadCutShortIsAFailureNeverAStatus) {
    auto& server = Serve();
    server.Route(http::verb::get, "/cut",
                 CorvaneTest::CutShort(1 << 20, 100000, GetParam().framing, GetParam().tlsClose));
    auto& client = Client();
    EXPECT_THROW(client.download(Get("/cut"), folder_ / "cut", "cut", kTimeout),
                 boost::system::system_error);
    // A cut body is tried again from the start, up to the same six attempts.
    EXPECT_EQ(server.Hits(http::verb::get, "/cut"), 6u);
    ASSERT_FALSE(reports_.empty());
    EXPECT_TRUE(reports_.back().failed);
    // Six attempts fail but one failure is reported, so a listener hears of it once and not per
    // attempt.
    EXPECT_EQ(std::count_if(reports_.begin(), reports_.end(),
                            [](SyncProgress const& p) { return p.failed; }),
              1);
}

INSTANTIATE_TEST_SUITE_P(Cases, CutShort,
                         testing::Values(CutCase{"LengthCut", Framing::ContentLength, false},
                                         CutCase{"LengthTlsClose", Framing::ContentLength, true},
                                         CutCase{"ChunkedCut", Framing::Chunked, false},
                                         CutCase{"ChunkedTlsClose", Framing::Chunked, true}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(HttpsClientTest, AnUploadSendsTheWholeFileWithItsLength) {
    auto& server = Serve();
    auto sink = std::make_shared<CorvaneTest::Sink>();
    server.Route(http::verb::put, "/up", CorvaneTest::Record(sink));
    auto const file = folder_ / "up.bin";
    // 196625 bytes: the 17 extra ones make the size no multiple of 65536, so the last piece is a
    // short one.
    std::size_t const size = 3 * 65536 + 17;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload opens it.
    std::ofstream(file.string(), std::ios::binary) << CorvaneTest::Pattern(0, size);
    auto& client = Client();
    // No length is set here; the Content-Length that arrives at the server has to come from
    // upload.
    HttpsClient::FileRequest request(http::verb::put, "/up", 11);
    request.set(http::field::content_type, "application/octet-stream");
    std::uint64_t sent = 0;
    auto const response = client.upload(request, file, sent, kTimeout);
    EXPECT_EQ(response.result_int(), 200u);
    // The Record route answers with the number of bytes it received, so the body serves as a
    // second check on the size.
    EXPECT_EQ(response.body(), std::to_string(size));
    EXPECT_EQ(sent, size);
    auto const arrivals = sink->Arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].contentLength, std::to_string(size));
    EXPECT_EQ(arrivals[0].size, size);
    EXPECT_TRUE(arrivals[0].pattern);
    ASSERT_GE(reports_.size(), 2u);
    EXPECT_EQ(reports_.front().kind, 1);
    EXPECT_EQ(reports_.front().bytesDone, 0u);
    EXPECT_EQ(reports_.front().bytesTotal, size);
    EXPECT_EQ(reports_.front().path, file.string());
    EXPECT_EQ(reports_.back().bytesDone, size);
}

// Sizes around the pieces the upload reads and the TLS records it fills: every byte arrives in
// its order, and the count and the last report say all of it went.
TEST_F(HttpsClientTest, UploadsOfEverySizeAroundThePieceArriveWhole) {
    auto& server = Serve();
    auto sink = std::make_shared<CorvaneTest::Sink>();
    server.Route(http::verb::put, "/up", CorvaneTest::Record(sink));
    auto& client = Client();
    // Taken from the writer itself, so the sizes below stay around the boundary if the piece size
    // changes.
    std::size_t const piece = CorvaneSyncer::UploadFileBody::writer::kPiece;
    // 0 covers an empty file, and 16384 is the most plaintext that one TLS record can carry.
    std::size_t const sizes[] = {0, 1, 16384, piece - 1, piece, piece + 1, 3 * piece + 5};
    for (std::size_t const size : sizes) {
        auto const file = folder_ / ("up" + std::to_string(size) + ".bin");
        std::ofstream(file.string(), std::ios::binary) << CorvaneTest::Pattern(0, size);
        // Otherwise the checks on reports_.back() could pass on a report left by the previous
        // size.
        reports_.clear();
        HttpsClient::FileRequest request(http::verb::put, "/up", 11);
        // Starts at a value that no size here matches, so the empty file shows that upload really
        // writes 0 to it.
        std::uint64_t sent = 99;
        auto const response = client.upload(request, file, sent, kTimeout);
        EXPECT_EQ(response.body(), std::to_string(size)) << size;
        EXPECT_EQ(sent, size);
        auto const arrivals = sink->Arrivals();
        // The sink gathers arrivals over the whole loop, so back() is the upload just made.
        ASSERT_FALSE(arrivals.empty());
        EXPECT_EQ(arrivals.back().contentLength, std::to_string(size));
        EXPECT_EQ(arrivals.back().size, size);
        EXPECT_TRUE(arrivals.back().pattern) << size;
        ASSERT_FALSE(reports_.empty());
        EXPECT_EQ(reports_.back().bytesDone, size);
        EXPECT_FALSE(reports_.back().failed);
    }
    // One arrival per size: no upload was silently repeated.
    EXPECT_EQ(sink->Arrivals().size(), std::size(sizes));
    EXPECT_EQ(server.Handshakes(), 1u);
}

TEST_F(HttpsClientTest, AnUploadOfAMissingFileFailsSixTimesWithItsPath) {
    auto& server = Serve();
    server.Route(http::verb::put, "/up",
                 CorvaneTest::Record(std::make_shared<CorvaneTest::Sink>()));
    auto& client = Client();
    auto const missing = folder_ / "missing.bin";
    HttpsClient::FileRequest request(http::verb::put, "/up", 11);
    std::uint64_t sent = 0;
    try {
        client.upload(request, missing, sent, kTimeout);
        FAIL() << "no error";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("on_open_read " + missing.string(), 0), 0u)
            << e.what();
    }
    // Five, not six: the message is logged when a retry follows, and the last failure is thrown
    // instead.
    EXPECT_EQ(Count(log_.Lines(), "[HttpsClient] Http request failed:on_open_read "), 5u);
    // The file is opened before the request reaches the route, so no partial upload is seen there.
    EXPECT_EQ(server.Hits(http::verb::put, "/up"), 0u);
    ASSERT_FALSE(reports_.empty());
    EXPECT_TRUE(reports_.back().failed);
}

TEST_F(HttpsClientTest, AThrowingReporterCostsAWarningPerReportNotTheTransfer) {
    auto& server = Serve();
    server.Route(http::verb::get, "/file", CorvaneTest::Body({.size = 200000}));
    auto& client = Client();
    int calls = 0;
    // Takes the place of the reporter set by Client(), so reports_ stays empty in this test and
    // calls does the counting.
    client.SetProgressReporter([&](SyncProgress const&) {
        ++calls;
        throw std::runtime_error("reporter broke");
    });
    EXPECT_EQ(client.download(Get("/file"), folder_ / "f", "f", kTimeout), 200u);
    EXPECT_GE(calls, 2);
    // The exception's text follows the message without a separator, so the two run together in the
    // expected line. Equal counts mean that each throw was caught on its own and later reports
    // were still made.
    EXPECT_EQ(
        Count(log_.Lines(), "[HttpsClient] WARNING: Failed to send progress eventreporter broke"),
        static_cast<std::size_t>(calls));
    EXPECT_EQ(Read(folder_ / "f").size(), 200000u);
}

}  // namespace
