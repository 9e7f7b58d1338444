// A recursive mutex with a timed attempt. The owner may lock again; each Lock and each
// successful AttemptLock takes one level, which one Unlock gives back.
//
// An Unlock by a thread that holds no level changes nothing.
//
// It throws nothing of its own: a failure of the underlying lock reaches the caller as the
// standard library's system error.
#ifndef QZ_TMUTEX_H
#define QZ_TMUTEX_H

#include <memory>

#include "qz_tobject.h"

class QZ_TMutex : public QZ_TObject {
    QZ_CLASS(QZ_TMutex)

    class Imp;

    QZ_TMutex();
    QZ_TMutex(QZ_TMutex const&) = delete;
    QZ_TMutex& operator=(QZ_TMutex const&) = delete;
    // The mutex must be free.
    ~QZ_TMutex() override;

    QZ_TMutex& Lock();
    // Only the owner calls it.
    QZ_TMutex& Unlock();
    // True once the calling thread holds a level, waiting at most the milliseconds (0: one
    // attempt); the owner gets another level at once.
    bool AttemptLock(unsigned int milliseconds);

    // BasicLockable, for std::lock_guard and std::condition_variable_any.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

  private:
    std::unique_ptr<Imp> mImp;
};

#endif
