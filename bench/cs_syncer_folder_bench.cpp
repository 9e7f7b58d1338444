// Folder pulls through the sync engine beside curl fetching the same files from the same double:
// a tree of 10,000 files of 4 KiB in 100 folders and one of 100 files of 10 MiB, each synced in
// DOWNLOAD into an empty mirror with a worker pool of at most 7, beside "curl --parallel
// --parallel-max 7" (the ceiling: no listing, no decision, no record) and beside "rclone copy
// --transfers 7" of the same trees on disk served by nginx over HTTPS on 127.0.0.1:8443 with
// folder indexes, and curl from that nginx too (the two servers' own difference); then a
// re-sync of the unchanged 10k tree. Also 1,000 new files written into the mirror at once and
// pushed through the cache watcher, beside curl posting them. The double runs in a child process on
// 127.0.0.1:443 (a private network namespace) and counts the requests that reached it.

#include "../CorvaneSyncer/engine/tests/cs_engine_rig.h"
#include "cs_cachewatcher.h"
#include "cs_sessionmanager.h"
#include "cs_syncer_bench_support.h"
#include "cvt_routes.h"

#include "logging/Logging.h"
#include "qz_private_network.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <fstream>

namespace fs = boost::filesystem;
using ExtraBoostFilesystem::Uri;

namespace {

constexpr char const* kHost = "127.0.0.1";
constexpr int kFolders = 100;
constexpr int kSmallPerFolder = 100;
constexpr std::size_t kSmallSize = 4096;
constexpr int kLarge = 100;
constexpr std::size_t kLargeSize = 10u << 20;

struct Tree {
    char const* name;  // below containers/jobs@fs1/
    int files;
};
Tree const kSmall{"small", kFolders* kSmallPerFolder};
Tree const kBig{"large", kLarge};

std::string smallPath(int i) {
    return "small/d" + std::to_string(i / kSmallPerFolder) + "/f" + std::to_string(i);
}
std::string largePath(int i) {
    return "large/f" + std::to_string(i);
}

struct Setup {
    CorvaneTest::TestPki* pki = nullptr;
    std::string session;
    std::unique_ptr<cs_bench::DoubleProcess> server;
    std::unique_ptr<CorvaneSyncer::testing::EngineRig> engine;
};
Setup setup;

cs_bench::RequestCounts takeCounts() {
    return setup.server->Counts();
}

Uri treeUrl(Tree const& tree) {
    return Uri(std::string("file://fs1/jobs/") + tree.name);
}

void emptyMirror(Tree const& tree) {
    auto const folder = setup.engine->cache_->ToCacheURL(treeUrl(tree), kHost);
    fs::remove_all(folder);
    setup.engine->database_->RemoveSyncedFile(folder.string());
}

void setCounters(benchmark::State& state, Tree const& tree, cs_bench::RequestCounts counts) {
    auto const files = static_cast<double>(tree.files) * static_cast<double>(state.iterations());
    state.counters["files"] = tree.files;
    state.counters["requests_per_file"] = static_cast<double>(counts.requests) / files;
    state.counters["downloads"] =
        static_cast<double>(counts.downloads) / static_cast<double>(state.iterations());
}

void oursPull(benchmark::State& state, Tree const& tree) {
    takeCounts();
    for (auto _ : state) {
        state.PauseTiming();
        emptyMirror(tree);
        state.ResumeTiming();
        setup.engine->syncer_->sync(treeUrl(tree), CorvaneSyncer::DOWNLOAD);
    }
    setCounters(state, tree, takeCounts());
    state.counters["peak_rss_KiB"] = static_cast<double>(cs_bench::OwnPeakKiB());
}

void BM_Ours_Pull10kSmall(benchmark::State& state) {
    oursPull(state, kSmall);
}
void BM_Ours_Pull100Large(benchmark::State& state) {
    oursPull(state, kBig);
}

// After a pull of the 10k tree: nothing changed, so nothing may be downloaded.
void BM_Ours_ResyncUnchanged10k(benchmark::State& state) {
    emptyMirror(kSmall);
    setup.engine->syncer_->sync(treeUrl(kSmall), CorvaneSyncer::DOWNLOAD);
    takeCounts();
    for (auto _ : state) {
        setup.engine->syncer_->sync(treeUrl(kSmall), CorvaneSyncer::DOWNLOAD);
    }
    setCounters(state, kSmall, takeCounts());
}

// Where curl fetches the trees: from the double, or from nginx, which serves rclone, so that
// the rclone rows can be set beside curl on the same server.
constexpr char const* kFromDouble = "https://127.0.0.1/cv/containers/jobs@fs1/";
constexpr char const* kFromNginx = "https://127.0.0.1:8443/";

// curl --parallel 7 with the engine's headers, the given options and the config file of its
// transfers.
std::vector<std::string> curlArgs(fs::path const& config, std::vector<std::string> const& more) {
    std::vector<std::string> args = {"curl",
                                     "--silent",
                                     "--show-error",
                                     "--fail",
                                     "--parallel",
                                     "--parallel-max",
                                     "7",
                                     "--cacert",
                                     setup.pki->CaFile().string(),
                                     "-H",
                                     "Corvane-Session: " + setup.session,
                                     "-A",
                                     CorvaneSyncer::GetUserAgent()};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"-K", config.string()});
    return args;
}

