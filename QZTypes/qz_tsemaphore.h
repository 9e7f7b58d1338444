// A counting semaphore whose count lies between 0 and 65535. Lock takes one unit, waiting while
// the count is 0; Release gives one back and fails at the maximum. Two semaphores never share
// a count.
#ifndef QZ_TSEMAPHORE_H
#define QZ_TSEMAPHORE_H

#include <cstdint>
#include <memory>

#include "qz_tobject.h"

class QZ_TSemaphoreCell;

class QZ_TSemaphore : public QZ_TObject {
    QZ_CLASS(QZ_TSemaphore)

    static constexpr std::uint32_t kMaximum = 65535;
    // An AttemptLock of this many milliseconds, or more, waits as Lock does.
    static constexpr unsigned int kForever = 0x7FFFFFFF;

    // Count 1.
    QZ_TSemaphore();
    // QZ_ECouldNotCreateSemaphore for a count outside 0..65535.
    explicit QZ_TSemaphore(int count);
    QZ_TSemaphore(QZ_TSemaphore const&) = delete;
    QZ_TSemaphore& operator=(QZ_TSemaphore const&) = delete;
    ~QZ_TSemaphore() override;

    // True when a unit was taken within the milliseconds (0: one try). Never throws.
    virtual bool AttemptLock(unsigned int milliseconds);
    // QZ_ECouldNotLockSemaphore when the wait fails.
    virtual QZ_TSemaphore& Lock();
    // QZ_ECouldNotUnlockSemaphore at the maximum count (which stays).
    virtual QZ_TSemaphore& Release();
    // Lock.
    virtual QZ_TSemaphore& operator++();
    virtual QZ_TSemaphore& operator++(int);
    // Release.
    virtual QZ_TSemaphore& operator--();
    virtual QZ_TSemaphore& operator--(int);

  private:
    static std::unique_ptr<QZ_TSemaphoreCell> QZ_CreateSemaphore(int count);

    std::unique_ptr<QZ_TSemaphoreCell> mSemaphoreID;
};

#endif
