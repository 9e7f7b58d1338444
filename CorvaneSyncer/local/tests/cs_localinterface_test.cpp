// The local HTTP interface end to end: the real server on loopback port 28560 with the request
// handler, the sync engine on the server test double (file routes and account service on port
// 443). Both ports are fixed, so main() enters a private network namespace before any test runs.
// gcc 12 at -O2 takes the content length that Beast's response parser keeps in an optional for
// uninitialised (a false positive of the synchronous read's inlining).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "cs_httpserver.h"
#include "cs_requesthandler.h"
#include "cs_sessiongate.h"

#include "cs_database.h"
#include "cs_threadpool.h"
#include "cs_watchernotifications.h"

#include "account_services.h"
#include "aa_init.h"
#include "cvt_fileservice.h"
#include "cvt_httpsserver.h"
#include "cvt_unansweredport.h"
#include "ExtraBoostFilesystem/URIs.h"
#include "qzm_tclient.h"
#include "tunnel_route.h"

#include "../../transport/tests/cs_test_log.h"
#include "cs_header_block.h"
#include "qz_private_network.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/filesystem.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace fs = boost::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace CorvaneSyncer;
using namespace std::chrono_literals;
using CorvaneTest::FileService;
using tcp = net::ip::tcp;

namespace {

// Set once by main() and read by each SetUp, which skips the test when it is false. Port 443 is
// fixed, so without a namespace of its own the test double would compete with whatever the machine
// runs there.
bool gPrivateNetwork = false;
// Every test takes a port of its own, so that none meets what an earlier test's server left.
unsigned short gPort = 28560;
constexpr char const* kHost = "127.0.0.1";
constexpr char const* kFileUrl = "file://fs1/jobs/a.pdf";

// Sends raw bytes and reads answers on one connection; every read gives up after 5 s.
class Client {
  public:
    // The default argument is evaluated at each call, so a client made inside a test gets the port
    // that SetUp has just chosen. When nothing listens, connect throws
    // boost::system::system_error, and the test of Stop relies on that.
    explicit Client(unsigned short port = gPort) : socket_(ioc_) {
        socket_.connect({net::ip::make_address(kHost), port});
    }
    // Returns once all bytes are handed to the socket and throws when the connection breaks first.
    // A caller whose request may be cut off by the server has to catch that.
    void Send(std::string const& bytes) { net::write(socket_, net::buffer(bytes)); }
    // Sends `bytes` in pieces of `piece` bytes a moment apart, so that each read of the server
    // takes about one; stops at the first write the closed connection refuses.
    void SendInPieces(std::string const& bytes, std::size_t piece) {
        // Without this, Nagle's algorithm could hold back a small piece until the previous one is
        // acknowledged and merge several into one segment.
        socket_.set_option(tcp::no_delay(true));
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            boost::system::error_code ec;
            // The last piece takes what is left: 8193 bytes in pieces of 1000 make eight full
            // pieces and one of 193 bytes.
            net::write(socket_, net::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)),
                       ec);
            if (ec) {
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    // The next answer; nothing when the connection ended (or stayed silent) first.
    std::optional<http::response<http::string_body>> Read() {
        // A parser serves one message, so each answer gets a new one, while buffer_ lives as long
        // as the client. When two pipelined answers arrive in one read, the bytes of the second
        // wait in buffer_ for the next call.
        http::response_parser<http::string_body> parser;
        boost::system::error_code ec;
        TimedReads reads{socket_};
        http::read(reads, buffer_, parser, ec);
        // End of stream, a reset, a malformed answer and the time-out all end up as the same empty
        // result. A test that must tell a closed connection from a silent one needs Closed() or a
        // time measurement as well.
        if (ec) {
            return std::nullopt;
        }
        return parser.release();
    }
    // Whether the server closed the connection (end of stream) within 5 s.
    bool Closed() {
        char byte;
        boost::system::error_code ec;
        // A time-out or a reset gives false, and so does a byte that still arrives. The read goes
        // straight to the socket, so bytes that Read() left in buffer_ are not noticed; call this
        // after the expected answers have been read.
        auto const n = TimedReads{socket_}.read_some(net::buffer(&byte, 1), ec);
        return n == 0 && ec == net::error::eof;
    }

  private:
    // The socket's own receive time-out does not hold here: asio waits again when a read of its
    // blocking socket runs out.
    struct TimedReads {
        // Only a reference: the wrapper is made for a single read operation and must not outlive
        // the client's socket.
        tcp::socket& socket;

        template <class Buffers>
        std::size_t read_some(Buffers const& buffers, boost::system::error_code& ec) {
            pollfd ready{socket.native_handle(), POLLIN, 0};
            // poll also reports a closed or broken connection as ready, so those cases go on to
            // the real read and keep their own error code. A result of 0 (time ran out) or -1
            // (poll failed) becomes timed_out. The 5 s count anew for each partial read, not for
            // the answer as a whole.
            if (::poll(&ready, 1, 5000) != 1) {
                ec = net::error::timed_out;
                return 0;
            }
            return socket.read_some(buffers, ec);
        }
        // Beast's requirements for a synchronous read stream ask for this throwing form next to
        // the one with an error code. Read() and Closed() use the other one.
        template <class Buffers>
        std::size_t read_some(Buffers const& buffers) {
            boost::system::error_code ec;
            auto const n = read_some(buffers, ec);
            if (ec) {
                throw boost::system::system_error(ec);
            }
            return n;
        }
    };

    net::io_context ioc_;
    tcp::socket socket_;
    // Carries bytes received past the end of one answer over to the next Read(), so it must belong
    // to the connection and not to the call.
    boost::beast::flat_buffer buffer_;
};

// `headers` must consist of whole lines, each ending in CRLF, because the blank line that ends the
// block follows it directly. The Host line names gPort, so a request for a server on another port
// needs a Host of its own. A body can simply be appended to the result.
std::string Get(std::string const& target, std::string const& headers = "",
                std::string const& version = "1.1", std::string const& method = "GET") {
    return method + " " + target + " HTTP/" + version +
           "\r\nHost: localhost:" + std::to_string(gPort) + "\r\n" + "User-Agent: local-test\r\n" +
           headers + "\r\n";
}

// Returns a complete header line including its CRLF, ready to be passed as the `headers` of Get()
// or joined with further lines.
std::string Session(std::string const& id) {
    return "Corvane-Session: " + id + "\r\n";
}

// Records every call the handler makes on the activity entries, in order.
class RecordingActivities : public RequestActivities {
  public:
    // An entry keeps no state of its own but writes into its owner's list, so the calls on several
    // entries form one sequence. The owner must outlive the entries; the fixture keeps it as a
    // member for the whole test.
    class Item : public RequestActivity {
      public:
        Item(RecordingActivities& owner) : owner_(owner) {}
        void setUserRequest() override { owner_.Note("user"); }
        void setPath(fs::path const& path) override { owner_.Note("path " + path.string()); }
        void setFinished(bool keep) override { owner_.Note(keep ? "finished kept" : "finished"); }
        void setFailed(bool keep) override { owner_.Note(keep ? "failed kept" : "failed"); }
        // Leaves no note, so the lists that tests compare in full do not depend on how often
        // progress is reported.
        void progressFeedback(SyncProgress const&) override {}
        void ShowHttpExceptionToUser(HttpException const& e) override {
            // An upgrade demand, for example, is noted as "shown 403 UPGRADE_TO_LATEST_SYNCER":
            // first the status, then the text of the exception.
            owner_.Note("shown " + std::to_string(e.status) + " " + e.what());
        }

