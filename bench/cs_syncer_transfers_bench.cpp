// One 256 MiB file through the sync engine beside the curl program against the same server test
// double: Syncer::sync of the file's URL downloading it into an empty mirror (its metadata
// request, the download into TEMP, the move, the time and the record), and uploading it after a
// change in the mirror; curl sends the same GET and the same POST (streamed from the file). The
// double runs in a child process on 127.0.0.1:443 (a private network namespace), so each side's
// peak resident memory is its own: ours from getrusage of this process, curl's through GNU time.
// Under AddressSanitizer our peak includes its quarantine of freed memory (ASAN_OPTIONS=
// quarantine_size_mb=0 shows the transfer's own).

#include "../CorvaneSyncer/engine/tests/cs_engine_rig.h"
#include "cs_syncer_bench_support.h"
#include "cvt_routes.h"

#include "logging/Logging.h"
#include "qz_private_network.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <csignal>
#include <ctime>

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
    std::string session;
    std::unique_ptr<CorvaneSyncer::testing::EngineRig> engine;
    fs::path mirror;
};
Setup setup;

long runCurl(std::vector<std::string> args) {
    args.insert(
        args.begin(),
        {"curl", "--silent", "--show-error", "--fail", "--cacert", setup.pki->CaFile().string(),
         "-H", "Corvane-Session: " + setup.session, "-A", CorvaneSyncer::GetUserAgent()});
    return cs_bench::RunMeasured(std::move(args), setup.engine->root_ / "curl.rss");
}

std::string url(std::string const& query) {
    return std::string("https://") + kHost + kTarget + query;
}

void BM_Ours_Download256MiB(benchmark::State& state) {
    long const before = cs_bench::OwnPeakKiB();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(setup.mirror);
        setup.engine->database_->RemoveSyncedFile(setup.mirror.string());
        state.ResumeTiming();
        setup.engine->syncer_->sync(Uri(kUrl), CorvaneSyncer::DOWNLOAD);
        if (fs::file_size(setup.mirror) != kSize) {
            state.SkipWithError("download failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["peak_rss_KiB"] = static_cast<double>(cs_bench::OwnPeakKiB());
    state.counters["rss_growth_KiB"] = static_cast<double>(cs_bench::OwnPeakKiB() - before);
}

void BM_Curl_Download256MiB(benchmark::State& state) {
    long rss = 0;
    for (auto _ : state) {
        rss = runCurl({"-o", (setup.engine->root_ / "curl.bin").string(), url("")});
        if (rss < 0) {
            state.SkipWithError("curl failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["peak_rss_KiB"] = static_cast<double>(rss);
    fs::remove(setup.engine->root_ / "curl.bin");
}

void BM_Ours_Upload256MiB(benchmark::State& state) {
    if (!fs::exists(setup.mirror)) {
        state.SkipWithError("the download benchmark runs first and leaves the mirror copy");
        return;
    }
    long const before = cs_bench::OwnPeakKiB();
    std::time_t stamp = std::time(nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        fs::last_write_time(setup.mirror, ++stamp);  // a change in the mirror
        state.ResumeTiming();
        setup.engine->syncer_->sync(Uri(kUrl), CorvaneSyncer::UPLOAD);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["peak_rss_KiB"] = static_cast<double>(cs_bench::OwnPeakKiB());
    state.counters["rss_growth_KiB"] = static_cast<double>(cs_bench::OwnPeakKiB() - before);
}

void BM_Curl_Upload256MiB(benchmark::State& state) {
    long rss = 0;
    for (auto _ : state) {
        rss = runCurl({"-o", "/dev/null", "-H", "Expect:", "-H",
                       "Content-Type: application/octet-stream", "-X", "POST", "-T",
                       setup.mirror.string(), url("?lmdf=1700000000000")});
        if (rss < 0) {
            state.SkipWithError("curl failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kSize);
    state.counters["peak_rss_KiB"] = static_cast<double>(rss);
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
    cs_bench::DoubleProcess server(pki, [](CorvaneTest::FileService& files) {
        files.PutFile(kServerPath, CorvaneTest::Pattern(0, kSize), 1700000000000);
    });
    setup.session = server.Session();
    if (setup.session.empty()) {
        return 1;
    }
    setup.engine =
        std::make_unique<CorvaneSyncer::testing::EngineRig>("cs-transfers-bench-%%%%%%%%", 1);
    setup.engine->database_->Open();
    setup.engine->syncer_ = setup.engine->NewSyncer(setup.session, kHost);
    setup.mirror = setup.engine->cache_->ToCacheURL(Uri(kUrl), kHost);
    Logging::SetLevel("Syncer", 0);  // no result line per transfer

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    setup.engine.reset();
    return 0;
}
