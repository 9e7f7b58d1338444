// Packing and unpacking a typical remote-call request (a dictionary of about twenty text keys
// with mixed scalar and text values) in the binary packing format, side by side with
// MessagePack (msgpack-cxx) encoding and decoding the same data into an equivalent map; and an
// array of a million 100-byte strings, packed, and packed and read back with the peak of heap
// bytes in use, beside a vector of std::string through MessagePack. The heap is counted by the
// same replaced allocator functions for both ("allocs" per iteration, "peak_x_raw" the peak
// over the 100 MB of raw text). "allocs" counts blocks from the C heap: the peer's objects come
// from its own zone, ours partly from the library's per-thread store of small blocks.
#define MSGPACK_NO_BOOST
#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qz_alloc_count_bench_support.h"
#include "qz_tany.h"
#include "qz_tarray.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"

namespace {

using Value = std::variant<std::int64_t, double, bool, std::string>;

struct Entry {
    char const* key;
    Value value;
};

std::vector<Entry> const& Request() {
    static std::vector<Entry> const entries = {
        {"method", std::string("Sync.ListResources")},
        {"session", std::string("3f2a9c1e-5b7d-4e21-9a0c-6d8e4f1b2a37")},
        {"sequence", std::int64_t{4711}},
        {"path", std::string("/projects/alpha/drawings/site-plan")},
        {"recursive", true},
        {"depth", std::int64_t{3}},
        {"since", std::int64_t{1766318400}},
        {"limit", std::int64_t{500}},
        {"offset", std::int64_t{0}},
        {"includeHidden", false},
        {"sortKey", std::string("modified")},
        {"ascending", true},
        {"client", std::string("CorvaneSyncer/2.4.1")},
        {"platform", std::string("linux-x86_64")},
        {"locale", std::string("de_CH.UTF-8")},
        {"timeout", 30.5},
        {"priority", std::int64_t{2}},
        {"checksum", std::string("sha256:8c1f0a7e")},
        {"compress", true},
        {"quota", 0.875},
    };
    return entries;
}

QZ_TAny ToAny(Value const& v) {
    switch (v.index()) {
        case 0:
            return QZ_TAny(static_cast<long long>(std::get<0>(v)));
        case 1:
            return QZ_TAny(std::get<1>(v));
        case 2:
            return QZ_TAny(std::get<2>(v));
        default:
            return QZ_TAny(std::get<3>(v).c_str());
    }
}

void InitializeClasses() {
    static bool const done = [] {
        QZ_TAny::QZ_ClassObject()->Initialize();
        QZ_TString::QZ_ClassObject()->Initialize();
        QZ_TDict::QZ_ClassObject()->Initialize();
        return true;
    }();
    (void)done;
}

// Heap blocks per iteration since `before`, when the counting allocator is in place.
void CountBlocks(benchmark::State& state, std::uint64_t before) {
    if (qzbench::Available() && state.iterations() > 0) {
        state.counters["allocs"] = static_cast<double>(qzbench::BlocksAllocated() - before) /
                                   static_cast<double>(state.iterations());
    }
}

// The request as a dictionary and a data stream over an empty memory stream.
struct Packing {
    QZ_TDict request;
    QZ_TMemoryStream memory;
    QZ_TDataStream data{memory};