      private:
        RecordingActivities& owner_;
    };

    std::shared_ptr<RequestActivity> createFileActivity(fs::path const& path,
                                                        ActivityType type) override {
        // The type is noted as its number, so a download of a.pdf in these tests reads "file a.pdf
        // 5". Renumbering the enumeration changes the expected notes.
        Note("file " + path.string() + " " + std::to_string(type));
        return std::make_shared<Item>(*this);
    }
    std::shared_ptr<RequestActivity> createResourceActivity(std::string const& type,
                                                            std::string const& path) override {
        Note("resource " + type + " " + path);
        return std::make_shared<Item>(*this);
    }
    // Returns a copy made under the lock, because the handler may add notes from a worker thread
    // while the test thread compares them.
    std::vector<std::string> Notes() const {
        std::lock_guard lock(mutex_);
        return notes_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        notes_.clear();
    }
    // Takes the lock itself, and std::mutex is not recursive: a method that already holds mutex_
    // must not call this.
    void Note(std::string note) {
        std::lock_guard lock(mutex_);
        notes_.push_back(std::move(note));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> notes_;
};

// Fills the handler's watcher parameter and drops what it is told; no test here looks at these
// notifications.
class NoWatcher : public WatcherNotifications {
  public:
    void AddDownloadedPath(fs::path const&) override {}
    void AddDeletedPath(fs::path const&) override {}
    void RemoveDeletedPath(fs::path const&) override {}
};

// The id, not the name, is meant to mark the same person: two sessions added with "u-1" count as
// one user in the test of stored sessions. Fields not set here keep their defaults.
corvane::testdouble::UserFields User(std::string id, std::string name) {
    corvane::testdouble::UserFields user;
    user.id = std::move(id);
    user.name = std::move(name);
    return user;
}

// Builds the whole chain for each test: client, HttpServer, RequestHandler, session gate and
// engine, then the double on port 443. The client speaks plain HTTP to gPort, and the test then
// checks the answer, the requests the double received, the activity notes, the stored session or
// the log. SetUp must run in its order, since each part is constructed from earlier ones.
class LocalInterface : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_aaserver_c__()); }
    void SetUp() override {
        // A skip returns from SetUp at once and the test body does not run, but googletest still
        // calls TearDown. That is why TearDown has to cope with a missing server and an empty
        // root_.
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for ports 443 and 28560";
        }
        if (corvane::testdouble::Pki() == nullptr) {
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        }
        corvane::testdouble::Pki()->TrustInThisProcess();
        QZM_TClient::SetDefaultTunneling(true);
        // Each % becomes a random hexadecimal digit, so runs at the same time do not share a cache
        // or database. root_ stays empty up to this point, which tells TearDown that there is
        // nothing to remove.
        root_ = fs::temp_directory_path() / fs::unique_path("cs-local-%%%%%%%%");
        fs::create_directories(root_);
        StartDouble();
        cache_ = std::make_unique<CachePathHandler>(root_ / "cache", false);
        database_ = std::make_unique<Database>(root_ / "state.db");
        // The gate works on the fixture's own sessions_, so a test can store a session there
        // beforehand or look up what a request left behind. Who a session belongs to is asked
        // through connections_.
        gate_ = std::make_unique<SessionGate>(sessions_, AccountUserOfSession(connections_));
        handler_ =
            std::make_unique<RequestHandler>(watcher_, *gate_, connections_, threads_, *database_,
                                             synchronizer_, *cache_, activities_);
        // Must come before the server starts and before any client or request is made, as those
        // read gPort. The first test thus runs on 28561. Extra servers use gPort + 1000 or + 2000,
        // far beyond the range that the one step per test reaches.
        ++gPort;
        server_ = StartServer(gPort);
        // The session has to be known in two places: the file service issues it, and the account
        // service learns which user it belongs to. A session with only the first step is one that
        // cannot be confirmed.
        session_ = files_->IssueSession();
        accounts_->AddSession(session_, User("u-1", "alice"));
        files_->PutFile("containers/jobs@fs1/a.pdf", "12345", 1700000000000);
    }
    // The order matters. The server stops first so that no new requests come in, then the pool,
    // whose workers may still be busy with a request, and only then is the server object
    // destroyed. The double goes last, its two services before the HTTPS server they were built
    // on.
    void TearDown() override {
        if (server_) {
            server_->Stop();
        }
        threads_.Stop(10s);
        server_.reset();
        accounts_.reset();
        files_.reset();
        https_.reset();
        if (!root_.empty()) {
            fs::remove_all(root_);
        }
    }
    // Both services are built on the same HTTPS server, so the file routes and the account service
    // answer on one port. https_ therefore has to exist first.
    void StartDouble() {
        https_ = std::make_unique<CorvaneTest::HttpsServer>(
            *corvane::testdouble::Pki(), CorvaneTest::TestPki::Leaf::Good, kHost, 443);
        files_ = std::make_unique<FileService>(*https_);
        accounts_ = std::make_unique<corvane::testdouble::AccountServices>(
            *https_, corvane::testdouble::AccountScript{}, false);
    }
    // Lets a test take the server away halfway, after which port 443 refuses connections. The
    // resets in TearDown then meet empty pointers and do nothing.
    void StopDouble() {
        accounts_.reset();
        files_.reset();  // stops the server
        https_.reset();
    }
    // The handlers are set before Start, so no connection is served without them. A taken port
    // makes Bind throw system_error, and the half-made server is freed on the way out. Without an
    // `owner` the server keeps its own lookup of the peer's user.
    std::unique_ptr<HttpServer> StartServer(unsigned short port, HttpServer::PeerOwner owner = {}) {
        auto server = std::make_unique<HttpServer>(port, *handler_, threads_);
        server->SetApplicationStopHandler([this] {
            // The time is stored before the counter rises: a test waits for the counter and then
            // reads the time, and the other order could give it the time of an earlier stop.
            stopAt_ = std::chrono::steady_clock::now();
            stops_++;
        });
        if (owner) {
            server->SetPeerOwnerLookup(std::move(owner));
        }
        server->Bind();
        server->Start();
        return server;
    }
    // One request on a connection of its own.
    std::optional<http::response<http::string_body>> Ask(std::string const& request) {
        // The client lives only for this call, so its connection closes on return even when the
        // server would keep it open. Tests of closing or of several requests on one connection
        // need a Client of their own.
        Client client;
        client.Send(request);
        return client.Read();
    }
    std::string Download(
        std::string const& query = "cvUrl=file://fs1/jobs/a.pdf&publicCVHost=127.0.0.1") {
        // The query goes in unchanged, without encoding or checks, so a test can send duplicate,
        // missing or empty keys. The session is the confirmed one from SetUp.
        return Get("/syncer/download?" + query, Session(session_));
    }
    // Looks for a part of a line in everything captured so far in this test. It does not tell when
    // the line was written, so a text that an earlier step also logs proves nothing about a later
    // one.
    bool Logged(std::string const& text) const {
        auto const lines = log_.Lines();
        return std::any_of(lines.begin(), lines.end(), [&](std::string const& line) {
            return line.find(text) != std::string::npos;
        });
    }

    // Declared first, so it exists before the other members and is destroyed after them, and can
    // take in what they log in between.
    cs_test::LogCapture log_;
    fs::path root_;
    std::unique_ptr<CorvaneTest::HttpsServer> https_;
    std::unique_ptr<FileService> files_;
    std::unique_ptr<corvane::testdouble::AccountServices> accounts_;
    ConnectionPool connections_;
    CorvaneSyncer::ThreadPool threads_{1, 4};
    TextSynchronizer synchronizer_;
    SessionManager sessions_;
    NoWatcher watcher_;
    RecordingActivities activities_;
    // These are pointers because they need root_, which is known only in SetUp. They stand after
    // the plain members they are constructed from and are therefore destroyed before them.
    std::unique_ptr<CachePathHandler> cache_;
    std::unique_ptr<Database> database_;
    std::unique_ptr<SessionGate> gate_;
    std::unique_ptr<RequestHandler> handler_;
    std::unique_ptr<HttpServer> server_;
    std::string session_;
    // Atomic because the stop handler runs on a thread of the server while the test thread polls.
    std::atomic<int> stops_{0};
    std::atomic<std::chrono::steady_clock::time_point> stopAt_{};
};

