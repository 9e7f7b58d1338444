#include "qz_tmutex.h"

#include <chrono>
#include <cstdint>
#include <mutex>

#include "qz_tclass.h"

class QZ_TMutex::Imp {
  public:
    void Lock() { mMutex.lock(); }
    void Unlock() { mMutex.unlock(); }
    bool AttemptLock(unsigned int milliseconds) {
        if (milliseconds == 0) {
            return mMutex.try_lock();
        }
        // 64-bit nanoseconds: the longest attempt (about 49.7 days) cannot overflow.
        auto const deadline =
            std::chrono::steady_clock::now() +
            std::chrono::nanoseconds(static_cast<std::int64_t>(milliseconds) * 1000000);
        return mMutex.try_lock_until(deadline);
    }

  private:
    std::recursive_timed_mutex mMutex;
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