// curl with a config file naming every file and its output (written before the timing, as the
// old copies are removed outside it).
void curlPull(benchmark::State& state, Tree const& tree, std::string (*path)(int),
              char const* from = kFromDouble) {
    auto const out = setup.engine->root_ / "curl" / tree.name;
    auto const config = setup.engine->root_ / (std::string(tree.name) + ".curl");
    {
        std::ofstream file(config.string());
        for (int i = 0; i < tree.files; ++i) {
            file << "url = \"" << from << path(i) << "\"\noutput = \""
                 << (setup.engine->root_ / "curl" / path(i)).string() << "\"\n";
        }
    }
    auto const args = curlArgs(config, {"--create-dirs"});
    takeCounts();
    long rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        rss = cs_bench::RunMeasured(args, setup.engine->root_ / "curl.rss");
        if (rss < 0) {
            state.SkipWithError("curl failed");
        }
    }
    setCounters(state, tree, takeCounts());
    state.counters["peak_rss_KiB"] = static_cast<double>(rss);
    fs::remove_all(out);
}

// The same trees as files below www/, for nginx.
void writeTrees(fs::path const& www) {
    std::string const small = CorvaneTest::Pattern(0, kSmallSize);
    for (int i = 0; i < kSmall.files; ++i) {
        auto const path = www / smallPath(i);
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << small;
    }
    std::string const large = CorvaneTest::Pattern(0, kLargeSize);
    for (int i = 0; i < kBig.files; ++i) {
        auto const path = www / largePath(i);
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << large;
    }
}

bool portOpen(int port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool const open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// nginx in the foreground on 127.0.0.1:8443 with the double's certificate; its pid, -1 when it
// did not come up.
pid_t startNginx(fs::path const& www) {
    auto const prefix = setup.engine->root_ / "nginx";
    fs::create_directories(prefix / "logs");
    auto const& leaf = setup.pki->LeafFiles(CorvaneTest::TestPki::Leaf::Good);
    {
        std::ofstream conf((prefix / "nginx.conf").string());
        conf << "daemon off;\nworker_processes 4;\npid " << (prefix / "nginx.pid").string()
             << ";\nerror_log " << (prefix / "logs/error.log").string()
             << ";\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path "
             << prefix.string() << ";\n  proxy_temp_path " << prefix.string()
             << ";\n  fastcgi_temp_path " << prefix.string() << ";\n  uwsgi_temp_path "
             << prefix.string() << ";\n  scgi_temp_path " << prefix.string()
             << ";\n  server {\n    listen 127.0.0.1:8443 ssl;\n    ssl_certificate "
             << leaf.certificate.string() << ";\n    ssl_certificate_key " << leaf.key.string()
             << ";\n    root " << www.string() << ";\n    autoindex on;\n  }\n}\n";
    }
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix / "nginx.conf").c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 100 && !portOpen(8443); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return portOpen(8443) ? pid : -1;
}