// The 404 body is the request target as it was sent, query included. The check for text/plain
// matters for the target with tags in it: sent as HTML, the echoed text would become markup. The
// stop path is not taken for GET or PUT.
TEST_F(LocalInterface, TheServerAnswersOnlyTheStopRequestAndForeignTargetsItself) {
    struct Case {
        char const* method;
        char const* target;
        unsigned status;
        char const* body;
    } const cases[] = {
        {"GET", "/favicon.ico", 404, "/favicon.ico"},
        {"GET", "/syncer", 404, "/syncer"},
        {"GET", "/<b>x</b>?a=<i>", 404, "/<b>x</b>?a=<i>"},
        // From the handler: paths are exact and case-sensitive, the method is not looked at.
        {"GET", "/syncer/Download", 404, "/syncer/Download"},
        {"GET", "/syncer/download/", 404, "/syncer/download/"},
        {"GET", "/syncer/stop", 404, "/syncer/stop"},
        {"PUT", "/syncer/stop?x=1", 404, "/syncer/stop?x=1"},
    };
    for (auto const& c : cases) {
        auto const answer = Ask(Get(c.target, "", "1.1", c.method));
        ASSERT_TRUE(answer) << c.target;
        EXPECT_EQ(answer->result_int(), c.status) << c.target;
        EXPECT_EQ(answer->body(), c.body) << c.target;
        EXPECT_EQ((*answer)[http::field::content_type], "text/plain") << c.target;
        EXPECT_EQ((*answer)[http::field::server], "CorvaneSyncer") << c.target;
    }
    EXPECT_EQ(stops_, 0);
}

