// The human-readable text format against nlohmann JSON on the same data: a list of 10000
// records, each a dictionary of an integer, a text, a real and a flag. Writing is measured
// into memory, reading from the text written once beforehand. The number formats differ: the
// text format writes reals in fixed notation with six decimals ("0.250000", rounded there) and
// integers other than int with a type suffix ("42X"), JSON the shortest form that reads back
// exactly ("0.25"), so the texts differ in length and the real conversions are not the same
// work.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdict.h"
#include "qz_thumanreadablestream.h"
#include "qz_tlist.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"

namespace {

constexpr int kEntries = 10000;

void Initialize() {
    static bool const done = [] {
        for (QZ_TClass* cls : {QZ_TAny::QZ_ClassObject(), QZ_TString::QZ_ClassObject(),
                               QZ_TDict::QZ_ClassObject(), QZ_TList::QZ_ClassObject()}) {
            cls->Initialize();
        }
        return true;
    }();
    (void)done;
}

std::string Name(int i) {
    return "entry number " + std::to_string(i) + " \"quoted\"";
}

QZ_TList const& Records() {
    static QZ_TList const records = [] {
        Initialize();
        QZ_TList list;
        for (int i = 0; i < kEntries; ++i) {
            QZ_TDict record;
            record.Add("id", QZ_TAny(i));
            record.Add("name", QZ_TAny(Name(i).c_str()));
            record.Add("score", QZ_TAny(i * 0.25));
            record.Add("ok", QZ_TAny(i % 3 == 0));
            list.Add(QZ_TAny(static_cast<QZ_IPackable&&>(record)));
        }
        return list;
    }();
    return records;
}

nlohmann::json const& JsonRecords() {
    static nlohmann::json const records = [] {
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < kEntries; ++i) {
            list.push_back({{"id", i}, {"name", Name(i)}, {"score", i * 0.25}, {"ok", i % 3 == 0}});
        }
        return list;
    }();
    return records;
}

std::string WriteText(QZ_TList const& list) {
    QZ_TMemoryStream memory;
    QZ_THumanReadableStream stream(memory);
    stream << static_cast<QZ_IHumanReadable const&>(list);
    return std::string(reinterpret_cast<char const*>(memory.Data()), memory.Size());
}

void BM_TextWrite(benchmark::State& state) {
    QZ_TList const& list = Records();
    std::size_t bytes = 0;
    for (auto _ : state) {
        QZ_TMemoryStream memory;
        QZ_THumanReadableStream stream(memory);
        stream << static_cast<QZ_IHumanReadable const&>(list);
        bytes = memory.Size();
        benchmark::DoNotOptimize(memory.Data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TextWrite)->Unit(benchmark::kMillisecond);

void BM_TextRead(benchmark::State& state) {
    std::string const text = WriteText(Records());
    for (auto _ : state) {
        QZ_TMemoryStream memory(const_cast<char*>(text.data()),
                                static_cast<std::uint32_t>(text.size()),
                                static_cast<std::uint32_t>(text.size()));
        QZ_THumanReadableStream stream(memory);
        std::unique_ptr<QZ_IInterface> object(stream.Extract());
        if (QZ_CastTo<QZ_TList>(object.get())->Entries() != kEntries) {
            state.SkipWithError("wrong entry count");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextRead)->Unit(benchmark::kMillisecond);

void BM_JsonDump(benchmark::State& state) {
    nlohmann::json const& records = JsonRecords();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = records.dump(2);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonDump)->Unit(benchmark::kMillisecond);

void BM_JsonParse(benchmark::State& state) {
    std::string const text = JsonRecords().dump(2);
    for (auto _ : state) {
        nlohmann::json parsed = nlohmann::json::parse(text);
        if (parsed.size() != kEntries) {
            state.SkipWithError("wrong entry count");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
