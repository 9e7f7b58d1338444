// The HTTPS client beside curl against the same server test double on loopback: a 1 GiB
// download and a 256 MiB upload beside the curl program, and 1000 small requests on one
// kept-alive connection beside libcurl in this process (when libcurl4-openssl-dev is installed).
// The server runs in a child process, so the peak resident memory of each side is its own (ours
// from getrusage of this process, curl's from wait4); the server counts the TLS handshakes.

#include "cs_httpsclient.h"

#include "cvt_httpsserver.h"
#include "cvt_routes.h"
#include "cvt_testpki.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#ifdef QZ_HAVE_LIBCURL
#include <curl/curl.h>
#endif

#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;
namespace http = boost::beast::http;

namespace {

// Times large transfers and many small requests through the HTTPS client and through curl, both
// against one server process. main writes the upload file, forks the server and learns its port
// through a pipe, then leaves what the benchmarks need in a global object. A second pair of pipes
// lets them ask the server for its handshake count, and closing the control pipe is what ends the
// server. The curl program runs as a new child for each transfer, so its memory and processor time
// are read when it is reaped.
constexpr std::uint64_t kDownload = 1ull << 30;
constexpr std::uint64_t kUpload = 256ull << 20;
constexpr int kSmall = 1000;

struct Setup {
    // Points to an object that lives in main and outlasts the benchmarks.
    CorvaneTest::TestPki* pki = nullptr;
    fs::path folder;
    // Set in the parent alone, after the fork, so the server's copy of this object keeps 0.
    unsigned short port = 0;
    pid_t server = -1;
    int control = -1;  // ask the server for its handshake count
    int answers = -1;
};
Setup setup;

std::string url(std::string const& path) {
    return "https://127.0.0.1:" + std::to_string(setup.port) + path;
}

std::size_t serverHandshakes() {
    char c = 'h';
    // One byte asks and one std::size_t answers. Raw bytes will do because both ends are the same
    // program. A failed exchange counts as 0 handshakes.
    if (::write(setup.control, &c, 1) != 1) {
        return 0;
    }
    std::size_t n = 0;
    if (::read(setup.answers, &n, sizeof n) != sizeof n) {
        return 0;
    }
    return n;
}

double cpuMs(rusage const& usage) {
    // Seconds and microseconds both become milliseconds: 1 s and 500000 us give 1500.
    auto const ms = [](timeval const& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The processor time of each side, user and system, in ms per transfer (counter cpu_ms): on a
// machine shared with other work it moves far less than the elapsed time, and the server's share
// (the same for both) is left out.
double curlCpuMs = 0;

double ownCpuMs() {
    // RUSAGE_SELF sums all threads of this process and leaves out its children, so neither the
    // server nor curl is counted.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpuMs(usage);
}

// Runs curl with the arguments; returns its peak resident memory in KiB, or -1 on failure. Adds
// its processor time to curlCpuMs.
long runCurl(std::vector<std::string> args) {
    // The fixed options go in front of the caller's. With --fail an HTTP error status makes curl
    // exit with a nonzero code, so the result below covers the server's answer too.
    args.insert(args.begin(), {"curl", "--silent", "--show-error", "--fail", "--cacert",
                               setup.pki->CaFile().string()});
    pid_t const pid = ::fork();
    if (pid == 0) {
        // The pointers refer to the strings in args, which stay alive until exec replaces the
        // process. The list must end in a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execvp("curl", argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    curlCpuMs += cpuMs(usage);
    // If curl could not be started the child exits with 127, which gives -1 here like any other
    // failure. Linux reports ru_maxrss in KiB.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

long ownPeakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // This is the highest value since the process started and never falls, so whatever ran earlier
    // counts in it.
    return usage.ru_maxrss;
}

CorvaneSyncer::HttpsClient::StringRequest get(std::string const& target) {
    // 11 is Beast's notation for HTTP/1.1, a version that requires the Host field set below.
    CorvaneSyncer::HttpsClient::StringRequest request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    return request;
}

void BM_Ours_Download1GiB(benchmark::State& state) {
    for (auto _ : state) {
        // A new client per iteration keeps connecting inside the measured time, as it is for a
        // newly started curl.
        CorvaneSyncer::HttpsClient client("127.0.0.1", setup.port);
        auto const status =
            client.download(get("/big"), setup.folder / "ours.bin", "ours", 7200000);
        // The size on disk is compared as well, so a short file with a good status still fails the
        // run.
        if (status != 200 || fs::file_size(setup.folder / "ours.bin") != kDownload) {
            state.SkipWithError("download failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kDownload);
    state.counters["peak_rss_KiB"] = static_cast<double>(ownPeakKiB());
    fs::remove(setup.folder / "ours.bin");
}

void BM_Curl_Download1GiB(benchmark::State& state) {
    long rss = 0;
    for (auto _ : state) {
        rss = runCurl({"-o", (setup.folder / "curl.bin").string(), url("/big")});
        if (rss < 0) {
            state.SkipWithError("curl failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kDownload);
    state.counters["peak_rss_KiB"] = static_cast<double>(rss);
    fs::remove(setup.folder / "curl.bin");
}

void BM_Ours_Upload256MiB(benchmark::State& state) {
    // The process's counter only grows, so the cost is a difference: 900 ms more over 3 iterations
    // gives 300 ms per transfer.
    double const cpuBefore = ownCpuMs();
    for (auto _ : state) {
        CorvaneSyncer::HttpsClient client("127.0.0.1", setup.port);
        CorvaneSyncer::HttpsClient::FileRequest request(http::verb::put, "/sink", 11);
        request.set(http::field::host, "127.0.0.1");
        std::uint64_t sent = 0;
        auto const response = client.upload(request, setup.folder / "up.bin", sent, 7200000);
        if (response.result_int() != 200 || sent != kUpload) {
            state.SkipWithError("upload failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kUpload);
    state.counters["cpu_ms"] = (ownCpuMs() - cpuBefore) / static_cast<double>(state.iterations());
}

void BM_Curl_Upload256MiB(benchmark::State& state) {
    // runCurl adds to this total and the library may call the function more than once, so each
    // call starts from zero.
    curlCpuMs = 0;
    for (auto _ : state) {
        // The empty "Expect:" removes the header with which curl would ask for permission and wait
        // before sending a large body. -T sends the file as a PUT.
        if (runCurl({"-o", "/dev/null", "-H", "Expect:", "-T", (setup.folder / "up.bin").string(),
                     url("/sink")}) < 0) {
            state.SkipWithError("curl failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * kUpload);
    state.counters["cpu_ms"] = curlCpuMs / static_cast<double>(state.iterations());
}

void BM_Ours_1000SmallSends(benchmark::State& state) {
    std::size_t handshakes = 0;
    for (auto _ : state) {
        auto const before = serverHandshakes();
        // The client is made after the first count and kept for all the requests, so the
        // difference shows how many connections they needed: 1 if every request used the same one.
        CorvaneSyncer::HttpsClient client("127.0.0.1", setup.port);
        for (int i = 0; i < kSmall; ++i) {
            if (client.send(get("/small"), 240000).result_int() != 200) {
                state.SkipWithError("send failed");
            }
        }
        handshakes = serverHandshakes() - before;
    }
    state.SetItemsProcessed(state.iterations() * kSmall);
    state.counters["handshakes"] = static_cast<double>(handshakes);
}

#ifdef QZ_HAVE_LIBCURL
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    // libcurl takes any other return value as a write error and aborts the transfer, so the full
    // size is reported as consumed.
    return size * count;
}

// libcurl in this process, one easy handle (so one connection) for the thousand requests: the
// command-line tool would add the start of its process to a row this short.
void BM_Libcurl_1000SmallSends(benchmark::State& state) {
    std::size_t handshakes = 0;
    std::string const target = url("/small");
    std::string const caFile = setup.pki->CaFile().string();
    for (auto _ : state) {
        auto const before = serverHandshakes();
        CURL* const curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        for (int i = 0; i < kSmall; ++i) {
            long status = 0;
            if (curl_easy_perform(curl) != CURLE_OK ||
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
                status != 200) {
                state.SkipWithError("libcurl failed");
                // Leaves the request loop only, so the handle is still cleaned up below.
                break;
            }
        }
        curl_easy_cleanup(curl);
        handshakes = serverHandshakes() - before;
    }
    state.SetItemsProcessed(state.iterations() * kSmall);
    state.counters["handshakes"] = static_cast<double>(handshakes);
}
#endif

// The child: serves until its control pipe closes.
[[noreturn]] void serve(int portOut, int control, int answers) {
    CorvaneTest::HttpsServer server(*setup.pki);
    // The routes are in place before the port is sent, so no request can arrive ahead of them.
    server.Route(http::verb::get, "/big", CorvaneTest::Body({.size = kDownload}));
    server.Route(http::verb::get, "/small", CorvaneTest::Text(200, "small answer"));
    auto sink = std::make_shared<CorvaneTest::Sink>();
    server.Route(http::verb::put, "/sink", CorvaneTest::Record(sink, 0));
    unsigned short const port = server.Port();
    (void)!::write(portOut, &port, sizeof port);
    char c = 0;
    // The read returns 0 once no process holds the write end any more, which is also the case when
    // the parent dies.
    while (::read(control, &c, 1) == 1) {
        std::size_t const n = server.Handshakes();
        (void)!::write(answers, &n, sizeof n);
    }
    server.Stop();
    ::_exit(0);
}

}  // namespace

// curl works in another process, whose processor time the library does not see, so elapsed time is
// the common measure. The memory row comes first because the peak would carry over from earlier
// benchmarks.
BENCHMARK(BM_Ours_Download1GiB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Download1GiB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_Upload256MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl_Upload256MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_1000SmallSends)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef QZ_HAVE_LIBCURL
BENCHMARK(BM_Libcurl_1000SmallSends)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

int main(int argc, char** argv) {
    // A write to a closed pipe or socket then returns an error and does not kill the process. The
    // server and curl inherit the setting.
    std::signal(SIGPIPE, SIG_IGN);
#ifdef QZ_HAVE_LIBCURL
    curl_global_init(CURL_GLOBAL_DEFAULT);
#endif
    CorvaneTest::TestPki pki;
    pki.TrustInThisProcess();
    setup.pki = &pki;
    setup.folder = fs::temp_directory_path() / fs::unique_path("cs-httpsbench-%%%%%%%%");
    fs::create_directories(setup.folder);
    {
        std::ofstream out((setup.folder / "up.bin").string(), std::ios::binary);
        std::string const piece = CorvaneTest::Pattern(0, 1 << 20);
        // With a piece of 1 MiB, 256 rounds give exactly kUpload bytes, the number the upload is
        // checked against.
        for (std::uint64_t done = 0; done < kUpload; done += piece.size()) {
            out << piece;
        }
    }
    int portPipe[2], controlPipe[2], answerPipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(controlPipe) != 0 || ::pipe(answerPipe) != 0) {
        return 1;
    }
    // The fork comes before the benchmarks start any threads, since a child receives only the
    // thread that called fork.
    setup.server = ::fork();
    if (setup.server == 0) {
        ::close(controlPipe[1]);
        // The child has just closed its own copy of the control pipe's write end. If it kept that,
        // its read would never end and the parent's waitpid would hang. serve does not return, so
        // the child never runs the benchmarks.
        serve(portPipe[1], controlPipe[0], answerPipe[1]);
    }
    ::close(controlPipe[0]);
    setup.control = controlPipe[1];
    setup.answers = answerPipe[0];
    // Blocks until the server has its port, so no benchmark starts too early.
    if (::read(portPipe[0], &setup.port, sizeof setup.port) != sizeof setup.port) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::close(setup.control);
    ::waitpid(setup.server, nullptr, 0);
    fs::remove_all(setup.folder);
#ifdef QZ_HAVE_LIBCURL
    curl_global_cleanup();
#endif
    return 0;
}