// Both targets merely begin with /syncer/stop, so a POST is matched by that prefix and not by the
// exact path.
TEST_F(LocalInterface, TheStopRequestIsAnsweredASecondBeforeTheStopRuns) {
    for (char const* target : {"/syncer/stop?x=1", "/syncer/stopnow"}) {
        // The counter runs on through both rounds: the second starts at 1 and must end at exactly
        // 2, which also catches a stop that runs twice.
        int const before = stops_;
        auto const answer = Ask(Get(target, "Content-Length: 0\r\n", "1.1", "POST"));
        auto const answeredAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->result_int(), 200u);
        EXPECT_EQ(answer->body(), "");
        EXPECT_EQ((*answer)[http::field::content_length], "0");
        EXPECT_EQ(stops_, before) << "the stop ran before its answer";
        // Three seconds leave room for a slow machine, as the stop is due after about one.
        auto const deadline = answeredAt + 3s;
        while (stops_ == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(stops_, before + 1) << target;
        // Measured from when the client had the answer in hand, a moment after the server began
        // its wait. The gap seen here can thus fall a little short of a full second, and 900 ms
        // allows for that.
        EXPECT_GE(stopAt_.load() - answeredAt, 900ms);
    }
    EXPECT_TRUE(Logged("[HttpServer] Received request to stop the syncer"));

    // Without a stop handler the request is answered and nothing else happens.
    HttpServer bare(gPort + 2000, *handler_, threads_);
    // Started by hand, because StartServer would install a stop handler.
    bare.Bind();
    bare.Start();
    Client client(gPort + 2000);
    // Written out instead of using Get(), whose Host names gPort, while this server listens on
    // gPort + 2000. A Host without a port is accepted, one with a different port is refused.
    client.Send("POST /syncer/stop HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
    auto const answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
    bare.Stop();
}

// Each answer takes its version and its keep-alive from its own request and not from the
// connection: below, one connection is answered first as 1.0 and then as 1.1.
TEST_F(LocalInterface, KeepAliveFollowsTheRequest) {
    {  // HTTP/1.0 without keep-alive: answered as 1.0, then the connection ends.
        Client client;
        client.Send(Get("/favicon.ico", "", "1.0"));
        auto const answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->version(), 10u);
        EXPECT_FALSE(answer->keep_alive());
        EXPECT_TRUE(client.Closed());
    }
    {  // HTTP/1.0 asking for keep-alive, and HTTP/1.1: the connection serves the next request.
        Client client;
        client.Send(Get("/favicon.ico", "Connection: keep-alive\r\n", "1.0"));
        auto const first = client.Read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->version(), 10u);
        EXPECT_TRUE(first->keep_alive());
        client.Send(Get("/syncer/getcvurl"));
        auto const second = client.Read();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->version(), 11u);
        // This message comes from the request handler, so the reused connection serves handled
        // requests and not only the server's own 404.
        EXPECT_EQ(second->body(), "cacheUrl query parameter is missing");
        // HTTP/1.1 keeps the connection open by default, so here the request has to ask for the
        // close.
        client.Send(Get("/x", "Connection: close\r\n"));
        auto const third = client.Read();
        ASSERT_TRUE(third);
        EXPECT_FALSE(third->keep_alive());
        EXPECT_TRUE(client.Closed());
    }
}

// Cuts the blank line off Get()'s result so that filler fields can follow; the shared helper puts
// it back when `ended` is true. With a field size of 8, fields of 8 bytes are added until fewer
// than 16 are left, and the last takes those 8 to 15 bytes. With a field size equal to the whole
// block, a single field fills it.
std::string HeaderBlockOf(std::size_t size, std::size_t field, bool ended = true) {
    std::string const get = Get("/favicon.ico");
    return cs_test::HeaderBlockOf(get.substr(0, get.size() - 2), size, field, ended);
}

// The pairs pin both limits from either side, and both are inclusive: 8192 bytes of header block
// and 1048576 bytes of body are answered, one byte more is not. Small and large fields are tried
// apart because the size must count whether it comes from many fields or from one.
TEST_F(LocalInterface, ARequestBeyondTheLimitsIsClosedWithoutAnAnswer) {
    struct Case {
        char const* name;
        std::string request;
        bool answered;
    } const cases[] = {
        {"header block of 8192 bytes in small fields", HeaderBlockOf(8192, 8), true},
        {"header block of 8192 bytes in one field", HeaderBlockOf(8192, 8192), true},
        {"header block of 8193 bytes in small fields", HeaderBlockOf(8193, 8), false},
        {"header block of 8193 bytes in one field", HeaderBlockOf(8193, 8193), false},
        {"20,000 small fields", HeaderBlockOf(160000, 8), false},
        {"one field of 20,000 bytes", HeaderBlockOf(20000, 20000), false},
        {"1.6 MB of small fields without an end", HeaderBlockOf(1600000, 8, false), false},
        {"1.6 MB in one field without an end", HeaderBlockOf(1600000, 1600000, false), false},
        {"body of 1 MiB",
         Get("/favicon.ico", "Content-Length: 1048576\r\n") + std::string(1048576, 'b'), true},
        {"body of 1 MiB and a byte",
         Get("/favicon.ico", "Content-Length: 1048577\r\n") + std::string(1048577, 'b'), false},
    };
    // Whole, the server's reads take more than the limit at once; in pieces, every field is
    // whole in the read that brings it.
    for (std::size_t const piece : {std::size_t(0), std::size_t(1000)}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (piece == 0 ? ", whole" : ", in pieces"));
            Client client;
            // Taken before the sending, so the 3 s below cover that too. The longest request makes
            // 1600 pieces with a pause of at least 1 ms each, some 1.6 s if the server took them
            // all, but sending ends once the connection refuses a write.
            auto const start = std::chrono::steady_clock::now();
            try {
                // 0 stands for sending the request whole. It must not reach SendInPieces, whose
                // loop would then never advance.
                piece == 0 ? client.Send(c.request) : client.SendInPieces(c.request, piece);
            } catch (boost::system::system_error const&) {
                // the server may close while the rest is on its way
            }
            auto const answer = client.Read();
            EXPECT_EQ(answer.has_value(), c.answered);
            if (!c.answered) {
                EXPECT_FALSE(client.Read());
                // Closed, not left open until the client's read gives up.
                EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
            }
        }
    }
}

