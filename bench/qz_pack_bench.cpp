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

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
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

// Whether a strings row starts every iteration with a fresh output buffer (argument 0) or
// keeps the one of the iteration before (1, as a caller that reuses its buffer does).
bool KeptBuffer(benchmark::State const& state) {
    return state.range(0) != 0;
}

// A fresh buffer of 100-200 MB costs its page faults, unless the heap still holds that much
// free memory already touched: then the C heap hands that out instead. What the row before
// left freed would so decide the peer's time (msgpack's buffer comes from the heap, ours is
// mapped anew). Before every fresh-buffer iteration the heap gives its free pages back, so
// each row pays for its own buffer whatever ran before it.
void FreshHeap(benchmark::State& state) {
    if (!KeptBuffer(state)) {
        state.PauseTiming();
        malloc_trim(0);
        state.ResumeTiming();
    }
}

void BM_QZ_PackStrings(benchmark::State& state) {
    InitializeClasses();
    QZ_TArray::QZ_ClassObject()->Initialize();
    QZ_TArray const array = StringArray();
    QZ_TMemoryStream memory;
    QZ_TDataStream data{memory};
    for (auto _ : state) {
        FreshHeap(state);
        if (KeptBuffer(state)) {
            memory.SetSize(0);
        } else {
            memory.Clear();
        }
        data << static_cast<QZ_IPackable const&>(array);
    }
    state.counters["bytes"] = memory.Size();
}
BENCHMARK(BM_QZ_PackStrings)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MsgPack_PackStrings(benchmark::State& state) {
    std::vector<std::string> const strings = StringVector();
    std::size_t size = 0;
    msgpack::sbuffer kept;
    for (auto _ : state) {
        FreshHeap(state);
        msgpack::sbuffer fresh;
        msgpack::sbuffer& buffer = KeptBuffer(state) ? kept : fresh;
        buffer.clear();
        msgpack::pack(buffer, strings);
        size = buffer.size();
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_MsgPack_PackStrings)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor of the format: the same bytes as BM_QZ_PackStrings, written by a plain loop over
// the array's strings (headers and big-endian units) into a buffer grown by realloc. It knows
// every element is a string, so it skips what the packing layer must do per value (class
// codes looked up, variant codes, virtual writes); what is left is the work the wire asks for:
// the 214 bytes per string, twice msgpack's, since units travel as UTF-16.
class FloorWriter {
  public:
    FloorWriter() = default;
    FloorWriter(FloorWriter const&) = delete;
    FloorWriter& operator=(FloorWriter const&) = delete;
    ~FloorWriter() { std::free(mData); }

    void Reset(bool keep) {
        if (!keep) {
            std::free(mData);
            mData = nullptr;
            mCapacity = 0;
        }
        mSize = 0;
    }
    unsigned char* Room(std::size_t count) {
        if (mSize + count > mCapacity) {
            std::size_t const capacity = std::max(2 * (mSize + count), std::size_t{8192});
            auto* grown = static_cast<unsigned char*>(std::realloc(mData, capacity));
            if (grown == nullptr) {
                throw std::bad_alloc();
            }
            mData = grown;
            mCapacity = capacity;
        }
        unsigned char* const at = mData + mSize;
        mSize += count;
        return at;
    }
    unsigned char const* Data() const { return mData; }
    std::size_t Size() const { return mSize; }

  private:
    unsigned char* mData = nullptr;
    std::size_t mSize = 0;
    std::size_t mCapacity = 0;
};

void PutBE32(unsigned char* out, std::uint32_t v) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

void WriteFloor(QZ_TArray const& array, std::vector<QZ_TString const*> const& strings,
                FloorWriter& out) {
    // Array code, lower bound 0, upper end, whether the bounds are fixed.
    unsigned char* const head = out.Room(15);
    head[0] = 0x46;
    head[1] = 0x03;
    PutBE32(head + 2, 0);
    head[6] = 0x03;
    PutBE32(head + 7, static_cast<std::uint32_t>(strings.size()));
    head[11] = 0x09;
    head[12] = array.LowerFixed() ? 1 : 0;
    head[13] = 0x09;
    head[14] = array.UpperFixed() ? 1 : 0;
    for (QZ_TString const* s : strings) {
        std::uint32_t const n = s->Length();
        auto const* units =
            reinterpret_cast<unsigned short const*>(static_cast<QZ_TUniChar const*>(*s));
        // Variant code, its type code 18 as unsigned char, string code, unit count, packet.
        unsigned char* p = out.Room(14 + std::size_t{n} * 2);
        p[0] = 0x40;
        p[1] = 0x05;
        p[2] = 0x12;
        p[3] = 0x41;
        p[4] = 0x07;
        PutBE32(p + 5, n);
        p[9] = 0x0F;
        PutBE32(p + 10, n * 2);
        p += 14;
        // Swapped in registers and stored whole, which the compiler turns into vector shuffles.
        for (std::uint32_t k = 0; k < n; ++k) {
            std::uint16_t const be = __builtin_bswap16(units[k]);
            std::memcpy(p + 2 * std::size_t{k}, &be, 2);
        }
    }
}

void BM_Floor_PackStrings(benchmark::State& state) {
    InitializeClasses();
    QZ_TArray::QZ_ClassObject()->Initialize();
    QZ_TArray const array = StringArray();
    // The string objects are found once, outside the loop: the floor reads each one's length
    // and units but not its slot and variant record.
    std::vector<QZ_TString const*> strings;
    strings.reserve(kStrings);
    for (std::uint32_t i = 0; i < kStrings; ++i) {
        QZ_TAny const& slot = array[static_cast<int>(i)];
        strings.push_back(dynamic_cast<QZ_TString const*>(slot.operator->()));
    }
    FloorWriter out;
    {
        // The floor must write what the packing layer writes, byte for byte.
        QZ_TMemoryStream memory;
        QZ_TDataStream data{memory};
        data << static_cast<QZ_IPackable const&>(array);
        WriteFloor(array, strings, out);
        if (out.Size() != memory.Size() ||
            std::memcmp(out.Data(), memory.Data(), out.Size()) != 0) {
            state.SkipWithError("the floor writes other bytes than the packing layer");
            return;
        }
    }
    for (auto _ : state) {
        FreshHeap(state);
        out.Reset(KeptBuffer(state));
        WriteFloor(array, strings, out);
        benchmark::DoNotOptimize(out.Data());
    }
    state.counters["bytes"] = static_cast<double>(out.Size());
}
BENCHMARK(BM_Floor_PackStrings)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
