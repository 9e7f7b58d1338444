#pragma once
// A queue that holds each item until its due time and hands items out earliest due first, to
// any number of waiting consumers. Besides the due order it keeps an index by a key of the item
// (the path, for the cache watcher), so that the coalescing of a burst of changes touches only
// the items of one key: insert, removal and lookups by key cost O(log n), and a burst of many
// distinct paths stays n log n.
//
// "Queue order" below is the order the lookups without a key visit: the item due last first.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace CorvaneSyncer {

// Thrown by enqueue on a closed queue.
class closed_queue : public std::exception {};

template <class T, class Clock = std::chrono::system_clock, class KeyOf = std::identity>
class DelayQueue {
  public:
    using time_point = std::chrono::time_point<Clock, std::chrono::microseconds>;
    using Key = std::decay_t<std::invoke_result_t<KeyOf, T const&>>;

    void enqueue(T item, time_point due) {
        std::lock_guard const lock(mutex_);
        if (closed_) {
            throw closed_queue();
        }
        insert(std::move(item), due);
        ready_.notify_one();
    }

    // Blocks until an item is due and returns it. A closed queue that is empty gives a
    // value-initialised item at once; one that still holds items goes on handing them out.
    T dequeue() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (items_.empty()) {
                if (closed_) {
                    return T{};
                }
                ready_.wait(lock);
                continue;
            }
            auto const first = items_.begin();
            if (first->first <= Clock::now()) {
                T item = take(first);
                if (items_.empty() && closed_) {
                    ready_.notify_all();
                }
                return item;
            }
            // A copy: the item may be gone when the wait ends.
            time_point const due = first->first;
            ready_.wait_until(lock, due);
        }
    }

    // The first due item when one is due now; never blocks.
    std::optional<T> try_dequeue() {
        std::lock_guard const lock(mutex_);
        if (items_.empty() || Clock::now() < items_.begin()->first) {
            return std::nullopt;
        }
        return take(items_.begin());
    }

    // Replaces the first item in queue order that satisfies the predicate.
    template <class Pred>
    bool replace_if(T item, time_point due, Pred pred) {
        std::lock_guard const lock(mutex_);
        for (auto it = items_.end(); it != items_.begin();) {
            --it;
            if (pred(std::as_const(it->second))) {
                take(it);
                insert(std::move(item), due);
                ready_.notify_one();
                return true;
            }
        }
        return false;
    }

    // Removes every item of the key that satisfies the predicate; returns how many.
    template <class Pred>
    std::size_t remove_if(Key const& key, Pred pred) {
        std::lock_guard const lock(mutex_);
        std::vector<ItemIt> doomed;
        auto const [from, to] = index_.equal_range(key);
        for (auto it = from; it != to; ++it) {
            if (pred(std::as_const(it->second->second))) {
                doomed.push_back(it->second);
            }
        }
        for (auto const it : doomed) {
            take(it);
        }
        return doomed.size();
    }

    // Removes every item that satisfies the predicate, whatever its key.
    template <class Pred>
    std::size_t remove_if(Pred pred) {
        std::lock_guard const lock(mutex_);
        std::size_t removed = 0;
        for (auto it = items_.begin(); it != items_.end();) {
            auto const next = std::next(it);
            if (pred(std::as_const(it->second))) {
                take(it);
                ++removed;
            }
            it = next;
        }
        return removed;
    }

    // A copy of the first item in queue order that satisfies the predicate.
    template <class Pred>
    std::optional<T> find_if(Pred pred) const {
        std::lock_guard const lock(mutex_);
        for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
            if (pred(it->second)) {
                return it->second;
            }
        }
        return std::nullopt;
    }

    // The smallest key of a queued item that is not less than `from`.
    std::optional<Key> first_key_from(Key const& from) const {
        std::lock_guard const lock(mutex_);
        auto const it = index_.lower_bound(from);
        if (it == index_.end()) {
            return std::nullopt;
        }
        return it->first;
    }

    bool contains(Key const& key) const {
        std::lock_guard const lock(mutex_);
        return index_.find(key) != index_.end();
    }

    // Takes out every item, due or not, in due order.
    std::vector<T> drain() {
        std::lock_guard const lock(mutex_);
        std::vector<T> all;
        all.reserve(items_.size());
        for (auto& [due, item] : items_) {
            all.push_back(std::move(item));
        }
        items_.clear();
        index_.clear();
        return all;
    }

    void close() {
        std::lock_guard const lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }

    std::size_t size() const {
        std::lock_guard const lock(mutex_);
        return items_.size();
    }

  private:
    // Equal due times keep their insertion order, which the due order leaves open.
    using Items = std::multimap<time_point, T>;
    using ItemIt = typename Items::iterator;

    void insert(T item, time_point due) {
        Key key = KeyOf{}(item);
        auto const it = items_.emplace(due, std::move(item));
        index_.emplace(std::move(key), it);
    }

    T take(ItemIt it) {
        auto const [from, to] = index_.equal_range(KeyOf{}(it->second));
        for (auto entry = from; entry != to; ++entry) {
            if (entry->second == it) {
                index_.erase(entry);
                break;
            }
        }
        T item = std::move(it->second);
        items_.erase(it);
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    Items items_;
    std::multimap<Key, ItemIt> index_;
    bool closed_ = false;
};

}  // namespace CorvaneSyncer