// Both requests leave in one write. The second answer needs no worker and could be ready first,
// but it has to wait for its turn; the different statuses, 500 and then 404, show which is which.
TEST_F(LocalInterface, PipelinedRequestsAreAnsweredInOrder) {
    Client client;
    // The first goes to a worker, which takes its time; the second the server answers itself.
    client.Send(Download() + Get("/second"));
    auto const first = client.Read();
    auto const second = client.Read();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->result_int(), 500u);  // the file sync is not built yet
    EXPECT_EQ(second->result_int(), 404u);
    EXPECT_EQ(second->body(), "/second");
}

// The idle client has had its answer and holds an open HTTP/1.1 connection, on which the server
// waits for a next request. Stop must end that wait itself rather than sit it out, hence the 2 s
// limit.
TEST_F(LocalInterface, StopClosesTheConnectionsAndASecondStopDoesNothing) {
    Client idle;
    idle.Send(Get("/favicon.ico"));
    ASSERT_TRUE(idle.Read());
    auto const start = std::chrono::steady_clock::now();
    server_->Stop();
    server_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(idle.Closed());
    EXPECT_THROW(Client(), boost::system::system_error);  // nothing listens any more
    EXPECT_TRUE(Logged("[HttpServer] Run stopped"));
    // Neither bound nor started: Stop has to return here too, although there is nothing to end.
    HttpServer never(gPort + 1000, *handler_, threads_);
    never.Stop();  // before Start
}

TEST_F(LocalInterface, ARestartedServerBindsAtOnceWhileASecondOneFindsThePortTaken) {
    // Tries to bind the port with a plain acceptor and returns the error; the acceptor closes
    // again on return. Without address reuse, Linux refuses the port even if only old connections
    // in TIME_WAIT remain. With reuse it refuses only while another socket listens there.
    auto const bindError = [&](bool reuse) {
        net::io_context ioc;
        tcp::acceptor acceptor(ioc, tcp::v4());
        acceptor.set_option(tcp::acceptor::reuse_address(reuse));
        boost::system::error_code ec;
        acceptor.bind({net::ip::make_address(kHost), gPort}, ec);
        return ec;
    };
    try {
        // Expected to throw from Bind, so the next line is reached only if two servers could share
        // the port.
        StartServer(gPort);
        ADD_FAILURE() << "a second server bound the port";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), boost::system::errc::address_in_use);
        EXPECT_TRUE(std::string_view(e.what()).starts_with("bind: Address already in use"))
            << e.what();
    }

    // The server closes these connections itself, so they sit in TIME_WAIT on its port.
    for (int i = 0; i < 3; ++i) {
        // The client waits for the server's close before its own socket goes away. The side that
        // closes first is the one left in TIME_WAIT, and here that must be the server.
        Client client;
        client.Send(Get("/favicon.ico", "Connection: close\r\n"));
        ASSERT_TRUE(client.Read());
        ASSERT_TRUE(client.Closed());
    }
    server_->Stop();
    server_.reset();
    // Checks the precondition: with nothing left in TIME_WAIT, the restart below would succeed
    // anyway and prove nothing.
    ASSERT_EQ(bindError(false), boost::system::errc::address_in_use) << "nothing in TIME_WAIT";

    server_ = StartServer(gPort);
    auto const answer = Ask(Get("/favicon.ico"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 404u);
    // Now even a bind with address reuse fails, which shows that the restarted server is really
    // listening.
    EXPECT_EQ(bindError(true), boost::system::errc::address_in_use);
}