void rclonePull(benchmark::State& state, Tree const& tree) {
    auto const out = setup.engine->root_ / "rclone" / tree.name;
    auto const config = setup.engine->root_ / "rclone.conf";
    std::ofstream(config.string()).flush();
    std::vector<std::string> const args = {
        "rclone",      "copy",
        "--transfers", "7",
        "--config",    config.string(),
        "--ca-cert",   setup.pki->CaFile().string(),
        "--http-url",  std::string("https://127.0.0.1:8443/") + tree.name + "/",
        ":http:",      out.string()};
    long rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        rss = cs_bench::RunMeasured(args, setup.engine->root_ / "rclone.rss");
        if (rss < 0) {
            state.SkipWithError("rclone failed");
        }
    }
    state.counters["files"] = tree.files;
    state.counters["peak_rss_KiB"] = static_cast<double>(rss);
    fs::remove_all(out);
}

void BM_Rclone_Pull10kSmall(benchmark::State& state) {
    rclonePull(state, kSmall);
}
void BM_Rclone_Pull100Large(benchmark::State& state) {
    rclonePull(state, kBig);
}

void BM_Curl_Pull10kSmall(benchmark::State& state) {
    curlPull(state, kSmall, smallPath);
}
void BM_Curl_Pull100Large(benchmark::State& state) {
    curlPull(state, kBig, largePath);
}
void BM_CurlFromNginx_Pull10kSmall(benchmark::State& state) {
    curlPull(state, kSmall, smallPath, kFromNginx);
}

// 1,000 new files of 4 KiB written into the mirror at once (a folder copied in), each round into
// a folder of its own: the time until the double holds every one, through the directory
// watcher, the delay queue (its setting, 1 s by default, is in the time) and the pushes.
constexpr int kPushed = 1000;

std::string pushedName(int i) {
    std::string name = "f";
    name += std::to_string(i);
    return name;
}

void waitForUploads(benchmark::State& state, std::uint64_t& uploads) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::uint64_t got = 0;
    while (got < kPushed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got += takeCounts().uploads;
    }
    uploads += got;
    if (got < kPushed) {
        auto const text = "only " + std::to_string(got) + " of the files reached the double";
        state.SkipWithError(text.c_str());
    }
}

// Uploads beyond one per file show after the last one arrived, so they are counted after a pause
// as long as the delay.
void setPushCounters(benchmark::State& state, std::uint64_t uploads) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    uploads += takeCounts().uploads;
    state.counters["files"] = kPushed;
    state.counters["uploads_per_file"] =
        static_cast<double>(uploads) / kPushed / static_cast<double>(state.iterations());
}

void BM_Ours_Push1kNew(benchmark::State& state) {
    CorvaneSyncer::SessionManager sessions;
    sessions.AddSessionID(kHost, setup.session);
    auto& rig = *setup.engine;
    CorvaneSyncer::CacheWatcher watcher(*rig.cache_, sessions, *rig.connections_, rig.threads_,
                                        *rig.database_, rig.synchronizer_);
    fs::create_directories(watcher.GetWtRoot());  // watched from the start
    watcher.Start();
    std::string const bytes = CorvaneTest::Pattern(0, kSmallSize);
    takeCounts();
    std::uint64_t uploads = 0;
    int round = 0;
    for (auto _ : state) {
        auto const folder = rig.cache_->ToCacheURL(
            Uri("file://fs1/jobs/pushed/r" + std::to_string(round++)), kHost);
        fs::create_directories(folder);
        for (int i = 0; i < kPushed; ++i) {
            std::ofstream((folder / pushedName(i)).string(), std::ios::binary) << bytes;
        }
        waitForUploads(state, uploads);
    }
    setPushCounters(state, uploads);
    watcher.Stop();
}

