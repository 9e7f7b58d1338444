// The dictionary against std::unordered_map<std::u16string, QZ_TAny> on the same string keys:
// inserting N keys into a new container, and looking all N up in a filled one. The dictionary
// stops growing at 8192 buckets, so from there on its chains lengthen: the sizes between 1k
// and 100k show that curve. The fresh-key pair is the honest whole: a new container, N keys
// inserted and each looked up by a key built anew (no hash kept from before), destruction
// included.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_tstring.h"

namespace {

std::string KeyText(int i) {
    return "request.argument." + std::to_string(i * 7919);
}

struct Keys {
    std::vector<QZ_TString> strings;
    std::vector<std::u16string> u16;
    std::vector<std::string> utf8;
};

Keys const& KeysOf(int n) {
    static std::unordered_map<int, Keys> cache;
    auto found = cache.find(n);
    if (found != cache.end()) {
        return found->second;
    }
    Keys& keys = cache[n];
    for (int i = 0; i < n; ++i) {
        std::string const text = KeyText(i);
        keys.utf8.push_back(text);
        keys.strings.emplace_back(text.c_str());
        keys.u16.emplace_back(text.begin(), text.end());
    }
    return keys;
}

using Map = std::unordered_map<std::u16string, QZ_TAny>;

// Key i maps to i: what the insert benchmarks time and the lookups start from.
void Fill(QZ_TDict& d, Keys const& keys) {
    int i = 0;
    for (QZ_TString const& key : keys.strings) {
        d[key] = i++;
    }
}

void Fill(Map& m, Keys const& keys) {
    int i = 0;
    for (std::u16string const& key : keys.u16) {
        m[key] = i++;
    }
}

void DictInsert(benchmark::State& state) {
    Keys const& keys = KeysOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QZ_TDict d;
        Fill(d, keys);
        benchmark::DoNotOptimize(d.Entries());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void MapInsert(benchmark::State& state) {
    Keys const& keys = KeysOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Map m;
        Fill(m, keys);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void DictLookup(benchmark::State& state) {
    Keys const& keys = KeysOf(static_cast<int>(state.range(0)));
    QZ_TDict d;
    Fill(d, keys);
    QZ_TDict const& lookup = d;
    for (auto _ : state) {
        for (QZ_TString const& key : keys.strings) {
            benchmark::DoNotOptimize(&lookup[key]);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["buckets"] = d.Buckets();
}

// Lookups by UTF-8 text, the form most callers use: one temporary string per lookup.
void DictLookupText(benchmark::State& state) {
    Keys const& keys = KeysOf(static_cast<int>(state.range(0)));
    QZ_TDict d;
    Fill(d, keys);
    QZ_TDict const& lookup = d;
    for (auto _ : state) {
        for (std::string const& key : keys.utf8) {
            benchmark::DoNotOptimize(&lookup[key.c_str()]);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void MapLookup(benchmark::State& state) {
    Keys const& keys = KeysOf(static_cast<int>(state.range(0)));
    Map m;
    Fill(m, keys);
    for (auto _ : state) {
        for (std::u16string const& key : keys.u16) {
            benchmark::DoNotOptimize(&m.find(key)->second);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void DictInsertLookupFresh(benchmark::State& state) {
    Keys const& keys = KeysOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QZ_TDict d;
        int i = 0;
        for (std::string const& key : keys.utf8) {
            d[QZ_TString(key.c_str())] = i++;
        }
        QZ_TDict const& lookup = d;
        for (std::string const& key : keys.utf8) {
            benchmark::DoNotOptimize(&lookup[QZ_TString(key.c_str())]);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void MapInsertLookupFresh(benchmark::State& state) {
    Keys const& keys = KeysOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Map m;
        int i = 0;
        for (std::string const& key : keys.utf8) {
            m[std::u16string(key.begin(), key.end())] = i++;
        }
        for (std::string const& key : keys.utf8) {
            benchmark::DoNotOptimize(&m.find(std::u16string(key.begin(), key.end()))->second);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int n : {10, 1000, 8192, 10000, 16384, 32768, 100000}) {
        b->Arg(n);
    }
}

BENCHMARK(DictInsert)->Apply(Sizes);
BENCHMARK(MapInsert)->Apply(Sizes);
BENCHMARK(DictLookup)->Apply(Sizes);
BENCHMARK(DictLookupText)->Apply(Sizes);
BENCHMARK(MapLookup)->Apply(Sizes);
BENCHMARK(DictInsertLookupFresh)->Arg(10000);
BENCHMARK(MapInsertLookupFresh)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