// Each row pins which check speaks first: the session, then the query keys, then the values. An
// empty publicCVHost counts as missing while an empty resourceType has a message of its own, and
// key names are case-sensitive, as cacheurl shows.
TEST_F(LocalInterface, TheQueryTableAndItsAnswers) {
    std::string const s = Session(session_);
    std::string const mirrored = ExtraBoostFilesystem::ToPercentEncoding(
        (cache_->GetWtRoot() / "127.0.0.1/fs1/jobs/a b.pdf").string());
    struct Case {
        std::string target;
        std::string headers;
        unsigned status;
        std::string body;
    } const cases[] = {
        // 401 comes before any look at the query.
        {"/syncer/exists?cvUrl=file://fs01/jobs/a.pdf", "", 401, ""},
        {"/syncer/download", "", 401, ""},
        {"/syncer/getCacheMap", "Corvane-Session: \r\n", 401, ""},
        {"/syncer/isResourceUpToDate", "", 401, ""},
        {"/syncer/exists?cvUrl=file://fs01/jobs/a.pdf", s, 400,
         "publicCVHost query parameter is missing"},
        {"/syncer/exists?cvUrl=file://fs01/jobs/a.pdf&publicCVHost=", s, 400,
         "publicCVHost query parameter is missing"},
        {"/syncer/download?cvUrl=a=b&publicCVHost=h", s, 400, "cvUrl query parameter is missing"},
        {"/syncer/download?publicCVHost=h", s, 400, "cvUrl query parameter is missing"},
        {"/syncer/delete?publicCVHost=h", s, 400, "cvUrl query parameter is missing"},
        {"/syncer/isUpToDate?publicCVHost=h", s, 400, "cvUrl query parameter is missing"},
        {"/syncer/getCacheMap?x=1", s, 400, "publicCVHost query parameter is missing"},
        {"/syncer/syncResource?publicCVHost=h&resourcePath=p", s, 400,
         "resourceType query parameter is missing"},
        {"/syncer/syncResource?publicCVHost=h&resourceType=&resourcePath=p", s, 400,
         "resourceType query parameter is empty"},
        {"/syncer/syncResource?publicCVHost=h&resourceType=fonts", s, 400,
         "resourcePath query parameter is missing"},
        {"/syncer/getResourceRoot?publicCVHost=h", s, 400,
         "resourceType query parameter is missing"},
        {"/syncer/isResourceUpToDate?publicCVHost=h", s, 400,
         "resourceType query parameter is missing"},
        // No session needed.
        {"/syncer/getcvurl", "", 400, "cacheUrl query parameter is missing"},
        {"/syncer/getSyncLocations?cacheurl=x", "", 400, "cacheUrl query parameter is missing"},
        {"/syncer/getcvurl?cacheUrl=" + mirrored, "", 200, "file://fs1/jobs/a%20b.pdf"},
        // A path outside the mirror is the mapping's error, not a missing key.
        {"/syncer/getcvurl?cacheUrl=/etc/passwd", "", 500,
         "'/etc/passwd' is not in cache '" + cache_->GetWtRoot().string() + "'"},
        // Values read before the engine runs: their parser's error is a 500 with its message.
        {"/syncer/isUpToDate?cvUrl=file://fs1/jobs/a.pdf&publicCVHost=h&size=abc", s, 500,
         "size is no unsigned decimal number: abc"},
        {"/syncer/isUpToDate?cvUrl=file://fs1/jobs/a.pdf&publicCVHost=h&size=-1", s, 500,
         "size is no unsigned decimal number: -1"},
    };
    for (auto const& c : cases) {
        auto const answer = Ask(Get(c.target, c.headers));
        ASSERT_TRUE(answer) << c.target;
        EXPECT_EQ(answer->result_int(), c.status) << c.target;
        EXPECT_EQ(answer->body(), c.body) << c.target;
    }
    // No request above reached the server.
    EXPECT_TRUE(files_->Requests().empty());
    // The rows with a bad size bring a session, a host and a URL, and still nothing is stored for
    // h: a request that fails on its query leaves no session behind.
    EXPECT_EQ(sessions_.GetSessionID("h"), "");
}

// The first pairs name a host that cannot resolve and a different file. A request arriving at the
// double at all shows that the last host was used, and its target shows the same for the last URL.
TEST_F(LocalInterface, TheLastPairOfAKeyWins) {
    auto const answer =
        Ask(Download("publicCVHost=one.invalid&cvUrl=file://fs1/jobs/nothing&publicCVHost=127.0.0.1"
                     "&cvUrl=file://fs1/jobs/a.pdf"));
    ASSERT_TRUE(answer);
    auto const requests = files_->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/cv/containers/jobs@fs1/a.pdf?meta=1");
    EXPECT_EQ(requests[0].Header("corvane-session"), session_);
}

// The sections go from failures inside the engine to failures of the connection, and their order
// is fixed: once the double is stopped, no later section can get an answer from it.
TEST_F(LocalInterface, EngineFailuresAreMappedToTheirStatus) {
    sessions_.AddSessionID(kHost, session_);  // no account question on the way
    {  // The engine's own failure (this test's database is closed): 500, empty, entry failed.
        auto const answer =
            Ask(Download("cvUrl=file://fs1/jobs/a.pdf&publicCVHost=127.0.0.1&progress=0"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result_int(), 500u);
        EXPECT_EQ(answer->body(), "");
        EXPECT_TRUE(
            Logged("[RequestHandler] ERROR: Sync failed for file://fs1/jobs/a.pdf : "
                   "Database is closed"));
        // With progress=0 there is no "user" note, and a failure of the engine itself is not shown
        // to the user; compare the notes of the next section.
        EXPECT_EQ(activities_.Notes(), (std::vector<std::string>{"file a.pdf 5", "failed kept"}));
    }
    {  // A server answer's status and text pass on; the upgrade demand reaches the entry.
        activities_.Clear();
        FileService::Fault upgrade;
        upgrade.status = 403;
        upgrade.body = "UPGRADE_TO_LATEST_SYNCER";
        // The fault applies to one request only, the first that this download sends.
        upgrade.times = 1;
        files_->Inject(upgrade);
        auto const answer = Ask(Download());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result_int(), 403u);
        EXPECT_EQ(answer->body(), "UPGRADE_TO_LATEST_SYNCER");
        EXPECT_EQ(activities_.Notes(),
                  (std::vector<std::string>{"file a.pdf 5", "user", "failed kept",
                                            "shown 403 UPGRADE_TO_LATEST_SYNCER"}));
        EXPECT_TRUE(
            Logged("[RequestHandler] ERROR: Sync failed for file://fs1/jobs/a.pdf : HTTP "
                   "status code 403 UPGRADE_TO_LATEST_SYNCER"));
    }
    StopDouble();
    {  // The server is gone: the connection is refused.
        auto const answer = Ask(Download());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result_int(), 502u);
        EXPECT_EQ(answer->body(), "");
    }
    // The server hangs: its port takes no connection and the connect times out.
    if (!CorvaneTest::UnansweredPort::ShortenConnectTimeOut()) {
        // Marks the whole test as skipped, although the sections above have already run; a failure
        // among them is still reported.
        GTEST_SKIP() << "the namespace's SYN retries cannot be set";
    }
    // Has to stay alive until the answer is there, since it is what keeps the port from answering.
    // A refused connection gives 502 above, one that times out gives 504.
    CorvaneTest::UnansweredPort const hanging(kHost, 443);
    auto const answer = Ask(Download());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 504u);
    EXPECT_EQ(answer->body(), "");
}

