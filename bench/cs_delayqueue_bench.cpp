// The cache watcher's delay queue beside the least a queue with coalescing needs: a
// std::priority_queue of due times with a hash index from path to its latest entry (superseded
// entries are skipped when they come out). Each row takes 100,000 change events in, each after
// the coalescing removal the watcher makes for its path, and then takes every event out again.
// "distinct" is a burst of creates of 100,000 files; "repeated" the same number of events over
// 25,000 files, so that three of four events replace a queued one.

#include "cs_delayqueue.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kEvents = 100000;

struct FakeClock {
    using rep = std::int64_t;
    using period = std::micro;
    using duration = std::chrono::microseconds;
    using time_point = std::chrono::time_point<FakeClock, duration>;
    static constexpr bool is_steady = false;
    static inline rep ticks = 0;
    static time_point now() { return time_point(duration(ticks)); }
};

struct Event {
    std::string path;
    int action = 0;
    std::string oldPath;
};
struct ByPath {
    std::string const& operator()(Event const& e) const { return e.path; }
};

std::vector<std::string> Paths(int files) {
    std::vector<std::string> paths;
    paths.reserve(files);
    for (int i = 0; i < files; ++i) {
        paths.push_back("/home/u/.CVSYNC/WT/host/fs1/jobs/" + std::to_string(i % 1000) + "/file" +
                        std::to_string(i) + ".pdf");
    }
    return paths;
}

void Ours(benchmark::State& state) {
    auto const paths = Paths(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CorvaneSyncer::DelayQueue<Event, FakeClock, ByPath> queue;
        FakeClock::ticks = 0;
        for (int i = 0; i < kEvents; ++i) {
            auto const& path = paths[i % paths.size()];
            queue.remove_if(path, [](Event const& q) { return q.action == 3; });
            queue.enqueue({path, 3, {}}, FakeClock::now() + std::chrono::microseconds(1000 + i));
        }
        FakeClock::ticks = 1 << 30;
        std::size_t out = 0;
        while (auto event = queue.try_dequeue()) {
            benchmark::DoNotOptimize(event->path.data());
            ++out;
        }
        if (out != paths.size()) {
            state.SkipWithError("lost events");
        }
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

void Peer(benchmark::State& state) {
    auto const paths = Paths(static_cast<int>(state.range(0)));
    struct Entry {
        std::int64_t due;
        std::uint64_t seq;
        Event event;
        bool operator<(Entry const& o) const {
            return due != o.due ? due > o.due : seq > o.seq;  // earliest on top
        }
    };
    for (auto _ : state) {
        std::priority_queue<Entry> queue;
        std::unordered_map<std::string, std::uint64_t> latest;
        std::uint64_t seq = 0;
        for (int i = 0; i < kEvents; ++i) {
            auto const& path = paths[i % paths.size()];
            latest[path] = ++seq;  // supersedes the queued entry of the path
            queue.push({1000 + i, seq, {path, 3, {}}});
        }
        std::size_t out = 0;
        while (!queue.empty()) {
            Entry const& top = queue.top();
            auto const it = latest.find(top.event.path);
            if (it != latest.end() && it->second == top.seq) {
                benchmark::DoNotOptimize(top.event.path.data());
                latest.erase(it);
                ++out;
            }
            queue.pop();
        }
        if (out != paths.size()) {
            state.SkipWithError("lost events");
        }
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

}  // namespace

BENCHMARK(Ours)->Name("DelayQueue/distinct")->Arg(kEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(Peer)
    ->Name("PriorityQueueHashIndex/distinct")
    ->Arg(kEvents)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Ours)->Name("DelayQueue/repeated")->Arg(kEvents / 4)->Unit(benchmark::kMillisecond);
BENCHMARK(Peer)
    ->Name("PriorityQueueHashIndex/repeated")
    ->Arg(kEvents / 4)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
