// One 256 MiB file through the sync engine beside the curl program against the same server test
// double: Syncer::sync of the file's URL downloading it into an empty mirror (its metadata
// request, the download into TEMP, the move, the time and the record), and uploading it after a
// change in the mirror; curl sends the same GET and the same POST (streamed from the file). The
// double runs in a child process on 127.0.0.1:443 (a private network namespace), so each side's
// peak resident memory is its own: ours from getrusage of this process, curl's from wait4. Under
// AddressSanitizer our peak includes its quarantine of freed memory (ASAN_OPTIONS=
// quarantine_size_mb=0 shows the transfer's own).

#include "cs_cachepathhandler.h"
#include "cs_database.h"
#include "cs_syncer.h"
#include "cs_threadpool.h"

#include "cvt_fileservice.h"
#include "cvt_httpsserver.h"
#include "cvt_routes.h"
#include "cvt_testpki.h"

#include "logging/Logging.h"
#include "qz_private_network.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <csignal>
#include <ctime>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using ExtraBoostFilesystem::Uri;

namespace {

constexpr std::uint64_t kSize = 256ull << 20;
constexpr char const* kHost = "127.0.0.1";
constexpr char const* kServerPath = "containers/jobs@fs1/big.bin";
constexpr char const* kTarget = "/cv/containers/jobs@fs1/big.bin";
constexpr char const* kUrl = "file://fs1/jobs/big.bin";

struct Setup {
    CorvaneTest::TestPki* pki = nullptr;
    fs::path root;
    std::string session;
    std::unique_ptr<CorvaneSyncer::CachePathHandler> cache;
    std::unique_ptr<CorvaneSyncer::Database> database;
    std::unique_ptr<CorvaneSyncer::ConnectionPool> connections;
    std::unique_ptr<CorvaneSyncer::ThreadPool> threads;
    CorvaneSyncer::TextSynchronizer synchronizer;
    std::unique_ptr<CorvaneSyncer::Syncer> syncer;
    fs::path mirror;
};
Setup setup;

long ownPeakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs curl with the arguments; returns its peak resident memory in KiB, or -1 on failure. GNU
// time (Debian's "time") runs it when installed: its own fork is small, so the figure is curl's
// alone.
long runCurl(std::vector<std::string> args) {
    args.insert(
        args.begin(),
        {"curl", "--silent", "--show-error", "--fail", "--cacert", setup.pki->CaFile().string(),
         "-H", "Corvane-Session: " + setup.session, "-A", CorvaneSyncer::GetUserAgent()});
    auto const rssFile = setup.root / "curl.rss";
    bool const timed = fs::exists("/usr/bin/time");
    if (timed) {
        args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", rssFile.string()});
    }
    pid_t const child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    long rss = usage.ru_maxrss;
    if (timed) {
        std::ifstream(rssFile.string()) >> rss;
    }
    return rss;
}

// A child forked while this process is still small starts every curl: a child's peak memory
// counts what it inherited before its exec, so curl forked from here would carry our transfers'
// high-water mark (without GNU time the figure is still bounded below by the launcher's size).
struct Launcher {
    pid_t pid = -1;
    int commands = -1;
    int results = -1;
    std::vector<std::vector<std::string>> jobs;
};
Launcher launcher;

[[noreturn]] void launch(int commands, int results) {
    char job = 0;
    while (::read(commands, &job, 1) == 1) {
        long const rss = runCurl(launcher.jobs.at(static_cast<std::size_t>(job)));
        (void)!::write(results, &rss, sizeof rss);
    }
    ::_exit(0);
}

long curl(char job) {
    long rss = -1;
    if (::write(launcher.commands, &job, 1) != 1 ||
        ::read(launcher.results, &rss, sizeof rss) != sizeof rss) {
        return -1;
    }
    return rss;
}

std::string url(std::string const& query) {
    return std::string("https://") + kHost + kTarget + query;
}

void BM_Ours_Download256MiB(benchmark::State& state) {
    long const before = ownPeakKiB();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(setup.mirror);
        setup.database->RemoveSyncedFile(setup.mirror.string());
        state.ResumeTiming();
        setup.syncer->sync(Uri(kUrl), CorvaneSyncer::DOWNLOAD);
        if (fs::file_size(setup.mirror) != kSize) {
            state.SkipWithError("download failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["peak_rss_KiB"] = static_cast<double>(ownPeakKiB());
    state.counters["rss_growth_KiB"] = static_cast<double>(ownPeakKiB() - before);
}

void BM_Curl_Download256MiB(benchmark::State& state) {
    long rss = 0;
    for (auto _ : state) {
        rss = curl(0);
        if (rss < 0) {
            state.SkipWithError("curl failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["peak_rss_KiB"] = static_cast<double>(rss);
    fs::remove(setup.root / "curl.bin");
}

void BM_Ours_Upload256MiB(benchmark::State& state) {
    if (!fs::exists(setup.mirror)) {
        state.SkipWithError("the download benchmark runs first and leaves the mirror copy");
        return;
    }
    long const before = ownPeakKiB();
    std::time_t stamp = std::time(nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        fs::last_write_time(setup.mirror, ++stamp);  // a change in the mirror
        state.ResumeTiming();
        setup.syncer->sync(Uri(kUrl), CorvaneSyncer::UPLOAD);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["peak_rss_KiB"] = static_cast<double>(ownPeakKiB());
    state.counters["rss_growth_KiB"] = static_cast<double>(ownPeakKiB() - before);
}

void BM_Curl_Upload256MiB(benchmark::State& state) {
    long rss = 0;
    for (auto _ : state) {
        rss = curl(1);
        if (rss < 0) {
            state.SkipWithError("curl failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["peak_rss_KiB"] = static_cast<double>(rss);
}

// The child: the double with the file, until its control pipe closes.
[[noreturn]] void serve(int sessionOut, int control) {
    CorvaneTest::HttpsServer server(*setup.pki, CorvaneTest::TestPki::Leaf::Good, kHost, 443);
    CorvaneTest::FileService files(server);
    files.PutFile(kServerPath, CorvaneTest::Pattern(0, kSize), 1700000000000);
    auto const session = files.IssueSession();
    (void)!::write(sessionOut, session.data(), session.size());
    ::close(sessionOut);
    char c = 0;
    while (::read(control, &c, 1) == 1) {
    }
    ::_exit(0);
}

}  // namespace

BENCHMARK(BM_Ours_Download256MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Download256MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_Upload256MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Upload256MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (!qz_test::EnterPrivateNetwork()) {
        std::fprintf(stderr, "no private network namespace for port 443\n");
        return 1;
    }
    CorvaneTest::TestPki pki;
    pki.TrustInThisProcess();
    setup.pki = &pki;
    int sessionPipe[2], controlPipe[2];
    if (::pipe(sessionPipe) != 0 || ::pipe(controlPipe) != 0) {
        return 1;
    }
    pid_t const server = ::fork();
    if (server == 0) {
        ::close(sessionPipe[0]);
        ::close(controlPipe[1]);
        serve(sessionPipe[1], controlPipe[0]);
    }
    ::close(sessionPipe[1]);
    ::close(controlPipe[0]);
    char buffer[256];
    for (ssize_t n; (n = ::read(sessionPipe[0], buffer, sizeof buffer)) > 0;) {
        setup.session.append(buffer, static_cast<std::size_t>(n));
    }
    if (setup.session.empty()) {
        return 1;
    }
    setup.root = fs::temp_directory_path() / fs::unique_path("cs-transfers-bench-%%%%%%%%");
    setup.cache = std::make_unique<CorvaneSyncer::CachePathHandler>(setup.root, false);
    setup.database = std::make_unique<CorvaneSyncer::Database>(setup.root / "state.db");
    fs::create_directories(setup.root);
    setup.database->Open();
    setup.connections = std::make_unique<CorvaneSyncer::ConnectionPool>();
    setup.threads = std::make_unique<CorvaneSyncer::ThreadPool>(1, 1);
    setup.syncer = std::make_unique<CorvaneSyncer::Syncer>(*setup.connections, *setup.threads,
                                                           setup.synchronizer, *setup.database,
                                                           *setup.cache, setup.session, kHost);
    setup.mirror = setup.cache->ToCacheURL(Uri(kUrl), kHost);
    launcher.jobs = {
        {"-o", (setup.root / "curl.bin").string(), url("")},
        {"-o", "/dev/null", "-H", "Expect:", "-H", "Content-Type: application/octet-stream", "-X",
         "POST", "-T", setup.mirror.string(), url("?lmdf=1700000000000")},
    };
    int commandPipe[2], resultPipe[2];
    if (::pipe(commandPipe) != 0 || ::pipe(resultPipe) != 0) {
        return 1;
    }
    launcher.pid = ::fork();
    if (launcher.pid == 0) {
        ::close(commandPipe[1]);
        launch(commandPipe[0], resultPipe[1]);
    }
    ::close(commandPipe[0]);
    launcher.commands = commandPipe[1];
    launcher.results = resultPipe[0];
    Logging::SetLevel("Syncer", 0);  // no result line per transfer

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    setup.syncer.reset();
    setup.connections.reset();
    setup.database.reset();
    ::close(launcher.commands);
    ::waitpid(launcher.pid, nullptr, 0);
    ::close(controlPipe[1]);
    ::waitpid(server, nullptr, 0);
    fs::remove_all(setup.root);
    return 0;
}
