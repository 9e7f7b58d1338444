// Borrowing and giving back a pooled object from 8 threads at once, beside the plainest pool
// that does the same: a std::mutex guarding a std::vector free list. Our pool also stamps each
// give-back with the time, keeps its counters and reaches the pool through a weak pointer; its
// cleaner thread runs (expiration 29000 ms, as in the agent) but finds nothing to expire. A third
// row gives the baseline the weak pointer alone, to show what that part costs.
//
// Contended rows swing with the machine's load: compare them in alternating runs, pinned
// (taskset -c 0-7), never one run against another taken minutes apart.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "cs_objectpool.h"

namespace {

constexpr int kThreads = 8;

struct Connection {
    int uses = 0;
};

struct ConnectionBuilder {
    std::unique_ptr<Connection> operator()() const { return std::make_unique<Connection>(); }
};

using Pool = CorvaneSyncer::QZ_TObjectPool<Connection, ConnectionBuilder>;

Pool& SharedPool() {
    static std::shared_ptr<Pool> const pool = Pool::Create(ConnectionBuilder{}, 29000, -1);
    return *pool;
}

void ObjectPoolAcquireRelease(benchmark::State& state) {
    Pool& pool = SharedPool();
    for (auto _ : state) {
        auto lent = pool.Acquire();
        ++lent->uses;
        benchmark::DoNotOptimize(lent.get());
    }
}
BENCHMARK(ObjectPoolAcquireRelease)->Threads(kThreads)->UseRealTime();

// The baseline: lend from the back of a vector, make one when it is empty, push it back.
class MutexVectorPool {
  public:
    std::unique_ptr<Connection> Acquire() {
        {
            std::lock_guard const lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<Connection> object = std::move(free_.back());
                free_.pop_back();
                return object;
            }
        }
        return std::make_unique<Connection>();
    }
    void Release(std::unique_ptr<Connection> object) {
        std::lock_guard const lock(mutex_);
        free_.push_back(std::move(object));
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> free_;
};

MutexVectorPool& SharedBaseline() {
    static MutexVectorPool pool;
    return pool;
}

void MutexVectorAcquireRelease(benchmark::State& state) {
    MutexVectorPool& pool = SharedBaseline();
    for (auto _ : state) {
        auto lent = pool.Acquire();
        ++lent->uses;
        benchmark::DoNotOptimize(lent.get());
        pool.Release(std::move(lent));
    }
}
BENCHMARK(MutexVectorAcquireRelease)->Threads(kThreads)->UseRealTime();

// The baseline reached as our lent objects reach their pool: through a weak pointer that is made
// once and locked at each give-back (our pool's travels with the object through its free list).
// The difference to the baseline is the price of a give-back that stays safe after the pool is
// gone: two changes of the count that every borrower shares.
class WeakMutexVectorPool : public std::enable_shared_from_this<WeakMutexVectorPool> {
  public:
    MutexVectorPool pool;
};

void WeakMutexVectorAcquireRelease(benchmark::State& state) {
    static std::shared_ptr<WeakMutexVectorPool> const shared =
        std::make_shared<WeakMutexVectorPool>();
    std::weak_ptr<WeakMutexVectorPool> const owner = shared->weak_from_this();
    for (auto _ : state) {
        auto lent = shared->pool.Acquire();
        ++lent->uses;
        benchmark::DoNotOptimize(lent.get());
        if (auto const pool = owner.lock()) {
            pool->pool.Release(std::move(lent));
        }
    }
}
BENCHMARK(WeakMutexVectorAcquireRelease)->Threads(kThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
