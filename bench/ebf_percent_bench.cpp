// Percent-encoding and decoding of one URL component of 1 MB of mixed text (letters, digits,
// blanks, reserved characters and UTF-8), ours beside Boost.URL's encode and decode_view.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "ExtraBoostFilesystem/URIs.h"

namespace {

const std::string& MixedText() {
    static std::string const text = [] {
        const std::string pieces[] = {"Projects",
                                      " ",
                                      "2024",
                                      "/",
                                      "Caf\xC3\xA9",
                                      "-",
                                      "r\xC3\xA9sum\xC3\xA9",
                                      "_v2",
                                      "&",
                                      "\xE6\x97\xA5\xE6\x9C\xAC",
                                      "~",
                                      "a+b=c",
                                      "."};
        std::string result;
        for (std::size_t i = 0; result.size() < (1u << 20); ++i) {
            // 7 and the 13 pieces share no factor, so the index visits each piece once before
            // repeating: 0, 7, 1, 8, 2, 9 and so on.
            result += pieces[(i * 7) % (sizeof pieces / sizeof pieces[0])];
        }
        // The loop overshoots and this cuts back to exactly 1048576 bytes. One round of pieces is
        // 45 bytes, so the text is 23301 rounds plus 31 bytes and ends after the "a" of "a+b=c",
        // not inside a UTF-8 character.
        result.resize(1u << 20);
        return result;
    }();
    return text;
}

// Our encoder makes the input for both decoders, so they work on identical bytes.
const std::string& EncodedText() {
    static std::string const encoded =
        ExtraBoostFilesystem::ComponentToPercentEncoding(MixedText());
    return encoded;
}

void Ours_Encode(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ExtraBoostFilesystem::ComponentToPercentEncoding(MixedText()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(MixedText().size()));
}

void Peer_Encode(benchmark::State& state) {
    for (auto _ : state) {
        // Everything outside letters, digits and "-._~" is escaped, so "/" becomes %2F and the two
        // bytes of "é" become %C3%A9.
        benchmark::DoNotOptimize(boost::urls::encode(MixedText(), boost::urls::unreserved_chars));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(MixedText().size()));
}

void Ours_Decode(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ExtraBoostFilesystem::StringFromPercentEncoding(EncodedText()));
    }
    // The rate is per encoded byte read, not per decoded byte produced.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(EncodedText().size()));
}

void Peer_Decode(benchmark::State& state) {
    for (auto _ : state) {
        // Constructing the pct_string_view checks the escapes and throws on a malformed one; the
        // decode_view itself decodes only while it is iterated.
        boost::urls::decode_view const view{boost::urls::pct_string_view(EncodedText())};
        std::string decoded;
        // The view's size is the decoded length, so the append needs no further allocation.
        decoded.reserve(view.size());
        decoded.append(view.begin(), view.end());
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(EncodedText().size()));
}

BENCHMARK(Ours_Encode);
BENCHMARK(Peer_Encode);
BENCHMARK(Ours_Decode);
BENCHMARK(Peer_Decode);

}  // namespace

BENCHMARK_MAIN();
