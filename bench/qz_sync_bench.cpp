// Thread start and join, event and semaphore hand-offs between two threads, and uncontended
// mutex levels, side by side with std::thread, std::mutex with std::condition_variable,
// std::recursive_mutex and std::counting_semaphore doing the same.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

#include "qz_tevent.h"
#include "qz_tmutex.h"
#include "qz_tsemaphore.h"
#include "qz_tthread.h"

extern "C" bool __QZ_INITIALIZATION_FUNCTION_qztypes__();
// Before main, so before any benchmark runs.
[[maybe_unused]] bool const kInitialized = __QZ_INITIALIZATION_FUNCTION_qztypes__();

namespace {

// Hand-offs per direction in one iteration: 1000 rounds spread the cost of the one thread started
// per iteration over 2000 hand-offs.
constexpr int kRounds = 1000;

// Shared by both thread rows, so that they differ in starting and joining, not in the work done.
int Nothing(void*) {
    return 0;
}

void QZThreadStartJoin(benchmark::State& state) {
    for (auto _ : state) {
        QZ_TThread thread(&Nothing, nullptr);
        thread.Start();
        thread.Join();
    }
}
// Wall time, because the benchmark thread blocks in the join while the other thread runs; its own
// CPU time would leave that part out.
BENCHMARK(QZThreadStartJoin)->UseRealTime();

void StdThreadStartJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::thread thread([] { benchmark::DoNotOptimize(Nothing(nullptr)); });
        thread.join();
    }
}
BENCHMARK(StdThreadStartJoin)->UseRealTime();

// Two threads take turns kRounds times, each waiting for its turn on the shared condition.
void QZEventHandOff(benchmark::State& state) {
    for (auto _ : state) {
        QZ_TEvent event;
        int turn = 0;
        auto player = [&](int me) {
            for (int i = 0; i < kRounds; ++i) {
                event.Lock();
                // The turn is tested under the lock before the first wait, so a signal sent before
                // this thread got here is not missed, and tested again after each wake-up.
                while (turn != me) {
                    event.Wait();
                }
                turn = 1 - me;
                event.Signal();
                event.Unlock();
            }
        };
        std::thread other(player, 1);
        // The benchmark thread moves first, since turn starts at 0. It has to play before the
        // join: player 1 cannot finish until player 0 has passed it the turn 1000 times.
        player(0);
        other.join();
    }
    // Each round passes the turn twice, there and back: 5 iterations count as 5 * 2 * 1000 = 10000
    // items.
    state.SetItemsProcessed(state.iterations() * 2 * kRounds);
}
BENCHMARK(QZEventHandOff)->UseRealTime();

void StdConditionHandOff(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable condition;
        int turn = 0;
        auto player = [&](int me) {
            for (int i = 0; i < kRounds; ++i) {
                std::unique_lock<std::mutex> lock(mutex);
                // The predicate form does the same test, wait and retest as the loop in
                // QZEventHandOff.
                condition.wait(lock, [&] { return turn == me; });
                turn = 1 - me;
                condition.notify_one();
            }
        };
        std::thread other(player, 1);
        player(0);
        other.join();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kRounds);
}
BENCHMARK(StdConditionHandOff)->UseRealTime();

void QZSemaphoreHandOff(benchmark::State& state) {
    for (auto _ : state) {
        // Both start at 0, so each side blocks until the other releases. The strict alternation
        // keeps either count from going above 1.
        QZ_TSemaphore ping(0);
        QZ_TSemaphore pong(0);
        std::thread other([&] {
            for (int i = 0; i < kRounds; ++i) {
                ping.Lock();
                pong.Release();
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            ping.Release();
            pong.Lock();
        }
        other.join();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kRounds);
}
BENCHMARK(QZSemaphoreHandOff)->UseRealTime();

void StdSemaphoreHandOff(benchmark::State& state) {
    for (auto _ : state) {
        std::counting_semaphore<65535> ping(0);
        std::counting_semaphore<65535> pong(0);
        std::thread other([&] {
            for (int i = 0; i < kRounds; ++i) {
                ping.acquire();
                pong.release();
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            ping.release();
            pong.acquire();
        }
        other.join();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kRounds);
}
BENCHMARK(StdSemaphoreHandOff)->UseRealTime();

// One thread takes the lock twice, so the mutex must let its owner in again; the first Unlock only
// drops the inner level. The mutex lives outside the loop, which keeps its construction out of the
// timing.
void QZMutexTwoLevels(benchmark::State& state) {
    QZ_TMutex mutex;
    for (auto _ : state) {
        mutex.Lock();
        mutex.Lock();
        mutex.Unlock();
        mutex.Unlock();
    }
}
BENCHMARK(QZMutexTwoLevels);

void StdRecursiveMutexTwoLevels(benchmark::State& state) {
    std::recursive_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.lock();
        mutex.unlock();
        mutex.unlock();
    }
}
BENCHMARK(StdRecursiveMutexTwoLevels);

}  // namespace

BENCHMARK_MAIN();
