#pragma once
// The sync agent's worker pool: the messaging module's pool, which it reuses unchanged, plus the
// agent's log lines around Stop ("Stopping", "Stopped"; module "ThreadPool", level 1).

#include "qzm_threadpool.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

namespace CorvaneSyncer {

class ThreadPool {
  public:
    using Stats = ::ThreadPool::Stats;

    // The idle time-out is 15 minutes in the program; tests pass a short one.
    ThreadPool(std::uint32_t minThreads, std::uint32_t maxThreads,
               std::chrono::steady_clock::duration idleTimeout = std::chrono::minutes(15));
    ~ThreadPool();
    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args) {
        return pool_.enqueue(std::forward<F>(f), std::forward<Args>(args)...);
    }

    // Only the first call acts (and logs); must not run on one of the pool's workers.
    void Stop(std::chrono::seconds limit);
    // Set by Stop before it waits for the running tasks, so that long work can give up early.
    bool IsStopping() const { return stopping_.load(); }

    Stats GetStats() const { return pool_.GetStats(); }

  private:
    ::ThreadPool pool_;
    std::atomic<bool> stopping_{false};
};

}  // namespace CorvaneSyncer
