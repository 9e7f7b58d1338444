#pragma once
// Worker pool of the messaging server, also the engine of the sync agent's pool.
//
// The pool starts with the minimum number of workers and grows by one worker whenever every
// worker is busy at the moment a task is added, up to the maximum. A worker above the minimum
// leaves after it has waited for work for the idle time-out. Stop lets the workers drain the
// queue, then joins them; when the work outlasts the limit it detaches them instead. The state
// the workers share lives on until the last of them has left, so a detached worker never sees a
// destroyed pool.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

class ThreadPool {
  public:
    using Task = std::function<void()>;

    // A snapshot of the pool's counters, read under its mutex.
    struct Stats {
        std::uint32_t minThreads;
        std::uint32_t maxThreads;
        std::size_t workers;
        std::size_t queued;
        std::int32_t busy;
        std::chrono::steady_clock::duration idleTimeout;
    };

    ThreadPool(std::uint32_t minThreads, std::uint32_t maxThreads,
               std::chrono::steady_clock::duration idleTimeout = std::chrono::minutes(15));
    ~ThreadPool();
    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args) {
        // The stored copies are passed as lvalues, reference wrappers unwrapped.
        using Result = decltype(std::invoke(std::declval<std::decay_t<F>&>(),
                                            unwrapRef(std::declval<std::decay_t<Args>&>())...));
        // Arguments are copied (or moved) into the task; std::ref passes a reference.
        auto task = std::make_shared<std::packaged_task<Result()>>(
            [fn = std::forward<F>(f),
             tuple = std::make_tuple(std::forward<Args>(args)...)]() mutable -> Result {
                return std::apply(
                    [&fn](auto&... a) -> Result { return std::invoke(fn, unwrapRef(a)...); },
                    tuple);
            });
        auto future = task->get_future();
        push([task] { (*task)(); });
        return future;
    }

    // Runs the task on a worker with nothing to wait on: no future, no result, and what the
    // task throws is dropped. For callers that answer for themselves and add tasks often.
    void post(Task task) { push(std::move(task)); }

    // Only the first call acts: it marks the pool stopped, calls onStopping (when given), wakes
    // the workers and waits up to the limit for the queue and the running tasks to finish.
    // Returns whether this call was the one that stopped the pool. Must not run on a worker.
    bool Stop(std::chrono::seconds limit, std::function<void()> const& onStopping = {});

    void SetMinThreads(std::uint32_t n);
    void SetMaxThreads(std::uint32_t n);
    void SetIdleTimeout(std::chrono::steady_clock::duration timeout);
    Stats GetStats() const;

    static constexpr std::chrono::seconds kNoLimit{2147483647};

  private:
    struct State;

    template <class T>
    static T& unwrapRef(T& v) {
        return v;
    }
    template <class T>
    static T& unwrapRef(std::reference_wrapper<T>& v) {
        return v.get();
    }

    void push(Task task);
    static void spin(State& state, std::unique_lock<std::mutex>& lock);
    static void addWorker(std::shared_ptr<State> const& state);
    static void work(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};