// The value is compared as text and not as a number: "00" and an empty value still make a user
// request, as does a missing key.
TEST_F(LocalInterface, ADownloadIsAUserRequestUnlessProgressIsExactlyZero) {
    sessions_.AddSessionID(kHost, session_);
    struct Case {
        char const* progress;
        bool user;
    } const cases[] = {
        {"&progress=0", false}, {"&progress=00", true}, {"&progress=", true}, {"", true}};
    for (auto const& c : cases) {
        activities_.Clear();
        ASSERT_TRUE(Ask(Download(std::string("cvUrl=file://fs1/jobs/a.pdf&publicCVHost=127.0.0.1") +
                                 c.progress)));
        auto const notes = activities_.Notes();
        // Counts just this note, as the remaining notes of a download are not the subject here.
        EXPECT_EQ(std::count(notes.begin(), notes.end(), "user"), c.user ? 1 : 0) << c.progress;
    }
}

// The note names only the last part of the resource path, decoded: Corporate/Main%20Set is noted
// as "Main Set".
TEST_F(LocalInterface, AResourceSyncPicksTheEngineCallAndTheDirectionByType) {
    sessions_.AddSessionID(kHost, session_);
    // A plain type is an ordinary sync; a calibration type first asks the calibration-database
    // service, which this test's server does not offer.
    struct Call {
        char const* type;
        unsigned status;
        char const* ending;
    } const calls[] = {{"fonts", 200u, "finished kept"}, {"cms", 500u, "failed kept"}};
    for (auto const& c : calls) {
        activities_.Clear();
        auto const answer =
            Ask(Get(std::string("/syncer/syncResource?publicCVHost=127.0.0.1&resourceType=") +
                        c.type + "&resourcePath=Corporate/Main%20Set&appName=App",
                    Session(session_)));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result_int(), c.status) << c.type;
        EXPECT_EQ(
            activities_.Notes(),
            (std::vector<std::string>{std::string("resource ") + c.type + " Main Set", c.ending}));
    }
    EXPECT_TRUE(Logged("[RequestHandler] ERROR: SyncResource failed:"));
    EXPECT_TRUE(Logged("no such method: IsDatabaseBeingEdited"));
    struct Case {
        char const* type;
        std::optional<std::string> direction;
        SyncDirection expected;
    } const cases[] = {
        {"fonts", std::nullopt, DOWNLOAD}, {"cms", std::nullopt, DOWNLOAD},
        {"marks", std::nullopt, BOTH},     {"cms", "UPLOAD", UPLOAD},
        {"marks", "DOWNLOAD", DOWNLOAD},   {"fonts", "BOTH", BOTH},
        {"cms", "upload", DOWNLOAD},       {"marks", "", BOTH},
    };
    // Calls the static function directly. A direction is taken only when it is spelled exactly;
    // anything else falls back to the default of the type, so "upload" for cms gives DOWNLOAD and
    // an empty text for marks gives BOTH.
    for (auto const& c : cases) {
        EXPECT_EQ(RequestHandler::ResourceDirection(c.type, c.direction), c.expected)
            << c.type << " " << c.direction.value_or("(none)");
    }
}

// Mends: who may use the port.