    Packing() {
        InitializeClasses();
        for (Entry const& e : Request()) {
            request.Add(e.key, ToAny(e.value));
        }
    }
};

void BM_QZ_PackUnpack(benchmark::State& state) {
    Packing p;
    std::uint64_t const blocks = qzbench::BlocksAllocated();
    while (state.KeepRunning()) {
        p.memory.SetSize(0);
        p.data << static_cast<QZ_IPackable const&>(p.request);
        p.memory.Seek(0);
        QZ_IPackable* back = p.data.Extract(true);
        // Through the read-only form: the read-write one is miscompiled under the sanitizers.
        benchmark::DoNotOptimize(static_cast<QZ_IPackable const*>(back));
        delete back;
    }
    state.counters["bytes"] = p.memory.Size();
    CountBlocks(state, blocks);
}
BENCHMARK(BM_QZ_PackUnpack);

// The two halves on their own, to see where the time goes.
void BM_QZ_Pack(benchmark::State& state) {
    Packing p;
    while (state.KeepRunning()) {
        p.memory.SetSize(0);
        p.data << static_cast<QZ_IPackable const&>(p.request);
    }
}
BENCHMARK(BM_QZ_Pack);

void BM_QZ_Unpack(benchmark::State& state) {
    Packing p;
    p.data << static_cast<QZ_IPackable const&>(p.request);
    std::uint64_t const blocks = qzbench::BlocksAllocated();
    while (state.KeepRunning()) {
        p.memory.Seek(0);
        QZ_IPackable* back = p.data.Extract(true);
        benchmark::DoNotOptimize(static_cast<QZ_IPackable const*>(back));
        delete back;
    }
    CountBlocks(state, blocks);
}
BENCHMARK(BM_QZ_Unpack);

void BM_MsgPack_PackUnpack(benchmark::State& state) {
    msgpack::sbuffer buffer;
    std::size_t size = 0;
    std::uint64_t const blocks = qzbench::BlocksAllocated();
    while (state.KeepRunning()) {
        buffer.clear();
        msgpack::packer<msgpack::sbuffer> packer(buffer);
        auto const& entries = Request();
        packer.pack_map(static_cast<std::uint32_t>(entries.size()));
        for (Entry const& e : entries) {
            packer.pack(e.key);
            std::visit([&](auto const& v) { packer.pack(v); }, e.value);
        }
        msgpack::object_handle handle = msgpack::unpack(buffer.data(), buffer.size());
        msgpack::object const& root = handle.get();
        std::map<std::string, Value> back;
        for (std::uint32_t i = 0; i < root.via.map.size; ++i) {
            msgpack::object_kv const& kv = root.via.map.ptr[i];
            Value v;
            switch (kv.val.type) {
                case msgpack::type::POSITIVE_INTEGER:
                case msgpack::type::NEGATIVE_INTEGER:
                    v = kv.val.as<std::int64_t>();
                    break;
                case msgpack::type::FLOAT64:
                case msgpack::type::FLOAT32:
                    v = kv.val.as<double>();
                    break;
                case msgpack::type::BOOLEAN:
                    v = kv.val.as<bool>();
                    break;
                default:
                    v = kv.val.as<std::string>();
                    break;
            }
            back.emplace(kv.key.as<std::string>(), std::move(v));
        }
        benchmark::DoNotOptimize(std::as_const(back));
        size = buffer.size();
    }
    state.counters["bytes"] = static_cast<double>(size);
    CountBlocks(state, blocks);
}
BENCHMARK(BM_MsgPack_PackUnpack);

// --- a million strings of 100 bytes ----------------------------------------------------------

constexpr std::uint32_t kStrings = 1000000;
constexpr std::uint32_t kStringBytes = 100;
constexpr double kRawBytes = double{kStrings} * kStringBytes;

// The i-th text: printable ASCII that differs from string to string.
std::string Text(std::uint32_t i) {
    std::string text(kStringBytes, 'a');
    for (std::uint32_t k = 0; k < kStringBytes; ++k) {
        text[k] = static_cast<char>('!' + (i * 7 + k * 13) % 94);
    }
    return text;
}

QZ_TArray StringArray() {
    QZ_TArray array;
    array.SetSize(kStrings);
    for (std::uint32_t i = 0; i < kStrings; ++i) {
        array[static_cast<int>(i)] = Text(i).c_str();
    }
    return array;
}

std::vector<std::string> StringVector() {
    std::vector<std::string> strings;
    strings.reserve(kStrings);
    for (std::uint32_t i = 0; i < kStrings; ++i) {
        strings.push_back(Text(i));
    }
    return strings;
}

void BM_QZ_PackStrings(benchmark::State& state) {
    InitializeClasses();
    QZ_TArray::QZ_ClassObject()->Initialize();
    QZ_TArray const array = StringArray();
    QZ_TMemoryStream memory;
    QZ_TDataStream data{memory};
    for (auto _ : state) {
        memory.Clear();
        data << static_cast<QZ_IPackable const&>(array);
    }
    state.counters["bytes"] = memory.Size();
}
BENCHMARK(BM_QZ_PackStrings)->Unit(benchmark::kMillisecond);

void BM_MsgPack_PackStrings(benchmark::State& state) {
    std::vector<std::string> const strings = StringVector();
    std::size_t size = 0;
    for (auto _ : state) {
        msgpack::sbuffer buffer;
        msgpack::pack(buffer, strings);
        size = buffer.size();
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_MsgPack_PackStrings)->Unit(benchmark::kMillisecond);

// The whole life of the data: the array is built, packed into a fresh stream and read back into
// a new array while both are still held. The peak is over the raw text.
void BM_QZ_StringsRoundTripPeak(benchmark::State& state) {
    InitializeClasses();
    QZ_TArray::QZ_ClassObject()->Initialize();
    double peak = 0;
    for (auto _ : state) {
        qzbench::PeakProbe probe;
        {
            QZ_TArray const array = StringArray();
            QZ_TMemoryStream memory;
            QZ_TDataStream data{memory};
            data << static_cast<QZ_IPackable const&>(array);
            memory.Seek(0);
            QZ_TArray back;
            data >> static_cast<QZ_IPackable&>(back);
            benchmark::DoNotOptimize(back.Size());
        }
        peak = static_cast<double>(probe.Peak());
    }
    state.counters["peak_x_raw"] = peak / kRawBytes;
}
BENCHMARK(BM_QZ_StringsRoundTripPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MsgPack_StringsRoundTripPeak(benchmark::State& state) {
    double peak = 0;
    for (auto _ : state) {
        qzbench::PeakProbe probe;
        {
            std::vector<std::string> const strings = StringVector();
            msgpack::sbuffer buffer;
            msgpack::pack(buffer, strings);
            msgpack::object_handle handle = msgpack::unpack(buffer.data(), buffer.size());
            std::vector<std::string> back;
            handle.get().convert(back);
            benchmark::DoNotOptimize(back.size());
        }
        peak = static_cast<double>(probe.Peak());
    }
    state.counters["peak_x_raw"] = peak / kRawBytes;
}
BENCHMARK(BM_MsgPack_StringsRoundTripPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
