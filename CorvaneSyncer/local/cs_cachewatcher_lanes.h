#pragma once
// Hands the cache watcher's due events to the threads that push them. `width` lanes take the
// events in the order they came, each pushing one at a time, so that the pushes of different
// files overlap their round trips. An event that holds its lane longer than the hand-over time (a
// conflict question waiting for the user, a long transfer) keeps its thread and a fresh thread
// takes the lane over, so one unanswered question never stops the pushes of the other files. At
// most `maxSetAside` such threads exist at once; beyond that an overdue lane waits until one of
// them is done.
//
// An event that shares a key (its path, or a rename's old path) with an event that is running or
// waiting for a lane waits behind it: the changes of one file are pushed one at a time and in
// their order, and a newer change of a waiting file may replace its older ones (`coalesces`).
// A key also meets the keys below it, so that a folder's removal or rename never runs beside the
// pushes of the paths inside it, in either order.
//
// Stop lets the running events end (a stop cancels the open questions first) and hands back the
// events never started, so that the owner can keep them for the next start.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace CorvaneSyncer {

template <class Event>
class PushLanes {
  public:
    using Handler = std::function<void(Event const&)>;
    using KeysOf = std::function<std::vector<std::string>(Event const&)>;
    using Coalesces = std::function<bool(Event const& newer, Event const& waiting)>;
    // Told when a thread is set aside, and when the lane has to wait since too many are.
    using Notice = std::function<void(Event const& running, bool limitReached)>;

    PushLanes(Handler handler, KeysOf keysOf, Coalesces coalesces,
              std::chrono::milliseconds handOver, std::size_t maxSetAside, std::size_t width = 1)
        : handler_(std::move(handler)),
          keysOf_(std::move(keysOf)),
          coalesces_(std::move(coalesces)),
          handOver_(handOver),
          maxSetAside_(maxSetAside),
          width_(std::max<std::size_t>(width, 1)) {}
    ~PushLanes() { Stop(); }
    PushLanes(PushLanes const&) = delete;
    PushLanes& operator=(PushLanes const&) = delete;

    // Before Start.
    void SetNotice(Notice notice) { notice_ = std::move(notice); }

    void Start() {
        std::lock_guard const lock(mutex_);
        if (supervisor_.joinable()) {
            return;
        }
        stopping_ = false;
        for (std::size_t i = 0; i < width_; ++i) {
            AddRunner();
        }
        supervisor_ = std::thread([this] { Supervise(); });
    }

    void Submit(Event event) {
        std::lock_guard const lock(mutex_);
        auto const keys = keysOf_(event);
        if (Blocked(keys, waiting_.size())) {
            std::erase_if(waiting_, [&](Event const& w) { return coalesces_(event, w); });
            waiting_.push_back(std::move(event));
            return;
        }
        Own(keys);
        ready_.push_back(std::move(event));
        laneWake_.notify_all();
    }

    // Returns once every thread has ended: the events being pushed are done, the others are
    // handed back in their order (those that waited for the lane first).
    std::vector<Event> Stop() {
        std::list<Runner> runners;
        {
            std::lock_guard const lock(mutex_);
            stopping_ = true;
            laneWake_.notify_all();
            supervisorWake_.notify_all();
        }
        if (supervisor_.joinable()) {
            supervisor_.join();
        }
        {
            std::lock_guard const lock(mutex_);
            runners.splice(runners.end(), runners_);
        }
        for (auto& runner : runners) {
            runner.thread.join();
        }
        std::lock_guard const lock(mutex_);
        std::vector<Event> left;
        for (auto* from : {&ready_, &waiting_}) {
            std::move(from->begin(), from->end(), std::back_inserter(left));
            from->clear();
        }
        owned_.clear();
        setAside_ = 0;
        return left;
    }

    // The threads that hold an event past the hand-over time.
    std::size_t SetAside() const {
        std::lock_guard const lock(mutex_);
        return setAside_;
    }

  private:
    struct Runner {
        std::thread thread;
        bool busy = false;
        bool setAside = false;
        bool done = false;
        bool toldLimit = false;
        std::chrono::steady_clock::time_point since;
        Event const* event = nullptr;
    };

    // Under the mutex.
    void AddRunner() {
        auto& runner = runners_.emplace_back();
        runner.thread = std::thread([this, r = &runner] { Run(*r); });
    }

    // The same path, or one of them below the other.
    static bool Meet(std::string const& a, std::string const& b) {
        auto const& shorter = a.size() <= b.size() ? a : b;
        auto const& longer = a.size() <= b.size() ? b : a;
        return longer.compare(0, shorter.size(), shorter) == 0 &&
               (longer.size() == shorter.size() || longer[shorter.size()] == '/');
    }
    // Under the mutex.
    bool OwnedMeets(std::string const& key) const {
        if (owned_.empty()) {
            return false;
        }
        for (auto slash = key.size(); slash != std::string::npos && slash > 0;
             slash = key.rfind('/', slash - 1)) {
            if (owned_.contains(key.substr(0, slash))) {
                return true;
            }
        }
        auto const below = owned_.lower_bound(key + '/');
        return below != owned_.end() && Meet(below->first, key);
    }

