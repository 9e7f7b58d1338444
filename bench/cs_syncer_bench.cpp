// The sync engine's metadata request beside libcurl: Syncer::fstat of one entry against the
// server test double (port 443, so main() enters a private network namespace), and one reused
// libcurl handle sending the same GET "?meta=1" on its one kept-alive connection and parsing the
// same JSON. Also the mirror path of 100k server URLs, reported in ns per call.

#include "cs_cachepathhandler.h"
#include "cs_database.h"
#include "cs_syncer.h"
#include "cs_threadpool.h"

#include "cvt_fileservice.h"
#include "cvt_httpsserver.h"
#include "cvt_testpki.h"

#include "qz_private_network.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace fs = boost::filesystem;
using ExtraBoostFilesystem::Uri;

namespace {

constexpr char const* kHost = "127.0.0.1";
// The percent-encoded form of the entry that main() stores as "containers/jobs@fs1/Job A/page
// 1.pdf": %20 stands for the blank, and the stored path has no "/cv/" in front. Change both
// together, or neither metadata row finds its file.
constexpr char const* kEntry = "/cv/containers/jobs@fs1/Job%20A/page%201.pdf";

// Built member by member in main(), where later members take earlier ones by reference: the server
// needs pki, and the syncer needs connections, threads, synchronizer, database and cache. Keep the
// declarations in that order, since members left at the end of main() are destroyed in reverse.
struct Setup {
    std::unique_ptr<CorvaneTest::TestPki> pki;
    std::unique_ptr<CorvaneTest::HttpsServer> server;
    std::unique_ptr<CorvaneTest::FileService> files;
    fs::path root;
    std::unique_ptr<CorvaneSyncer::CachePathHandler> cache;
    std::unique_ptr<CorvaneSyncer::Database> database;
    std::unique_ptr<CorvaneSyncer::ConnectionPool> connections;
    std::unique_ptr<CorvaneSyncer::ThreadPool> threads;
    CorvaneSyncer::TextSynchronizer synchronizer;
    std::unique_ptr<CorvaneSyncer::Syncer> syncer;
    std::string session;
};
// Points at a local of main(), set before the benchmarks run, because registered benchmark
// functions receive nothing but their State.
Setup* setup = nullptr;

void BM_Ours_Fstat(benchmark::State& state) {
    setup->files->ClearRequests();
    Uri const entry(std::string("https://") + kHost + kEntry);
    for (auto _ : state) {
        // A fresh copy each round, so the request starts from the same URL whatever fstat does to
        // its argument. The copy is part of the measured time.
        auto publicUrl = entry;
        auto const info = setup->syncer->fstat(publicUrl);
        // The stored entry has a non-zero time, so 0 here can only mean that no usable answer
        // came.
        if (info.modified == 0) {
            state.SkipWithError("no metadata");
            break;
        }
        benchmark::DoNotOptimize(info);
    }
    // The server's running total, which includes handshakes from before this run; the curl row
    // reports a difference instead.
    state.counters["handshakes"] = static_cast<double>(setup->server->Handshakes());
}

// libcurl may deliver one body in several pieces, hence the append. Returning anything but the
// full byte count would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void BM_Curl_Meta(benchmark::State& state) {
    setup->files->ClearRequests();
    CURL* curl = curl_easy_init();
    std::string body;
    std::string const url = std::string("https://") + kHost + kEntry + "?meta=1";
    std::string const ca = setup->pki->CaFile().string();
    std::string const session = "Corvane-Session: " + setup->session;
    // libcurl keeps the pointer to this list without copying it, so the list must live until the
    // last transfer; the string options are copied.
    curl_slist* headers = curl_slist_append(nullptr, session.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, CorvaneSyncer::GetUserAgent().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    auto const before = setup->server->Handshakes();
    for (auto _ : state) {
        // collect() only appends, so without this the second answer would follow the first and the
        // parse would throw.
        body.clear();
        long status = 0;
        // The status needs its own check: without CURLOPT_FAILONERROR, curl reports CURLE_OK for a
        // 404 too.
        if (curl_easy_perform(curl) != CURLE_OK ||
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
            state.SkipWithError("curl failed");
            break;
        }
        auto const meta = nlohmann::json::parse(body);
        // Milliseconds to whole seconds: 1700000002999 becomes 1700000002.
        benchmark::DoNotOptimize(meta["modified"].get<std::int64_t>() / 1000);
    }
    state.counters["handshakes"] = static_cast<double>(setup->server->Handshakes() - before);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

void BM_ToCacheURL_100k(benchmark::State& state) {
    std::vector<Uri> urls;
    urls.reserve(100000);
    for (int i = 0; i < 100000; ++i) {
        auto const n = std::to_string(i);
        urls.emplace_back(i % 4 == 0   ? "cms:Profiles/press" + n + ".icc"
                          : i % 4 == 1 ? "marks:/Logos/top+" + n + ".pdf"
                                       : "file://fs01/jobs/Job%20" + n + "/page+1.pdf");
    }
    // One iteration is 100,000 calls. Ten iterations in 0.25 s make 4,000,000 calls per second,
    // which per_call inverts to 250n.
    for (auto _ : state) {
        for (auto const& url : urls) {
            benchmark::DoNotOptimize(setup->cache->ToCacheURL(url, "cvserver"));
        }
    }
    // Seconds per call, printed with its SI prefix ("250n" is 250 ns).
    state.counters["per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * urls.size(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Ours_Fstat)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Curl_Meta)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ToCacheURL_100k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Must come before the server is built, which listens on port 443 inside the namespace.
    if (!qz_test::EnterPrivateNetwork()) {
        std::fprintf(stderr, "no private network namespace for port 443\n");
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Setup s;
    setup = &s;
    s.pki = std::make_unique<CorvaneTest::TestPki>();
    // Concerns this process's own trust; the curl row is given the CA file explicitly.
    s.pki->TrustInThisProcess();
    s.server = std::make_unique<CorvaneTest::HttpsServer>(*s.pki, CorvaneTest::TestPki::Leaf::Good,
                                                          kHost, 443);
    s.files = std::make_unique<CorvaneTest::FileService>(*s.server);
    s.files->PutFile("containers/jobs@fs1/Job A/page 1.pdf", "bytes", 1700000002999);
    s.session = s.files->IssueSession();
    s.root = fs::temp_directory_path() / fs::unique_path("cs-syncer-bench-%%%%%%%%");
    s.cache = std::make_unique<CorvaneSyncer::CachePathHandler>(s.root, false);
    s.database = std::make_unique<CorvaneSyncer::Database>(s.root / "state.db");
    s.connections = std::make_unique<CorvaneSyncer::ConnectionPool>();
    s.threads = std::make_unique<CorvaneSyncer::ThreadPool>(1, 1);
    s.syncer = std::make_unique<CorvaneSyncer::Syncer>(*s.connections, *s.threads, s.synchronizer,
                                                       *s.database, *s.cache, s.session, kHost);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The client side goes before the server it talks to, and curl_global_cleanup() comes after
    // both.
    s.syncer.reset();
    s.connections.reset();
    s.files.reset();  // stops the server
    s.server.reset();
    curl_global_cleanup();
    return 0;
}
