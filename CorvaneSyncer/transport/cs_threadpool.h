#pragma once
// The sync agent's worker pool: the messaging module's pool, which it reuses unchanged, plus the
// agent's log lines around Stop ("Stopping", "Stopped"; module "ThreadPool", level 1).

#include "qzm_threadpool.h"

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

    Stats GetStats() const { return pool_.GetStats(); }

  private:
    ::ThreadPool pool_;
};

}  // namespace CorvaneSyncer
