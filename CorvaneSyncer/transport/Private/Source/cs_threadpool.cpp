/*
 * Adds a stopping flag and log lines to the pool it wraps; destruction goes through the same Stop
 * as an explicit call.
 */
#include "cs_threadpool.h"

#include "logging/Logging.h"

namespace {
const char* const MODULE = "ThreadPool";
}

namespace CorvaneSyncer {

ThreadPool::ThreadPool(std::uint32_t minThreads, std::uint32_t maxThreads,
                       std::chrono::steady_clock::duration idleTimeout)
    : pool_(minThreads, maxThreads, idleTimeout) {}

ThreadPool::~ThreadPool() {
    Stop(::ThreadPool::kNoLimit);
}

void ThreadPool::Stop(std::chrono::seconds limit) {
    if (pool_.Stop(limit, [this] {
            stopping_ = true;
            LOG_LINE(1, "Stopping");
        })) {
        // Logged only when the wrapped pool's Stop returns true.
        LOG_LINE(1, "Stopped");
    }
}

}  // namespace CorvaneSyncer
