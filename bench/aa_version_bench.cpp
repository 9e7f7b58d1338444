// The one-shot HTTPS call of the account proxy (the server's version over a fresh TLS connection,
// its JSON read into a dictionary) beside a libcurl easy handle doing the same GET on a fresh
// connection each time, with the same trust file and no TLS session reuse (read for every
// connection, as ours does, and with libcurl's default cache of the parsed trust store). Both talk
// to the account routes of the server test double on port 443 of a private network namespace.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "aa_authenticationutils.h"
#include "aa_init.h"
#include "account_services.h"
#include "cvt_httpsserver.h"
#include "cvt_testpki.h"
#include "peer_support.h"
#include "qzm_tclient.h"

namespace {

struct Peer {
    std::unique_ptr<CorvaneTest::TestPki> pki;
    std::unique_ptr<CorvaneTest::HttpsServer> server;
    std::unique_ptr<corvane::testdouble::AccountServices> services;
};
Peer peer;

QZ_TString const kHost("127.0.0.1");

void Ours(benchmark::State& state) {
    for (auto _ : state) {
        QZ_TDict const version = GetServerVersionInfoTunnel(10000, kHost);
        benchmark::DoNotOptimize(version.Entries());
    }
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// caCache false: the trust file is read for every connection, as our call does; true: libcurl's
// default, which keeps the parsed trust store for a day.
void Curl(benchmark::State& state, bool caCache) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> const curl(curl_easy_init(),
                                                                   &curl_easy_cleanup);
    std::string body;
    std::string const ca = peer.pki->CaFile().string();
    curl_easy_setopt(curl.get(), CURLOPT_URL, "https://127.0.0.1/cv/auth/version.idp");
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (!caCache) {
        curl_easy_setopt(curl.get(), CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "bench");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    for (auto _ : state) {
        body.clear();
        if (curl_easy_perform(curl.get()) != CURLE_OK) {
            state.SkipWithError("curl failed");
            break;
        }
        auto const version = nlohmann::json::parse(body);
        benchmark::DoNotOptimize(version.size());
    }
}

}  // namespace

BENCHMARK(Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Curl, CaCache, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Curl, TrustFileEachTime, false)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
    if (!corvane::testdouble::EnterPrivateNetwork()) {
        return 2;
    }
    if (!__QZ_INITIALIZATION_FUNCTION_aaserver_c__() ||
        curl_global_init(CURL_GLOBAL_DEFAULT) != 0) {
        return 2;
    }
    peer.pki = std::make_unique<CorvaneTest::TestPki>();
    peer.pki->TrustInThisProcess();
    peer.server = std::make_unique<CorvaneTest::HttpsServer>(
        *peer.pki, CorvaneTest::TestPki::Leaf::Good, "127.0.0.1", QZM_TClient::kTunnelPort);
    corvane::testdouble::AccountScript const script;
    peer.services =
        std::make_unique<corvane::testdouble::AccountServices>(*peer.server, script, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    peer.services.reset();
    peer.server.reset();
    curl_global_cleanup();
    return 0;
}
