// A condition that threads wait on and other threads signal, with a recursive lock of its own.
//
// A waiter holds the lock (Lock) and Wait gives up one level for the time of the wait. Signal
// wakes one waiter and needs no lock; with nobody waiting the signal is lost, the event keeps no
// signalled state, and a waiter may also wake without a signal: callers test their own condition
// in a loop. Delock gives up every level the calling thread holds at once and Relock takes them
// back, so a holder can call out without keeping others locked out.
#ifndef QZ_TEVENT_H
#define QZ_TEVENT_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "qz_tobject.h"

struct QZ_TEventRecord;

class QZ_TEvent : public QZ_TObject {
    QZ_CLASS(QZ_TEvent)

    QZ_TEvent();
    QZ_TEvent(QZ_TEvent const&) = delete;
    QZ_TEvent& operator=(QZ_TEvent const&) = delete;
    ~QZ_TEvent() override;

    // QZ_ECouldNotWaitOnEvent when the wait itself fails.
    virtual QZ_TEvent& Wait();
    virtual QZ_TEvent& Signal();
    // True when woken before the milliseconds passed (0: gives the level up, takes it back and
    // answers false).
    virtual bool Wait(unsigned int milliseconds);
    // Wait.
    virtual QZ_TEvent& operator++();
    virtual QZ_TEvent& operator++(int);
    // Signal.
    virtual QZ_TEvent& operator--();
    virtual QZ_TEvent& operator--(int);
    // QZ_ECouldNotLockEvent when the lock fails.
    virtual QZ_TEvent& Lock();
    // Only a holder calls it.
    virtual QZ_TEvent& Unlock();
    // Gives up all levels of the calling thread and returns their number; 0 for a thread that
    // holds none (levels of waiting threads are theirs and stay taken).
    virtual unsigned int Delock();
    // Takes levels until the calling thread holds the count (at least one more; none for 0).
    virtual QZ_TEvent& Relock(unsigned int levels);

    // Levels taken through Lock and not given back, waiting threads' levels included.
    std::uint32_t LockCount() const { return mLockCount; }

  private:
    std::atomic<std::uint32_t> mLockCount;
    std::unique_ptr<QZ_TEventRecord> mImp;
};

#endif
