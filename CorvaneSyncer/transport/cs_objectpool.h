#pragma once
// A pool that lends objects which are costly to set up (open connections), one borrower at a
// time. A lent object is a unique pointer whose deleter gives it back; the most recently
// returned object is lent first, so the connection most likely still open is reused and the
// oldest ones age out. Objects idle for longer than the expiration time, and idle objects above
// the maximum, are destroyed by a cleaner thread of the pool's own, started by the first
// give-back. Lending is never refused.
//
// The builder runs without the pool's lock: a builder that connects (for minutes, when the
// server is unreachable) holds up neither give-backs, nor the cleaner, nor other borrowers.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace CorvaneSyncer {

// Where a pool's time comes from. By default the wall clock, and the cleaner sleeps until the
// next object can expire. Tests give a clock they move by hand and a short longest sleep, after
// which the cleaner looks at that clock again, so idle times of minutes take no minutes.
struct ObjectPoolTiming {
    using Clock = std::chrono::system_clock;
    std::function<Clock::time_point()> now;      // empty: Clock::now
    std::chrono::milliseconds longestSleep{-1};  // negative: no limit
};

template <class T, class Builder>
class QZ_TObjectPool : public std::enable_shared_from_this<QZ_TObjectPool<T, Builder>> {
    struct Key {};

  public:
    // The deleter of every lent object: gives it back while the pool exists, deletes it once the
    // pool is gone. Its weak pointer is made once per object and travels with it through the free
    // list, so lending and giving back do not touch the pool's weak count, which every borrower
    // shares; a give-back hands the weak pointer over with the object.
    class ReturnToPool {
      public:
        ReturnToPool() = default;
        explicit ReturnToPool(std::weak_ptr<QZ_TObjectPool> pool) : pool_(std::move(pool)) {}
        void operator()(T* raw) noexcept {
            std::unique_ptr<T> object(raw);
            if (auto const pool = pool_.lock()) {
                pool->Release(std::move(object), std::move(*this));
            }
        }

      private:
        std::weak_ptr<QZ_TObjectPool> pool_;
    };
    using Lent = std::unique_ptr<T, ReturnToPool>;

    // expirationMs: how long an object may stay idle, 0 or less for ever. maximum: objects (lent
    // plus idle) above which idle ones are destroyed, negative for no maximum.
    static std::shared_ptr<QZ_TObjectPool> Create(Builder builder, std::int64_t expirationMs,
                                                  std::int64_t maximum,
                                                  ObjectPoolTiming timing = {}) {
        return std::make_shared<QZ_TObjectPool>(Key{}, std::move(builder), expirationMs, maximum,
                                                std::move(timing));
    }

    QZ_TObjectPool(Key, Builder builder, std::int64_t expirationMs, std::int64_t maximum,
                   ObjectPoolTiming timing)
        : builder_(std::move(builder)),
          expiration_(expirationMs),
          maximum_(maximum),
          timing_(std::move(timing)) {}

