// The agent's local HTTP server beside nginx (Debian's nginx-light, one worker answering a fixed
// 200), both on loopback, each loaded by Debian's wrk for 10 s with 16 connections on 4 threads.
// The agent serves "/syncer/getcvurl" for a mirror path through its request handler and worker
// pool (no server needed: the mapping is local), so the figure is the server's own path:
// parsing, the hand-over to a worker and back, the answer. nginx is the ceiling.
//
// Each row runs wrk once and reports its requests per second and 99th-percentile latency; the
// agent's row also gives time_ratio, its time per request over nginx's (the goal is <= 1.4).

#include "cs_httpserver.h"
#include "cs_requesthandler.h"
#include "cs_sessiongate.h"

#include "cs_connectionpool.h"
#include "cs_database.h"
#include "cs_threadpool.h"
#include "cs_watchernotifications.h"

#include "ExtraBoostFilesystem/URIs.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <thread>

extern char** environ;

namespace fs = boost::filesystem;
using namespace CorvaneSyncer;

namespace {

struct WrkResult {
    double requestsPerSecond = 0;
    double p99Microseconds = 0;
};

double nginxRequestsPerSecond = 0;

// Runs a program and returns what it printed; empty when it could not be started.
std::string RunAndRead(std::vector<std::string> const& args) {
    int out[2];
    if (::pipe(out) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto const& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    return text;
}

double ToMicroseconds(double value, std::string const& unit) {
    if (unit == "us") {
        return value;
    }
    if (unit == "ms") {
        return value * 1000;
    }
    if (unit == "s") {
        return value * 1000000;
    }
    return value * 60000000;  // "m"
}

// The number after `label` and the blanks that follow it, with the letters right after it (the
// unit), or nothing when wrk's report has no such line.
std::optional<std::pair<double, std::string>> NumberAfter(std::string const& out,
                                                          std::string const& label) {
    auto at = out.find(label);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    at = out.find_first_not_of(" \t", at + label.size());
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::size_t const end = out.find_first_not_of("0123456789.", at);
    if (end == at) {
        return std::nullopt;
    }
    std::size_t const unitEnd = out.find_first_not_of("abcdefghijklmnopqrstuvwxyz", end);
    return std::pair{std::stod(out.substr(at, end - at)), out.substr(end, unitEnd - end)};
}

std::optional<WrkResult> Wrk(std::string const& url) {
    auto const out = RunAndRead({"wrk", "-c16", "-t4", "-d10s", "--latency", url});
    auto const rps = NumberAfter(out, "Requests/sec:");
    auto const p99 = NumberAfter(out, "99%");
    if (!rps || !p99) {
        return std::nullopt;
    }
    return WrkResult{rps->first, ToMicroseconds(p99->first, p99->second)};
}

// A free loopback port, for nginx's configuration.
unsigned short FreePort() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class TempFolder {
  public:
    TempFolder() : path_(fs::temp_directory_path() / fs::unique_path("cs_http_bench_%%%%%%%%")) {
        fs::create_directories(path_);
    }
    ~TempFolder() {
        boost::system::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path const& Path() const { return path_; }

  private:
    fs::path path_;
};

// nginx in the foreground with one worker, on 127.0.0.1 only.
class Nginx {
  public:
    Nginx(fs::path const& folder, unsigned short port) {
        auto const conf = folder / "nginx.conf";
        std::ofstream(conf.string())
            << "worker_processes 1;\ndaemon off;\npid " << (folder / "nginx.pid").string()
            << ";\nerror_log " << (folder / "error.log").string()
            << ";\nevents { worker_connections 1024; }\n"
               "http {\n  access_log off;\n"
            << "  client_body_temp_path " << folder.string() << ";\n"
            << "  server {\n    listen 127.0.0.1:" << port
            << ";\n    location / { return 200 \"ok\"; }\n  }\n}\n";
        std::string const prefix = folder.string() + "/";
        std::string const config = conf.string();
        char const* argv[] = {"nginx", "-p", prefix.c_str(), "-c", config.c_str(), nullptr};
        if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            pid_ = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool Started() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

class NoWatcher : public WatcherNotifications {
  public:
    void AddDownloadedPath(fs::path const&) override {}
    void AddDeletedPath(fs::path const&) override {}
    void RemoveDeletedPath(fs::path const&) override {}
};

void Report(benchmark::State& state, WrkResult const& result) {
    state.counters["requests_per_s"] = result.requestsPerSecond;
    state.counters["p99_us"] = result.p99Microseconds;
}

void BM_Nginx(benchmark::State& state) {
    TempFolder folder;
    auto const port = FreePort();
    Nginx const nginx(folder.Path(), port);
    if (!nginx.Started()) {
        state.SkipWithError("nginx could not be started");
        return;
    }
    std::optional<WrkResult> result;
    for (auto _ : state) {
        result = Wrk("http://127.0.0.1:" + std::to_string(port) + "/syncer/getcvurl");
    }
    if (!result) {
        state.SkipWithError("wrk gave no figures (is it installed?)");
        return;
    }
    nginxRequestsPerSecond = result->requestsPerSecond;
    Report(state, *result);
}

// getcvurl through the worker pool (range 0), or the server's own 404 on its I/O thread (range
// 1), which shows what the hand-over to a worker and back costs.
void BM_CorvaneSyncer(benchmark::State& state) {
    TempFolder folder;
    CachePathHandler cache(folder.Path() / "cache", false);
    Database database(folder.Path() / "state.db");
    ConnectionPool connections;
    CorvaneSyncer::ThreadPool threads(1, 7);
    TextSynchronizer synchronizer;
    SessionManager sessions;
    SessionGate gate(sessions, AccountUserOfSession(connections));
    NoWatcher watcher;
    NoRequestActivities activities;
    RequestHandler handler(watcher, gate, connections, threads, database, synchronizer, cache,
                           activities);
    std::optional<WrkResult> result;
    {
        HttpServer server(0, handler, threads);
        server.Bind();
        server.Start();
        auto const mirrored = ExtraBoostFilesystem::ToPercentEncoding(
            (cache.GetWtRoot() / "corvane.example/fs1/jobs/a.pdf").string());
        auto const base = "http://127.0.0.1:" + std::to_string(server.LocalEndpoint().port());
        auto const url = state.range(0) == 0 ? base + "/syncer/getcvurl?cacheUrl=" + mirrored
                                             : base + "/favicon.ico";
        for (auto _ : state) {
            result = Wrk(url);
        }
        server.Stop();
        threads.Stop(std::chrono::seconds(10));
    }
    if (!result) {
        state.SkipWithError("wrk gave no figures (is it installed?)");
        return;
    }
    Report(state, *result);
    if (nginxRequestsPerSecond > 0) {
        state.counters["time_ratio"] = nginxRequestsPerSecond / result->requestsPerSecond;
    }
}

}  // namespace

BENCHMARK(BM_Nginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CorvaneSyncer)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("own404")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
