// What the tests of the agent program share: the real CorvaneSyncer, started with a fresh home
// folder and a settings file of its own, against the stand-in server program (the test double of
// the Corvane server). Ports 443 and 28560 are fixed, so each test's main() enters a private
// network namespace first; the children inherit it. Every wait has a deadline, and a child still
// running when the test ends is killed. Test support only.
#pragma once
// gcc 12 at -O2 takes the content length that Beast's response parser keeps in an optional for
// uninitialised (a false positive of the synchronous read's inlining).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "cs_httpsclient.h"

#include "qz_private_network.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cs_e2e {

namespace fs = boost::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Set by main() once it entered the private network namespace.
inline bool gPrivateNetwork = false;
constexpr char const* kServer = "127.0.0.1";
constexpr unsigned short kLocalPort = 28560;
// The file routes take requests of the agent's own User-Agent only.
constexpr char const* kUserAgent = "CorvaneSyncer/26.0.0";

inline std::string ReadFile(fs::path const& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

// Polls until the condition holds or the time is up; true when it held.
inline bool WaitUntil(std::chrono::milliseconds limit, std::function<bool()> const& condition) {
    auto const deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A child program with its own environment, its output in a file; killed when still running at
// the end of the test.
class Child {
  public:
    Child(std::vector<std::string> const& arguments, std::vector<std::string> const& environment,
          fs::path const& output)
        : output_(output) {
        std::vector<char*> argv;
        for (auto const& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto const& e : environment) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int const error =
            ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
        }
    }
    ~Child() {
        if (Running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    bool Started() const { return pid_ > 0; }
    bool Running() {
        if (pid_ <= 0 || status_) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return false;
        }
        return true;
    }
    // The wait status once the child ended within the limit.
    std::optional<int> WaitExit(std::chrono::milliseconds limit) {
        WaitUntil(limit, [this] { return !Running(); });
        return status_;
    }
    // Never to a pid of 0 or -1, which would reach a whole group or every process.
    void Signal(int signal) {
        if (Running()) {
            ::kill(pid_, signal);
        }
    }
    std::string Output() const { return ReadFile(output_); }

  private:
    fs::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

inline bool ExitedWithZero(std::optional<int> const& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// One request to the agent's local port on a connection of its own, as a desktop program
// sends it; nothing when the port does not answer within 10 s.
inline std::optional<http::response<http::string_body>> AskAgent(std::string const& method,
                                                                 std::string const& target,
                                                                 std::string const& session = "") {
    try {
        net::io_context ioc;
        tcp::socket socket(ioc);
        tcp::resolver resolver(ioc);
        net::connect(socket, resolver.resolve("localhost", std::to_string(kLocalPort)));
        timeval limit{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string request = method + " " + target +
                              " HTTP/1.1\r\nHost: localhost:" + std::to_string(kLocalPort) +
                              "\r\nUser-Agent: e2e-test\r\n";
        if (!session.empty()) {
            request += "Corvane-Session: " + session + "\r\n";
        }
        request += "Content-Length: 0\r\n\r\n";
        net::write(socket, net::buffer(request));
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        http::read(socket, buffer, parser);
        return parser.release();
    } catch (boost::system::system_error const&) {
        return std::nullopt;
    }
}

class AgentEndToEnd : public testing::Test {
  protected:
    void SetUp() override {
        if (!gPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace for ports 443 and 28560";
        }
        char pattern[] = "/tmp/cs-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        mirror_ = root_ / "cache" / "WT" / kServer / "files" / "demo";
        for (auto const& folder : {home_, root_ / "tmp", root_ / "run"}) {
            fs::create_directories(folder);
        }
        ::chmod((root_ / "run").c_str(), 0700);
    }
    void TearDown() override {
        if (HasFailure()) {
            if (standin_) {
                std::cerr << "--- stand-in output\n" << standin_->Output();
            }
            if (agent_) {
                std::cerr << "--- agent output\n" << agent_->Output();
            }
            std::cerr << "--- agent log\n" << ReadFile(LogFile());
        }
        agent_.reset();
        standin_.reset();
        client_.reset();
        if (!root_.empty()) {
            fs::remove_all(root_);
        }
    }

    // What the children inherit: the sanitizers' options and the path, nothing of this user's
    // desktop session (no display, no session bus: the agent runs windowless).
    std::vector<std::string> Environment() const {
        std::vector<std::string> environment = {
            "HOME=" + home_.string(),
            "TMPDIR=" + (root_ / "tmp").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "QT_QPA_PLATFORM=offscreen",
            "LC_ALL=C.UTF-8",
            "SSL_CERT_FILE=" + CaFile().string(),
        };
        for (char const* name :
             {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (char const* value = std::getenv(name)) {
                environment.push_back(std::string(name) + "=" + value);
            }
        }
        return environment;
    }
    fs::path CaFile() const { return root_ / "ca.pem"; }
    fs::path LogFile() const {
        fs::path const logs = home_ / ".local" / "state";
        if (fs::exists(logs)) {
            for (auto const& entry : fs::recursive_directory_iterator(logs)) {
                if (entry.path().filename() == "CorvaneSyncer.log") {
                    return entry.path();
                }
            }
        }
        return {};
    }

    void StartStandIn() {
        standin_ = std::make_unique<Child>(
            std::vector<std::string>{CVT_STANDIN, "--ca-file", CaFile().string(), "--session-file",
                                     (root_ / "session").string(), "--address", kServer},
            Environment(), root_ / "standin.out");
        ASSERT_TRUE(standin_->Started());
        ASSERT_TRUE(WaitUntil(30s, [this] {
            return standin_->Output().find("Listening on https://127.0.0.1:443") !=
                       std::string::npos ||
                   !standin_->Running();
        }));
        ASSERT_TRUE(standin_->Running()) << "the stand-in ended";
        session_ = ReadFile(root_ / "session");
        session_.erase(session_.find_last_not_of('\n') + 1);
        ASSERT_FALSE(session_.empty());
        // This process reaches the double's file routes as the agent does, trusting its CA.
        ::setenv("SSL_CERT_FILE", CaFile().c_str(), 1);
        client_ = std::make_unique<CorvaneSyncer::HttpsClient>(kServer, 443);
    }

    void StartAgent() {
        fs::path const settings = home_ / ".local" / "share" / "CorvaneSyncer";
        fs::create_directories(settings);
        WriteFile(settings / "CorvaneSyncer.cfg", "cacheroot=" + (root_ / "cache").string() + "\n");
        agent_ = std::make_unique<Child>(std::vector<std::string>{CS_AGENT}, Environment(),
                                         root_ / "agent.out");
        ASSERT_TRUE(agent_->Started());
        // Answered 404 by the agent itself once it listens.
        ASSERT_TRUE(WaitUntil(30s, [this] {
            return AskAgent("GET", "/favicon.ico").has_value() || !agent_->Running();
        }));
        ASSERT_TRUE(agent_->Running()) << "the agent ended";
    }

    // Its SIGTERM ends it, with status 0.
    void StopStandIn() {
        standin_->Signal(SIGTERM);
        EXPECT_TRUE(ExitedWithZero(standin_->WaitExit(10s)));
    }

    // A request to the double's file routes with the stand-in's session.
    CorvaneSyncer::HttpsClient::StringResponse Server(http::verb method, std::string const& target,
                                                      std::string body = "") {
        CorvaneSyncer::HttpsClient::StringRequest request(method, target, 11);
        request.set(http::field::host, kServer);
        request.set(http::field::user_agent, kUserAgent);
        request.set("Corvane-Session", session_);
        if (method == http::verb::post) {
            request.set(http::field::content_type, "application/octet-stream");
            request.body() = std::move(body);
            request.prepare_payload();
        }
        return client_->send(request, 10000);
    }
    // The server's copy of a file of the demo container; nothing when it has none.
    std::optional<std::string> ServerCopy(std::string const& name) {
        auto const answer = Server(http::verb::get, "/cv/containers/demo@files/" + name);
        if (answer.result_int() != 200) {
            return std::nullopt;
        }
        return answer.body();
    }
    std::optional<http::response<http::string_body>> Download(std::string const& name) {
        return AskAgent(
            "GET", "/syncer/download?cvUrl=file://files/demo/" + name + "&publicCVHost=" + kServer,
            session_);
    }

    fs::path root_;
    fs::path home_;
    fs::path mirror_;
    std::string session_;
    std::unique_ptr<Child> standin_;
    std::unique_ptr<Child> agent_;
    std::unique_ptr<CorvaneSyncer::HttpsClient> client_;
};

// A test program's main(): the private network namespace first, which the children inherit.
inline int RunTests(int argc, char** argv) {
    gPrivateNetwork = qz_test::EnterPrivateNetwork();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace cs_e2e
