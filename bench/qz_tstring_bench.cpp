// QZ_TString against the usual alternatives:
//  - UTF-8 in, UTF-8 out: building a string from UTF-8 and reading c_str back, at 16 B, 256 B
//    and 64 KB of ASCII and of mixed text (two-, three- and four-byte sequences), beside ICU's
//    u_strFromUTF8 / u_strToUTF8 and utfcpp's utf8to16 / utf16to8 doing the same round trip
//    into owned buffers;
//  - Find of a file-name suffix beside std::u16string::find, and wildcard Matches beside the C
//    library's fnmatch, over a list of file-name-like texts;
//  - QZ_TTextStream::ReadLine beside std::getline on a std::istream over the same lines in place,
//    both as a fresh string per line and into one string reused as getline reuses its own.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <utf8cpp/utf8.h>

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#ifdef QZ_HAVE_ICU
#include <unicode/ustring.h>
#endif

#include "qz_eexception.h"
#include "qz_exceptions.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qz_ttextstream.h"

namespace {

// ---- UTF-8 round trip ---------------------------------------------------------------------------

// Exactly `size` bytes (cut back to a whole sequence) of ASCII or of mixed text.
std::string Sample(std::size_t size, bool mixed) {
    static char const* const kAscii = "The quick brown fox jumps over the lazy dog, 0123456789. ";
    static char const* const kMixed =
        "Gr\xC3\xBC\xC3\x9F"
        "e "                                                                 // German
        "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 "  // Greek
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "                  // Russian
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "                              // Japanese
        "\xE2\x82\xAC 12 \xF0\x9F\x98\x80 ";                                 // euro sign, emoji
    std::string text;
    char const* piece = mixed ? kMixed : kAscii;
    while (text.size() < size) {
        text += piece;
    }
    std::size_t cut = size;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    text.resize(cut);
    return text;
}

void SetBytes(benchmark::State& state, std::string const& text) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void BM_QZTString(benchmark::State& state) {
    std::string const text = Sample(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        QZ_TString const s(text.c_str());
        benchmark::DoNotOptimize(s.c_str());
    }
    SetBytes(state, text);
}

#ifdef QZ_HAVE_ICU
void BM_ICU(benchmark::State& state) {
    std::string const text = Sample(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    auto const n = static_cast<std::int32_t>(text.size());
    for (auto _ : state) {
        // Owned buffers of the worst-case size, as a string class would hold them.
        std::vector<UChar> units(text.size() + 1);
        UErrorCode error = U_ZERO_ERROR;
        std::int32_t length = 0;
        u_strFromUTF8(units.data(), static_cast<std::int32_t>(units.size()), &length, text.data(),
                      n, &error);
        std::vector<char> back(static_cast<std::size_t>(length) * 3 + 1);
        std::int32_t written = 0;
        u_strToUTF8(back.data(), static_cast<std::int32_t>(back.size()), &written, units.data(),
                    length, &error);
        benchmark::DoNotOptimize(back.data());
        if (U_FAILURE(error)) {
            state.SkipWithError("ICU conversion failed");
        }
    }
    SetBytes(state, text);
}
#endif

void BM_Utfcpp(benchmark::State& state) {
    std::string const text = Sample(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        std::u16string const units = utf8::utf8to16(text);
        std::string const back = utf8::utf16to8(units);
        benchmark::DoNotOptimize(back.data());
    }
    SetBytes(state, text);
}

void RoundTripArguments(benchmark::internal::Benchmark* b) {
    for (int mixed : {0, 1}) {
        for (int size : {16, 256, 65536}) {
            b->Args({size, mixed});
        }
    }
    b->ArgNames({"bytes", "mixed"});
}

BENCHMARK(BM_QZTString)->Apply(RoundTripArguments);
#ifdef QZ_HAVE_ICU
BENCHMARK(BM_ICU)->Apply(RoundTripArguments);
#endif
BENCHMARK(BM_Utfcpp)->Apply(RoundTripArguments);

// ---- Find and Matches on file names -------------------------------------------------------------

std::vector<std::string> const& FileNames() {
    static std::vector<std::string> const names = [] {
        char const* const stems[] = {
            "report",      "IMG_2041", "notes.final", "build-output", "Gr\xC3\xBC\xC3\x9F\x65",
            "archive.tar", "a",        "README"};
        char const* const extensions[] = {".txt", ".jpeg", ".gz", ".md", ".log", "", ".TXT"};
        std::vector<std::string> all;
        for (char const* dir : {"", "src/", "home/user/documents/2026/"}) {
            for (char const* stem : stems) {
                for (char const* extension : extensions) {
                    all.push_back(std::string(dir) + stem + extension);
                }
            }
        }
        return all;
    }();
    return names;
}

void BM_FindQZ(benchmark::State& state) {
    std::vector<QZ_TString> names;
    for (std::string const& n : FileNames()) {
        names.emplace_back(n.c_str());
    }
    QZ_TString const what(".txt");
    for (auto _ : state) {
        int found = 0;
        for (QZ_TString const& n : names) {
            found += n.Find(what) >= 0;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}

void BM_FindU16(benchmark::State& state) {
    std::vector<std::u16string> names;
    for (std::string const& n : FileNames()) {
        names.push_back(utf8::utf8to16(n));
    }
    std::u16string const what(u".txt");
    for (auto _ : state) {
        int found = 0;
        for (std::u16string const& n : names) {
            found += n.find(what) != std::u16string::npos;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}

char const* const kPatterns[] = {"*.txt", "IMG_*.jp*g", "*/[Rr]eport.*", "*o*o*.?z"};

void BM_MatchesQZ(benchmark::State& state) {
    std::vector<QZ_TString> names;
    for (std::string const& n : FileNames()) {
        names.emplace_back(n.c_str());
    }
    QZ_TString const pattern(kPatterns[state.range(0)]);
    for (auto _ : state) {
        int matched = 0;
        for (QZ_TString const& n : names) {
            matched += n.Matches(pattern);
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
    state.SetLabel(kPatterns[state.range(0)]);
}

void BM_MatchesFnmatch(benchmark::State& state) {
    std::vector<std::string> const& names = FileNames();
    char const* const pattern = kPatterns[state.range(0)];
    for (auto _ : state) {
        int matched = 0;
        for (std::string const& n : names) {
            matched += fnmatch(pattern, n.c_str(), 0) == 0;
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
    state.SetLabel(pattern);
}

BENCHMARK(BM_FindQZ);
BENCHMARK(BM_FindU16);
BENCHMARK(BM_MatchesQZ)->DenseRange(0, 3);
BENCHMARK(BM_MatchesFnmatch)->DenseRange(0, 3);

// ---- ReadLine -----------------------------------------------------------------------------------

std::string const& Lines() {
    static std::string const text = [] {
        std::string all;
        for (int i = 0; i < 4000; ++i) {
            all += "2026-12-21 12:00:" + std::to_string(i % 60) + " sync agent: file " +
                   std::to_string(i) + " copied to /home/user/\xC3\xA9t\xC3\xA9/\n";
        }
        return all;
    }();
    return text;
}

void BM_ReadLineQZ(benchmark::State& state) {
    std::string text = Lines();
    for (auto _ : state) {
        QZ_TMemoryStream memory(text.data(), static_cast<std::uint32_t>(text.size()),
                                static_cast<std::uint32_t>(text.size()));
        QZ_TTextStream stream(memory);
        std::size_t units = 0;
        try {
            for (;;) {
                units += stream.ReadLine().Length();
            }
        } catch (QZ_EStreamEndReached const&) {
        }
        benchmark::DoNotOptimize(units);
    }
    SetBytes(state, text);
}

// The line reused from one call to the next, as std::getline reuses its string.
void BM_ReadLineQZReused(benchmark::State& state) {
    std::string text = Lines();
    for (auto _ : state) {
        QZ_TMemoryStream memory(text.data(), static_cast<std::uint32_t>(text.size()),
                                static_cast<std::uint32_t>(text.size()));
        QZ_TTextStream stream(memory);
        QZ_TString line;
        std::size_t units = 0;
        try {
            for (;;) {
                units += stream.ReadLine(line).Length();
            }
        } catch (QZ_EStreamEndReached const&) {
        }
        benchmark::DoNotOptimize(units);
    }
    SetBytes(state, text);
}

// The text read where it lies, as the memory stream above reads it: an istringstream would
// copy all of it first on every round, work the rows above do not do.
class TextInPlace : public std::streambuf {
  public:
    explicit TextInPlace(std::string const& text) {
        char* const begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

void BM_ReadLineGetline(benchmark::State& state) {
    std::string const& text = Lines();
    for (auto _ : state) {
        TextInPlace source(text);
        std::istream in(&source);
        std::string line;
        std::size_t bytes = 0;
        while (std::getline(in, line)) {
            bytes += line.size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    SetBytes(state, text);
}

BENCHMARK(BM_ReadLineQZ);
BENCHMARK(BM_ReadLineQZReused);
BENCHMARK(BM_ReadLineGetline);

}  // namespace

BENCHMARK_MAIN();
