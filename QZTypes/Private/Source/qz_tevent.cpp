#include "qz_tevent.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "qz_exceptions.h"
#include "qz_tclass.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tevent";
}  // namespace

// The lock's holder and the levels it holds are kept beside the lock so that Delock gives back
// only the caller's own levels, never those of a thread waiting on the event. Both change only
// while the lock is held; the holder is atomic because any thread may ask whether it is it.
struct QZ_TEventRecord {
    std::condition_variable_any condition;
    std::recursive_mutex lock;
    std::atomic<std::thread::id> holder{};
    std::uint32_t holderLevels = 0;

    bool HeldByCaller() const { return holder.load() == std::this_thread::get_id(); }

    // Wait gives up one level for its duration: the caller's record of it must follow.
    template <class WaitFn>
    auto WaitGivingUpOneLevel(WaitFn wait) {
        std::uint32_t const levels = holderLevels;
        holderLevels = levels - 1;
        if (holderLevels == 0) {
            holder = std::thread::id();
        }
        struct Restore {
            QZ_TEventRecord& record;
            std::uint32_t levels;
            ~Restore() {
                record.holder = std::this_thread::get_id();
                record.holderLevels = levels;
            }
        } restore{*this, levels};
        return wait();
    }
};

QZ_IMPLEMENT_CLASS(QZ_TEvent, QZ_TObject)

QZ_TEvent::QZ_TEvent() : mLockCount(0), mImp(std::make_unique<QZ_TEventRecord>()) {}

QZ_TEvent::~QZ_TEvent() = default;

QZ_TEvent& QZ_TEvent::Lock() {
    try {
        mImp->lock.lock();
    } catch (std::exception const&) {
        QZ_THROW(QZ_ECouldNotLockEvent);
    }
    mImp->holder = std::this_thread::get_id();
    ++mImp->holderLevels;
    ++mLockCount;
    return *this;
}

QZ_TEvent& QZ_TEvent::Unlock() {
    --mLockCount;
    if (--mImp->holderLevels == 0) {
        mImp->holder = std::thread::id();
    }
    mImp->lock.unlock();
    return *this;
}

QZ_TEvent& QZ_TEvent::Wait() {
    try {
        mImp->WaitGivingUpOneLevel([this] {
            mImp->condition.wait(mImp->lock);
            return true;
        });
    } catch (std::exception const&) {
        QZ_THROW(QZ_ECouldNotWaitOnEvent);
    }
    return *this;
}

bool QZ_TEvent::Wait(unsigned int milliseconds) {
    // 64-bit nanoseconds: the longest wait (about 49.7 days) cannot overflow.
    auto const deadline =
        std::chrono::steady_clock::now() +
        std::chrono::nanoseconds(static_cast<std::int64_t>(milliseconds) * 1000000);
    try {
        return mImp->WaitGivingUpOneLevel([this, deadline] {
            mImp->condition.wait_until(mImp->lock, deadline);
            return std::chrono::steady_clock::now() < deadline;
        });
    } catch (std::exception const&) {
        QZ_THROW(QZ_ECouldNotWaitOnEvent);
    }
}

QZ_TEvent& QZ_TEvent::Signal() {
    // notify_one takes the condition's inner mutex first, so a waiter that has given up the
    // event's lock but not yet begun to wait cannot miss the signal.
    mImp->condition.notify_one();
    return *this;
}

QZ_TEvent& QZ_TEvent::operator++() {
    return Wait();
}

QZ_TEvent& QZ_TEvent::operator++(int) {
    return Wait();
}

QZ_TEvent& QZ_TEvent::operator--() {
    return Signal();
}

QZ_TEvent& QZ_TEvent::operator--(int) {
    return Signal();
}

unsigned int QZ_TEvent::Delock() {
    if (!mImp->HeldByCaller()) {
        return 0;
    }
    unsigned int const levels = mImp->holderLevels;
    for (unsigned int i = 0; i < levels; ++i) {
        Unlock();
    }
    return levels;
}

QZ_TEvent& QZ_TEvent::Relock(unsigned int levels) {
    if (levels == 0) {
        return *this;
    }
    do {
        Lock();
    } while (mImp->holderLevels < levels);
    return *this;
}
