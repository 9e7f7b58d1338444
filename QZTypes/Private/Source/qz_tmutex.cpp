#include "qz_tmutex.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qz_tclass.h"

// A recursive timed lock built on a plain mutex and a condition: the owner and its level count
// are explicit, so an attempt by the owner never waits, and the timed wait runs on the steady
// clock through the condition (which the thread checker understands, unlike a timed mutex lock).
class QZ_TMutex::Imp {
  public:
    void Lock() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!TakeAgain()) {
            mFreed.wait(lock, [this] { return mLevels == 0; });
            Take();
        }
    }

    void Unlock() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mOwner != std::this_thread::get_id() || --mLevels != 0) {
                return;
            }
            mOwner = std::thread::id();
        }
        mFreed.notify_one();
    }

    bool AttemptLock(unsigned int milliseconds) {
        // 64-bit nanoseconds: the longest attempt (about 49.7 days) cannot overflow.
        auto const deadline =
            std::chrono::steady_clock::now() +
            std::chrono::nanoseconds(static_cast<std::int64_t>(milliseconds) * 1000000);
        std::unique_lock<std::mutex> lock(mMutex);
        if (TakeAgain()) {
            return true;
        }
        if (!mFreed.wait_until(lock, deadline, [this] { return mLevels == 0; })) {
            return false;
        }
        Take();
        return true;
    }

  private:
    // Under mMutex.
    bool TakeAgain() {
        if (mLevels != 0 && mOwner == std::this_thread::get_id()) {
            ++mLevels;
            return true;
        }
        return false;
    }
    void Take() {
        mOwner = std::this_thread::get_id();
        mLevels = 1;
    }

    std::mutex mMutex;
    std::condition_variable mFreed;
    std::thread::id mOwner;
    std::uint64_t mLevels = 0;
};

QZ_IMPLEMENT_CLASS(QZ_TMutex, QZ_TObject)

QZ_TMutex::QZ_TMutex() : mImp(std::make_unique<Imp>()) {}

QZ_TMutex::~QZ_TMutex() = default;

QZ_TMutex& QZ_TMutex::Lock() {
    mImp->Lock();
    return *this;
}

QZ_TMutex& QZ_TMutex::Unlock() {
    mImp->Unlock();
    return *this;
}

bool QZ_TMutex::AttemptLock(unsigned int milliseconds) {
    return mImp->AttemptLock(milliseconds);
}