    // Objects still lent out are deleted when their borrowers let go.
    virtual ~QZ_TObjectPool() {
        {
            std::lock_guard const lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (cleaner_.joinable()) {
            cleaner_.join();
        }
    }
    QZ_TObjectPool(QZ_TObjectPool const&) = delete;
    QZ_TObjectPool& operator=(QZ_TObjectPool const&) = delete;

    // Reuses the most recently returned object, or makes one; the builder's exception passes on
    // with no count changed.
    Lent Acquire() {
        {
            std::lock_guard const lock(mutex_);
            if (!free_.empty()) {
                Idle& idle = free_.back();
                Lent lent(idle.object.release(), std::move(idle.giveBack));
                free_.pop_back();
                CountLending();
                return lent;
            }
        }
        std::unique_ptr<T> object = builder_();
        ReturnToPool giveBack(this->weak_from_this());
        std::lock_guard const lock(mutex_);
        ++created_;
        CountLending();
        if (maximum_ >= 0 && acquired_ > static_cast<std::uint64_t>(maximum_)) {
            ++createdAboveMaximum_;
        }
        return Lent(object.release(), std::move(giveBack));
    }

    virtual std::uint64_t GetResourceCreatedCount() const { return Read(created_); }
    virtual std::uint64_t GetResourceUsedCount() const { return Read(used_); }
    virtual std::uint64_t GetFreeResourceCount() const {
        std::lock_guard const lock(mutex_);
        return free_.size();
    }
    virtual std::uint64_t GetAcquiredResourceCount() const { return Read(acquired_); }
    virtual std::uint64_t GetPeakAcquiredResourceCount() const { return Read(peakAcquired_); }
    virtual std::uint64_t GetResourceCreatedAboveMaxCount() const {
        return Read(createdAboveMaximum_);
    }
    virtual std::uint64_t GetResourceExpiredCount() const { return Read(expired_); }
    virtual std::int64_t GetExpirationTime() const { return Read(expiration_); }
    virtual std::int64_t GetMaximum() const { return Read(maximum_); }

  private:
    // The free list holds the most recently returned last: lending and giving back work at the
    // end of a vector, which stops allocating once it has grown to the pool's size.
    struct Idle {
        std::unique_ptr<T> object;
        ReturnToPool giveBack;
        ObjectPoolTiming::Clock::time_point since;
    };

    template <class V>
    V Read(V const& field) const {
        std::lock_guard const lock(mutex_);
        return field;
    }

    ObjectPoolTiming::Clock::time_point Now() const {
        return timing_.now ? timing_.now() : ObjectPoolTiming::Clock::now();
    }

    void CountLending() {
        ++used_;
        ++acquired_;
        peakAcquired_ = std::max(peakAcquired_, acquired_);
    }

    // Without memory for the free list's entry the object stays with the caller, which deletes
    // it; either way it is no longer lent. The clock is read before the lock, to keep the
    // section every borrower waits on short.
    void Release(std::unique_ptr<T>&& object, ReturnToPool&& giveBack) noexcept {
        auto const since = Now();
        std::lock_guard const lock(mutex_);
        --acquired_;
        try {
            free_.emplace_back(std::move(object), std::move(giveBack), since);
        } catch (std::bad_alloc const&) {
            return;
        }
        NotifyCleaner();
    }

    // Under the lock. A wake is remembered until the cleaner sees it, so one sent before the
    // new cleaner thread first waits is not lost.
    void NotifyCleaner() noexcept {
        if (expiration_ <= 0 && maximum_ < 0) {
            return;
        }
        if (!cleaner_.joinable()) {
            try {
                cleaner_ = std::thread([this] { Clean(); });
            } catch (std::system_error const&) {
                return;  // no thread for now: the next give-back tries again
            }
        }
        if (maximum_ >= 0 || waitingWithoutLimit_) {
            wakePending_ = true;
            wake_.notify_one();
        }
    }

    void Clean() {
        std::int64_t waitMs = expiration_ > 0 ? expiration_ : -1;
        for (;;) {
            std::unique_lock lock(mutex_);
            if (stop_) {
                return;
            }
            Wait(lock, waitMs);
            if (stop_) {
                return;
            }
            if (expiration_ > 0) {
                waitMs = ExpireIdle();
            }
            if (maximum_ >= 0) {
                CleanAboveMaximum();
            }
        }
    }

    void Wait(std::unique_lock<std::mutex>& lock, std::int64_t waitMs) {
        auto const woken = [this] { return stop_ || wakePending_; };
        if (waitMs < 0) {
            waitingWithoutLimit_ = true;
            wake_.wait(lock, woken);
        } else if (waitMs > 0) {
            waitingWithoutLimit_ = false;
            auto sleep = std::chrono::milliseconds(waitMs);
            if (timing_.longestSleep.count() >= 0) {
                sleep = std::min(sleep, timing_.longestSleep);
            }
            wake_.wait_for(lock, sleep, woken);
        }
        wakePending_ = false;
    }

    // Under the lock: destroys the objects idle for longer than the expiration time and returns
    // the time until the next one can expire (negative when none is left). An object that may
    // expire within the millisecond is looked at again after one, not in a busy loop.
    std::int64_t ExpireIdle() {
        auto const now = Now();
        auto const lifetime = std::chrono::milliseconds(expiration_);
        std::optional<std::int64_t> next;
        for (auto it = free_.begin(); it != free_.end();) {
            auto const idle = now - it->since;
            if (idle > lifetime) {
                it = free_.erase(it);
                ++expired_;
                continue;
            }
            auto const remaining =
                std::chrono::floor<std::chrono::milliseconds>(lifetime - idle).count();
            next = next ? std::min(*next, remaining) : remaining;
            ++it;
        }
        return next ? std::max<std::int64_t>(*next, 1) : -1;
    }

    // Under the lock: the objects idle longest go first.
    void CleanAboveMaximum() {
        auto const limit = static_cast<std::uint64_t>(maximum_);
        if (acquired_ + free_.size() <= limit) {
            return;
        }
        auto const excess = std::min<std::uint64_t>(acquired_ + free_.size() - limit, free_.size());
        free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(excess));
        expired_ += excess;
    }

    std::vector<Idle> free_;
    mutable std::mutex mutex_;
    Builder const builder_;
    std::uint64_t created_ = 0;
    std::uint64_t used_ = 0;
    std::uint64_t acquired_ = 0;
    std::uint64_t createdAboveMaximum_ = 0;
    std::uint64_t peakAcquired_ = 0;
    std::uint64_t expired_ = 0;
    std::int64_t const expiration_;
    std::int64_t const maximum_;
    ObjectPoolTiming const timing_;
    std::thread cleaner_;
    std::condition_variable wake_;
    bool waitingWithoutLimit_ = false;
    bool wakePending_ = false;
    bool stop_ = false;
};

}  // namespace CorvaneSyncer
