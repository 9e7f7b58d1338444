// The launcher's HTTP client beside libcurl with one reused easy handle: 1000 small requests of
// the local interface's form ("/syncer/exists" with the session header) on one kept-alive
// connection each, both against the same scripted stand-in of the agent's local interface on
// 127.0.0.1. One iteration is the thousand requests.

#include "CVSyncLib/HttpClient.h"

#include "../CVSyncLib/tests/csl_scripted_peer.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

namespace http = boost::beast::http;

namespace {

constexpr int kRequests = 1000;
constexpr char const* kTarget = "/syncer/exists?cvUrl=file://fs01/jobs/a.pdf&publicCVHost=cvserver";

// Every answer of the script's default: 200 with an empty body, connection kept.
csl_test::ScriptedPeer& Peer() {
    // Built on the first call, so whichever benchmark runs first starts the peer and both then
    // talk to the same port.
    static csl_test::ScriptedPeer peer;
    return peer;
}

void BM_HttpClient_1000SmallSends(benchmark::State& state) {
    CVSyncLib::HttpClient::Request request(http::verb::get, kTarget, 11);
    request.set(http::field::host, "localhost");
    request.set(http::field::user_agent, "QuarnelAppLauncher 26.0 Build 145");
    request.set("Corvane-Session", "sess-1");
    for (auto _ : state) {
        // A new client for each iteration puts its setup and teardown inside the measured time, as
        // the libcurl side does with its easy handle.
        CVSyncLib::HttpClient client("127.0.0.1", Peer().Port());
        for (int i = 0; i < kRequests; ++i) {
            if (client.send(request, 120000).result_int() != 200) {
                // After SkipWithError the loop may be left early, and the item count below is then
                // not set.
                state.SkipWithError("unexpected status");
                return;
            }
        }
    }
    // Counts requests rather than iterations: 5 iterations report 5000 items.
    state.SetItemsProcessed(state.iterations() * kRequests);
}

// The write callback must return the full byte count, since libcurl takes a smaller number as a
// failed write and aborts the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

void BM_Libcurl_1000SmallSends(benchmark::State& state) {
    std::string const url = "http://127.0.0.1:" + std::to_string(Peer().Port()) + kTarget;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        curl_slist_free_all);
    // "Accept:" with nothing after the colon removes the header libcurl would add by itself, which
    // keeps the request close to the one built above.
    for (char const* line : {"Host: localhost", "User-Agent: QuarnelAppLauncher 26.0 Build 145",
                             "Corvane-Session: sess-1", "Accept:"}) {
        // The append returns the head of the list, so ownership is released for the call and taken
        // back from its result; the first round passes null, which starts a new list.
        headers.reset(curl_slist_append(headers.release(), line));
    }
    std::string body;
    for (auto _ : state) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 curl_easy_cleanup);
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        // libcurl keeps only the pointer, so the list has to outlive the handle; it is declared
        // outside the loop for that.
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 120000L);
        for (int i = 0; i < kRequests; ++i) {
            body.clear();
            long status = 0;
            // An HTTP error status still yields CURLE_OK here, so the status is checked
            // separately.
            if (curl_easy_perform(curl.get()) != CURLE_OK ||
                curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
                status != 200) {
                state.SkipWithError("libcurl failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}

}  // namespace

BENCHMARK(BM_HttpClient_1000SmallSends)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libcurl_1000SmallSends)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    // Runs before any easy handle exists and before the peer is first asked for.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
