#include "cs_threadpool.h"

#include "cs_log.h"

namespace CorvaneSyncer {

ThreadPool::ThreadPool(std::uint32_t minThreads, std::uint32_t maxThreads,
                       std::chrono::steady_clock::duration idleTimeout)
    : pool_(minThreads, maxThreads, idleTimeout) {}

ThreadPool::~ThreadPool() {
    Stop(::ThreadPool::kNoLimit);
}

void ThreadPool::Stop(std::chrono::seconds limit) {
    if (pool_.Stop(limit, [] { Log::Write("ThreadPool", 1, "Stopping"); })) {
        Log::Write("ThreadPool", 1, "Stopped");
    }
}

}  // namespace CorvaneSyncer
