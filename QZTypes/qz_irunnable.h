// Code that a thread object runs: its result becomes the thread's result.
#ifndef QZ_IRUNNABLE_H
#define QZ_IRUNNABLE_H

#include "qz_iinterface.h"

class QZ_IRunnable : public virtual QZ_IInterface {
    QZ_INTERFACE(QZ_IRunnable)

    // Runs on the thread, given the thread's argument.
    virtual int Run(void* argument) = 0;

  protected:
    QZ_IRunnable() = default;
    QZ_IRunnable(QZ_IRunnable const&) = default;
    QZ_IRunnable& operator=(QZ_IRunnable const&) = default;
};

#endif
