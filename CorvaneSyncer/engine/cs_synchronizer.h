#pragma once
// The process-wide per-URL lock of the sync engine: a set of held keys under one mutex, and a
// scoped holder of the key of a URL's text lower-cased byte by byte, so URLs that differ only in
// letter case share one lock. No time-out and no owner: a thread that asks for a key it holds
// waits for ever.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace CorvaneSyncer {

template <class K, class H = std::hash<K>, class E = std::equal_to<K>>
class Synchronizer {
  public:
    Synchronizer() = default;
    Synchronizer(Synchronizer const&) = delete;
    Synchronizer& operator=(Synchronizer const&) = delete;

    // Blocks until every one of the keys is free, then holds them all at once, so two holders
    // of overlapping key sets can never wait for each other. Equal keys count once.
    void acquire_access(std::vector<K> const& keys) {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [&] {
            for (auto const& key : keys) {
                if (held_.count(key) != 0) {
                    return false;
                }
            }
            return true;
        });
        held_.insert(keys.begin(), keys.end());
    }
    // Releasing a key that is not held does nothing and wakes nobody.
    void release_access(K const& key) {
        std::lock_guard lock(mutex_);
        if (held_.erase(key) != 0) {
            condition_.notify_all();
        }
    }
    bool is_held(K const& key) const {
        std::lock_guard lock(mutex_);
        return held_.count(key) != 0;
    }

  private:
    std::unordered_set<K, H, E> held_;
    mutable std::mutex mutex_;
    std::condition_variable condition_;
};

using TextSynchronizer = Synchronizer<std::string>;

// Holds the key of a URL while it lives. The two-URL form (a rename's old and new URL) holds both
// keys at once, and only one when they are equal: a rename that changes only letter case.
class SyncLock {
  public:
    SyncLock(TextSynchronizer& synchronizer, std::string const& url);
    SyncLock(TextSynchronizer& synchronizer, std::string const& url, std::string const& otherUrl);
    ~SyncLock();
    SyncLock(SyncLock const&) = delete;
    SyncLock& operator=(SyncLock const&) = delete;

    std::vector<std::string> const& Keys() const { return keys_; }

  private:
    TextSynchronizer& synchronizer_;
    std::vector<std::string> keys_;
};

}  // namespace CorvaneSyncer
