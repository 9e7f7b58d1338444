#include "qzm_threadpool.h"

#include <atomic>

namespace {

// How long a worker that has just finished a task looks for the next one before it sleeps.
// Under a steady stream of short tasks the next one usually arrives within this time, and
// taking it without a sleep and a wake-up saves two context switches per task.
constexpr std::chrono::microseconds kSpinTime{200};
// A few spinners catch a stream of tasks; more would only take the processors from the threads
// that make the tasks.
constexpr std::size_t kMaxSpinning = 2;

}  // namespace

struct ThreadPool::State {
    std::uint32_t minThreads;
    std::uint32_t maxThreads;
    std::map<std::thread::id, std::thread> workers;
    std::deque<Task> tasks;
    mutable std::mutex mutex;
    std::condition_variable workCondition;
    std::condition_variable idleCondition;
    std::chrono::steady_clock::duration idleTimeout{};
    std::int32_t busy = 0;
    // Workers looking for a task without sleeping; each counts as a waiter a new task need not
    // wake. Changed under the mutex, read by push under it.
    std::size_t spinning = 0;
    // The queue's length, readable without the mutex by the spinning workers.
    std::atomic<std::size_t> queued{0};
    bool stopped = false;

    bool dry() const { return busy == 0 && tasks.empty(); }
};

ThreadPool::ThreadPool(std::uint32_t minThreads, std::uint32_t maxThreads,
                       std::chrono::steady_clock::duration idleTimeout)
    : state_(std::make_shared<State>()) {
    state_->minThreads = minThreads;
    state_->maxThreads = maxThreads;
    state_->idleTimeout = idleTimeout;
    std::lock_guard lock(state_->mutex);
    for (std::uint32_t i = 0; i < minThreads; ++i) {
        addWorker(state_);
    }
}

ThreadPool::~ThreadPool() {
    Stop(kNoLimit);
}

// The caller holds the state's mutex, so the new worker cannot look itself up before its entry
// exists.
void ThreadPool::addWorker(std::shared_ptr<State> const& state) {
    std::thread thread(&ThreadPool::work, state);
    auto const id = thread.get_id();
    state->workers.emplace(id, std::move(thread));
}

void ThreadPool::push(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) {
            throw std::runtime_error("enqueue on stopped ThreadPool");
        }
        state_->tasks.push_back(std::move(task));
        state_->queued.store(state_->tasks.size(), std::memory_order_relaxed);
        // Growth looks at the busy count only: queued work beside an idle worker adds none.
        if (static_cast<std::size_t>(state_->busy) >= state_->workers.size() &&
            state_->workers.size() < state_->maxThreads) {
            try {
                addWorker(state_);
            } catch (...) {
                state_->tasks.pop_back();
                state_->queued.store(state_->tasks.size(), std::memory_order_relaxed);
                throw;
            }
        }
        // A spinning worker for every queued task: they take them without being woken. A
        // spinner that gives up re-checks the queue under the mutex, so none is left behind.
        if (state_->tasks.size() <= state_->spinning) {
            return;
        }
    }
    state_->workCondition.notify_one();
}

// Watches the queue for up to the spin time with the mutex released. The caller holds the lock
// on entry and on return, and then looks at the queue itself.
void ThreadPool::spin(State& state, std::unique_lock<std::mutex>& lock) {
    ++state.spinning;
    lock.unlock();
    auto const until = std::chrono::steady_clock::now() + kSpinTime;
    bool seen = false;
    for (int i = 0; !seen; ++i) {
        seen = state.queued.load(std::memory_order_relaxed) != 0;
        if (!seen && (i & 7) == 7 && std::chrono::steady_clock::now() >= until) {
            break;
        }
        // Gives the processor to any thread that waits for one: on a busy machine that is
        // likely the thread about to add the task.
        std::this_thread::yield();
    }
    lock.lock();
    --state.spinning;
}

void ThreadPool::work(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    bool justWorked = false;
    for (;;) {
        auto const hasWork = [&] { return state->stopped || !state->tasks.empty(); };
        if (justWorked && state->spinning < kMaxSpinning && !hasWork()) {
            spin(*state, lock);
        }
        justWorked = false;
        bool const ready = state->workCondition.wait_for(lock, state->idleTimeout, hasWork);
        if (!ready) {
            if (state->workers.size() > state->minThreads) {
                auto const it = state->workers.find(std::this_thread::get_id());
                if (it != state->workers.end()) {
                    it->second.detach();
                    state->workers.erase(it);
                }
                return;
            }
            continue;
        }
        if (state->tasks.empty()) {
            return;  // stopped and drained; Stop joins or detaches this thread
        }
        Task task = std::move(state->tasks.front());
        state->tasks.pop_front();
        state->queued.store(state->tasks.size(), std::memory_order_relaxed);
        ++state->busy;
        lock.unlock();
        try {
            task();  // from enqueue a packaged task: the callable's error goes to its future
        } catch (...) {
            // a posted task has no one to tell; the worker goes on
        }
        lock.lock();
        if (--state->busy == 0) {
            lock.unlock();
            state->idleCondition.notify_all();
            lock.lock();
        }
        justWorked = true;
    }
}

bool ThreadPool::Stop(std::chrono::seconds limit, std::function<void()> const& onStopping) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) {
            return false;
        }
        state_->stopped = true;
    }
    if (onStopping) {
        onStopping();
    }
    state_->workCondition.notify_all();

    std::map<std::thread::id, std::thread> workers;
    bool dry = false;
    {
        std::unique_lock lock(state_->mutex);
        auto const now = std::chrono::steady_clock::now();
        // Guard the deadline against overflow of the clock's representation.
        auto const room = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::time_point::max() - now);
        auto const deadline = now + std::min(limit, room);
        dry = state_->idleCondition.wait_until(lock, deadline, [&] { return state_->dry(); });
        workers.swap(state_->workers);
    }
    for (auto& [id, thread] : workers) {
        if (dry) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    return true;
}

void ThreadPool::SetMinThreads(std::uint32_t n) {
    std::lock_guard lock(state_->mutex);
    state_->minThreads = n;
}

void ThreadPool::SetMaxThreads(std::uint32_t n) {
    std::lock_guard lock(state_->mutex);
    state_->maxThreads = n;
}

void ThreadPool::SetIdleTimeout(std::chrono::steady_clock::duration timeout) {
    std::lock_guard lock(state_->mutex);
    state_->idleTimeout = timeout;
}

ThreadPool::Stats ThreadPool::GetStats() const {
    std::lock_guard lock(state_->mutex);
    return Stats{state_->minThreads,   state_->maxThreads, state_->workers.size(),
                 state_->tasks.size(), state_->busy,       state_->idleTimeout};
}