TEST_F(LocalInterface, OnlyRequestsForTheLoopbackNamesAndNotFromWebPagesAreServed) {
    auto const port = std::to_string(gPort);
    struct Case {
        std::string headers;
        unsigned status;
    } const cases[] = {
        {"", 404},                     // Host: localhost and the port
        {"Host: localhost\r\n", 404},  // the client library sends no port
        {"Host: LOCALHOST:" + port + "\r\n", 404},
        {"Host: 127.0.0.1:" + port + "\r\n", 404},
        {"Host: [::1]:" + port + "\r\n", 404},
        {"Host: evil.example:" + port + "\r\n", 403},  // a rebound name
        {"Host: localhost:8080\r\n", 403},
        {"Host: localhost.evil.example\r\n", 403},
        {"Origin: http://localhost:" + port + "\r\n", 403},
        {"Origin: null\r\n", 403},
        {"Sec-Fetch-Site: cross-site\r\n", 403},
        {"Sec-Fetch-Site: same-site\r\n", 403},
        {"Sec-Fetch-Site: none\r\n", 404},
        {"Sec-Fetch-Site: same-origin\r\n", 404},
    };
    for (auto const& c : cases) {
        // A Host given here replaces the standard one.
        std::string request = Get("/x", c.headers);
        if (c.headers.starts_with("Host:")) {
            auto const standard = "Host: localhost:" + port + "\r\n";
            // Get() writes its own Host line ahead of the given headers, so the first match is
            // that line. Left in, the request would carry two Host fields and test something else.
            request.erase(request.find(standard), standard.size());
        }
        Client client;
        client.Send(request);
        auto const answer = client.Read();
        ASSERT_TRUE(answer) << c.headers;
        EXPECT_EQ(answer->result_int(), c.status) << c.headers;
        if (c.status == 403) {
            // A refusal ends the connection, although an HTTP/1.1 request would otherwise keep it
            // open.
            EXPECT_TRUE(client.Closed()) << c.headers;
        }
    }
    {  // Without any Host.
        auto const answer = Ask("GET /x HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result_int(), 403u);
    }
    // A page cannot stop the agent.
    auto const answer = Ask(Get("/syncer/stop", "Origin: https://evil.example\r\n", "1.1", "POST"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 403u);
    // An accepted stop runs about a second after its answer. Checking the counter at once would
    // miss it, so the test waits a little longer than that.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(stops_, 0);
}

TEST_F(LocalInterface, APeerOfAnotherUserIsClosedWithoutAnAnswer) {
    // Through the seam: a peer the socket table names as another user, or as nobody.
    for (std::optional<unsigned> const owner :
         {std::optional<unsigned>(4242), std::optional<unsigned>()}) {
        // The lookup returns a fixed owner in place of the real one. An empty result means that
        // the owner could not be found, and it must be refused just like a wrong user.
        auto other = StartServer(gPort + 1000, [owner](tcp::socket&) { return owner; });
        Client client(gPort + 1000);
        client.Send(Get("/favicon.ico"));
        EXPECT_FALSE(client.Read());
        other->Stop();
    }
    EXPECT_TRUE(
        Logged("[HttpServer] Refused connection from 127.0.0.1: its socket belongs to user 4242"));

    // A real second user, where this process may become one: a child that gives up root.
    int result[2];
    // The child reports its result to the parent as a single byte through this pipe.
    ASSERT_EQ(::pipe(result), 0);
    // Built before the fork: the child of a process with threads must not allocate memory, as
    // another thread may have held the allocator's lock at that moment.
    std::string const request = Get("/favicon.ico");
    pid_t const child = ::fork();
    if (child == 0) {
        // Only system calls from here: the parent has threads.
        char outcome = 'u';  // could not change user
        // The group goes first, because after giving up the root user the process may no longer
        // change its group. All three ids are set, so neither the saved nor the effective one
        // remains root's.
        if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(gPort);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
            // Limits the child's read to 5 s. A connection that is left open then makes read fail
            // with a different error than a reset, reported as 't', and the parent does not wait
            // forever.
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            outcome = 'n';  // could not connect
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::write(fd, request.data(), request.size()) ==
                    static_cast<ssize_t>(request.size())) {
                char byte;
                ssize_t const n = ::read(fd, &byte, 1);
                // The request was never read, so the close may come as a reset.
                bool const closed = n == 0 || (n < 0 && errno == ECONNRESET);
                outcome = closed ? 'x' : n > 0 ? 'a' : 't';
            }
        }
        [[maybe_unused]] auto const w = ::write(result[1], &outcome, 1);
        ::_exit(0);
    }
    ::close(result[1]);
    char outcome = '?';
    // The parent has closed its own copy of the write end, so if the child dies without reporting,
    // this read returns 0 and `outcome` keeps '?', which fails the check below.
    [[maybe_unused]] auto const r = ::read(result[0], &outcome, 1);
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (outcome == 'u') {
        // Comes after waitpid, so the child is collected in this case too.
        GTEST_SKIP() << "no second user here (the seam above stands in)";
    }
    EXPECT_EQ(outcome, 'x') << "a: answered, t: left waiting, n: could not connect";
    EXPECT_TRUE(Logged("its socket belongs to user 65534"));
}

// Every session is used for its own request, but storing it is a separate decision. The slot goes
// from empty to alice's first session and then to her second; the sessions of bob and of the
// stranger leave it as it is.
TEST_F(LocalInterface, ASessionReplacesTheStoredOneOnlyForTheSameConfirmedUser) {
    auto const stranger = files_->IssueSession();  // the account service does not know it
    auto const bob = files_->IssueSession();
    accounts_->AddSession(bob, User("u-2", "bob"));
    auto const aliceAgain = files_->IssueSession();
    accounts_->AddSession(aliceAgain, User("u-1", "alice"));
    auto const ask = [&](std::string const& session) {
        // Forgets what earlier calls sent, so that requests[0] is the first request of this one.
        files_->ClearRequests();
        auto const answer =
            Ask(Get("/syncer/download?cvUrl=file://fs1/jobs/a.pdf&publicCVHost=127.0.0.1",
                    Session(session)));
        ASSERT_TRUE(answer);
        // The request itself is served with the session it brought.
        auto const requests = files_->Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].Header("corvane-session"), session);
    };
    // Even an empty slot is not filled by a session that the account service does not confirm.
    ask(stranger);
    EXPECT_EQ(sessions_.GetSessionID(kHost), "");
    ask(session_);
    EXPECT_EQ(sessions_.GetSessionID(kHost), session_);
    // bob is confirmed, but as u-2 while the stored session belongs to u-1.
    ask(bob);
    EXPECT_EQ(sessions_.GetSessionID(kHost), session_);
    ask(stranger);
    EXPECT_EQ(sessions_.GetSessionID(kHost), session_);
    // A new session of the same user, u-1, does replace the old one.
    ask(aliceAgain);
    EXPECT_EQ(sessions_.GetSessionID(kHost), aliceAgain);
    EXPECT_TRUE(
        Logged("[RequestHandler] The session sent for 127.0.0.1 is not stored: it is not "
               "one of the stored session's user"));
    EXPECT_TRUE(
        Logged("[RequestHandler] The session sent for 127.0.0.1 is not stored: the server "
               "did not confirm it"));
    // A session id works like a password, so none of the four may appear in any log line, the
    // refusals above included.
    for (auto const& line : log_.Lines()) {
        for (auto const& id : {stranger, bob, aliceAgain, session_}) {
            EXPECT_EQ(line.find(id), std::string::npos) << line;
        }
    }
}

}  // namespace

// The namespace has to be entered before any test opens a socket or starts a thread. A failure
// here does not end the run: each test then skips itself in SetUp.
int main(int argc, char** argv) {
    gPrivateNetwork = qz_test::EnterPrivateNetwork();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
