// QZ_TURL's parser and printer beside Boost.URL on a list of typical server file URLs:
//  - ours: the string constructor (grammar, percent decoding of the parts, path
//    simplification) and ToString(true) (percent encoding back into one text);
//  - Boost.URL: parse_uri and buffer(), the comparison the URL work is measured against, and
//    for context parse_uri with the decoded parts copied out (scheme, user, password, host,
//    path) and the text copied, which is nearer to what our side does.
#include <benchmark/benchmark.h>

#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>
#include <boost/url/url_view.hpp>

#include <string>
#include <vector>

#include "Private/Source/qz_init.h"
#include "qz_tstring.h"
#include "qz_turl.h"

namespace {

std::vector<std::string> const& Texts() {
    static std::vector<std::string> const texts = {
        "https://files.example.com/containers/Projects@srv/reports/2024/q3/summary.pdf",
        "file://srv/Projects/Design%20Docs/logo%20final.png",
        "file:///home/ann/Documents/letter.txt",
        "tcp://agent:s3cret@sync.example.com:8088/cv/rpc/QZMD",
        "https://files.example.com/cv/resources/icons/folder.svg?size=32&theme=dark",
        "file://nas/Team%20Files/archive/photos/2019/IMG_0042.JPG",
        "cvresource://server/templates/invoice/default.xml",
        "https://sync.example.com:443/containers/Users@/ann/Desktop/notes.md?rev=17",
    };
    return texts;
}

void BM_QZ_ParseAndToString(benchmark::State& state) {
    __QZ_INITIALIZATION_FUNCTION_qztypes__();
    std::vector<QZ_TString> texts;
    for (std::string const& t : Texts()) {
        texts.emplace_back(t.c_str());
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (QZ_TString const& text : texts) {
            QZ_TURL const url(text);
            QZ_TString const printed = url.ToString(true);
            bytes += printed.Length();
            benchmark::DoNotOptimize(printed);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_QZ_ParseAndToString);

void BM_Boost_ParseUriAndBuffer(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (std::string const& text : Texts()) {
            auto const r = boost::urls::parse_uri(text);
            bytes += r->buffer().size();
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Texts().size()));
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Boost_ParseUriAndBuffer);

void BM_Boost_ParseUriDecodedPartsAndCopy(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (std::string const& text : Texts()) {
            auto const r = boost::urls::parse_uri(text);
            std::string const scheme(r->scheme());
            std::string const user = r->user();
            std::string const password = r->password();
            std::string const host = r->host();
            std::string const path = r->path();
            std::string const printed(r->buffer());
            bytes += scheme.size() + user.size() + password.size() + host.size() + path.size() +
                     printed.size();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * Texts().size()));
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Boost_ParseUriDecodedPartsAndCopy);

}  // namespace

BENCHMARK_MAIN();