    // Whether a key meets one taken by an event that runs or waits for a lane, or by one of the
    // first `before` events that wait behind others. Under the mutex.
    bool Blocked(std::vector<std::string> const& keys, std::size_t before) const {
        for (auto const& key : keys) {
            if (OwnedMeets(key)) {
                return true;
            }
        }
        for (std::size_t i = 0; i < before; ++i) {
            for (auto const& key : keysOf_(waiting_[i])) {
                if (std::any_of(keys.begin(), keys.end(),
                                [&](std::string const& k) { return Meet(k, key); })) {
                    return true;
                }
            }
        }
        return false;
    }
    void Own(std::vector<std::string> const& keys) {
        for (auto const& key : keys) {
            ++owned_[key];
        }
    }
    void Disown(std::vector<std::string> const& keys) {
        for (auto const& key : keys) {
            auto const it = owned_.find(key);
            if (it != owned_.end() && --it->second == 0) {
                owned_.erase(it);
            }
        }
    }

    // The events that waited behind the one just done and are free now join the lane, in order.
    void Release(Event const& done) {
        Disown(keysOf_(done));
        for (std::size_t i = 0; i < waiting_.size();) {
            auto const keys = keysOf_(waiting_[i]);
            if (Blocked(keys, i)) {
                ++i;
                continue;
            }
            Own(keys);
            ready_.push_back(std::move(waiting_[i]));
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
            laneWake_.notify_all();
        }
    }

    void Run(Runner& self) {
        std::unique_lock lock(mutex_);
        for (;;) {
            laneWake_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            if (stopping_) {
                break;
            }
            Event const event = std::move(ready_.front());
            ready_.pop_front();
            self.busy = true;
            self.toldLimit = false;
            self.since = std::chrono::steady_clock::now();
            self.event = &event;
            supervisorWake_.notify_all();
            lock.unlock();
            try {
                handler_(event);
            } catch (...) {
                // The handler logs what it can; a lane never ends on an event.
            }
            lock.lock();
            self.busy = false;
            self.event = nullptr;
            Release(event);
            if (self.setAside) {
                --setAside_;
                break;
            }
        }
        self.done = true;
        supervisorWake_.notify_all();
    }

    void Supervise() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            Reap(lock);
            if (stopping_) {
                break;
            }
            auto const next = SetOverdueAside();
            if (next) {
                supervisorWake_.wait_until(lock, *next);
            } else {
                supervisorWake_.wait(lock);
            }
        }
    }

    // Sets aside the lanes held past the hand-over time while the bound allows; returns when the
    // next lane becomes overdue, if one is busy. Under the mutex.
    std::optional<std::chrono::steady_clock::time_point> SetOverdueAside() {
        auto const now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto& runner : runners_) {
            if (!runner.busy || runner.setAside) {
                continue;
            }
            auto const due = runner.since + handOver_;
            if (now < due) {
                next = next ? std::min(*next, due) : due;
                continue;
            }
            if (setAside_ >= maxSetAside_) {
                if (!runner.toldLimit && notice_) {
                    notice_(*runner.event, true);
                }
                runner.toldLimit = true;
                continue;
            }
            runner.setAside = true;
            ++setAside_;
            if (notice_) {
                notice_(*runner.event, false);
            }
            AddRunner();
        }
        return next;
    }

    // Joins the threads that ended, without the mutex (an ending thread still needs it).
    void Reap(std::unique_lock<std::mutex>& lock) {
        std::list<Runner> ended;
        for (auto it = runners_.begin(); it != runners_.end();) {
            auto const next = std::next(it);
            if (it->done) {
                ended.splice(ended.end(), runners_, it);
            }
            it = next;
        }
        if (ended.empty()) {
            return;
        }
        lock.unlock();
        for (auto& runner : ended) {
            runner.thread.join();
        }
        lock.lock();
    }

    Handler handler_;
    KeysOf keysOf_;
    Coalesces coalesces_;
    std::chrono::milliseconds handOver_;
    std::size_t maxSetAside_;
    std::size_t width_;
    Notice notice_;

    mutable std::mutex mutex_;
    std::condition_variable laneWake_;
    std::condition_variable supervisorWake_;
    std::list<Runner> runners_;
    std::size_t setAside_ = 0;
    bool stopping_ = false;
    std::thread supervisor_;
    std::deque<Event> ready_;
    std::deque<Event> waiting_;
    std::map<std::string, int> owned_;
};

}  // namespace CorvaneSyncer