// The peer: curl posting the same files to the double, as the agent's pushes do (without
// asking for a "100 Continue" first, which the double never sends).
void BM_Curl_Push1kNew(benchmark::State& state) {
    auto const source = setup.engine->root_ / "curl-push";
    fs::create_directories(source);
    std::string const bytes = CorvaneTest::Pattern(0, kSmallSize);
    for (int i = 0; i < kPushed; ++i) {
        std::ofstream((source / pushedName(i)).string(), std::ios::binary) << bytes;
    }
    auto const config = setup.engine->root_ / "push.curl";
    std::uint64_t uploads = 0;
    int round = 0;
    takeCounts();
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::ofstream file(config.string());
            for (int i = 0; i < kPushed; ++i) {
                file << "url = \"" << kFromDouble << "curl-pushed/r" << round << "/f" << i
                     << "?lmdf=1700000000000\"\nupload-file = \""
                     << (source / pushedName(i)).string() << "\"\noutput = \"/dev/null\"\n";
            }
        }
        ++round;
        state.ResumeTiming();
        auto const args = curlArgs(
            config,
            {"-X", "POST", "-H", "Content-Type: application/octet-stream", "-H", "Expect:"});
        if (cs_bench::RunMeasured(args, setup.engine->root_ / "curl.rss") < 0) {
            state.SkipWithError("curl failed");
        }
        uploads += takeCounts().uploads;
    }
    setPushCounters(state, uploads);
}

}  // namespace

BENCHMARK(BM_Ours_Push1kNew)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Push1kNew)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_Pull10kSmall)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Pull10kSmall)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rclone_Pull10kSmall)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlFromNginx_Pull10kSmall)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Ours_Pull100Large)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Pull100Large)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rclone_Pull100Large)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_ResyncUnchanged10k)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (!qz_test::EnterPrivateNetwork()) {
        std::fprintf(stderr, "no private network namespace for port 443\n");
        return 1;
    }
    CorvaneTest::TestPki pki;
    pki.TrustInThisProcess();
    setup.pki = &pki;
    setup.server =
        std::make_unique<cs_bench::DoubleProcess>(pki, [](CorvaneTest::FileService& files) {
            std::string const small = CorvaneTest::Pattern(0, kSmallSize);
            for (int i = 0; i < kSmall.files; ++i) {
                files.PutFile("containers/jobs@fs1/" + smallPath(i), small, 1700000000000);
            }
            std::string const large = CorvaneTest::Pattern(0, kLargeSize);
            for (int i = 0; i < kBig.files; ++i) {
                files.PutFile("containers/jobs@fs1/" + largePath(i), large, 1700000000000);
            }
        });
    setup.session = setup.server->Session();
    if (setup.session.empty()) {
        return 1;
    }
    setup.engine =
        std::make_unique<CorvaneSyncer::testing::EngineRig>("cs-folder-bench-%%%%%%%%", 7);
    setup.engine->database_->Open();
    setup.engine->syncer_ = setup.engine->NewSyncer(setup.session, kHost);
    Logging::SetLevel("Syncer", 0);  // no result line per file
    writeTrees(setup.engine->root_ / "www");
    pid_t const nginx = startNginx(setup.engine->root_ / "www");
    if (nginx < 0) {
        std::fprintf(stderr, "nginx did not start: the rclone runs fail\n");
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // nginx first: it inherited the double's control pipe, which the double waits on to stop.
    if (nginx > 0) {
        ::kill(nginx, SIGQUIT);
        ::waitpid(nginx, nullptr, 0);
    }
    setup.engine->syncer_.reset();
    setup.engine->connections_.reset();
    setup.server.reset();
    setup.engine.reset();  // removes the mirror, nginx's tree and the peers' copies
    return 0;
}
