#include "qz_tsemaphore.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "qz_exceptions.h"
#include "qz_tclass.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tsemaphore";
}  // namespace

// The count with its own lock: the maximum is checked and the count raised in one step, which a
// POSIX semaphore (whose limit is far above 65535) cannot do.
class QZ_TSemaphoreCell {
  public:
    explicit QZ_TSemaphoreCell(std::uint32_t count) : mCount(count) {}

    void Take() {
        std::unique_lock<std::mutex> lock(mMutex);
        mAvailable.wait(lock, [this] { return mCount > 0; });
        --mCount;
    }

    bool TryTake(unsigned int milliseconds) {
        std::unique_lock<std::mutex> lock(mMutex);
        auto const available = [this] { return mCount > 0; };
        if (milliseconds >= QZ_TSemaphore::kForever) {
            mAvailable.wait(lock, available);
        } else if (!mAvailable.wait_for(lock, std::chrono::milliseconds(milliseconds), available)) {
            return false;
        }
        --mCount;
        return true;
    }

    bool Give() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mCount >= QZ_TSemaphore::kMaximum) {
                return false;
            }
            ++mCount;
        }
        mAvailable.notify_one();
        return true;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mAvailable;
    std::uint32_t mCount;
};

QZ_IMPLEMENT_CLASS(QZ_TSemaphore, QZ_TObject)

std::unique_ptr<QZ_TSemaphoreCell> QZ_TSemaphore::QZ_CreateSemaphore(int count) {
    if (count < 0 || static_cast<std::uint32_t>(count) > kMaximum) {
        errno = EINVAL;
        QZ_THROW(QZ_ECouldNotCreateSemaphore);
    }
    return std::make_unique<QZ_TSemaphoreCell>(static_cast<std::uint32_t>(count));
}

QZ_TSemaphore::QZ_TSemaphore() : mSemaphoreID(QZ_CreateSemaphore(1)) {}

QZ_TSemaphore::QZ_TSemaphore(int count) : mSemaphoreID(QZ_CreateSemaphore(count)) {}

QZ_TSemaphore::~QZ_TSemaphore() = default;

bool QZ_TSemaphore::AttemptLock(unsigned int milliseconds) {
    try {
        return mSemaphoreID->TryTake(milliseconds);
    } catch (std::exception const&) {
        return false;
    }
}

QZ_TSemaphore& QZ_TSemaphore::Lock() {
    try {
        mSemaphoreID->Take();
    } catch (std::exception const&) {
        QZ_THROW(QZ_ECouldNotLockSemaphore);
    }
    return *this;
}

QZ_TSemaphore& QZ_TSemaphore::Release() {
    bool given = false;
    try {
        given = mSemaphoreID->Give();
    } catch (std::exception const&) {
        given = false;
    }
    if (!given) {
        errno = 0;
        QZ_THROW(QZ_ECouldNotUnlockSemaphore);
    }
    return *this;
}

QZ_TSemaphore& QZ_TSemaphore::operator++() {
    return Lock();
}

QZ_TSemaphore& QZ_TSemaphore::operator++(int) {
    return Lock();
}

QZ_TSemaphore& QZ_TSemaphore::operator--() {
    return Release();
}

QZ_TSemaphore& QZ_TSemaphore::operator--(int) {
    return Release();
}
