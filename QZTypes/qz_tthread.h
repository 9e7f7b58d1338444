// The thread object of the library. Each thread object owns a per-thread dictionary in which code
// running on that thread keeps values by key (the print indentation, for example).
//
// So far only the per-thread part is here: CurrentThread answers (creating it on first use) the
// object of the calling thread, whether or not the thread was started through this class.
// Iterating a thread object walks its dictionary.
#ifndef QZ_TTHREAD_H
#define QZ_TTHREAD_H

#include "qz_iinterface.h"
#include "qz_tdict.h"
#include "qz_titerator.h"
#include "qz_tobject.h"

class QZ_TAny;

class QZ_TThread : public QZ_TObject, public virtual QZ_IIteratable {
    QZ_CLASS(QZ_TThread)

    // Records the calling thread as the main thread and sets up the per-thread storage, unless
    // a thread already did the latter.
    static bool QZ_Initialize();

    // The object of the calling thread; made on first use (QZ_ECouldNotCreateThread when the
    // per-thread storage refuses it). One made for a thread not started through this class is
    // deleted when that thread ends; the main thread's lives as long as the process.
    static QZ_TThread* CurrentThread();

    QZ_TThread();
    QZ_TThread(QZ_TThread const&) = delete;
    QZ_TThread& operator=(QZ_TThread const&) = delete;
    ~QZ_TThread() override;

    // The value stored under the key (UTF-16 text up to its zero) in the per-thread dictionary;
    // an illegal variant is inserted for a missing key.
    virtual QZ_TAny& operator[](char16_t const* key);
    virtual QZ_TAny& operator[](unsigned short const* key);
    // UTF-8 text.
    virtual QZ_TAny& operator[](char const* key);

    QZ_IIterationInfo* CreateIterationInfo() const override;

    // The per-thread dictionary itself.
    QZ_TDict& Dictionary() { return mDictionary; }
    QZ_TDict const& Dictionary() const { return mDictionary; }

  private:
    // The per-thread storage's destructor: releases an object that CurrentThread made.
    static void ForgetAdopted(void* thread);
    static bool SetUpStorage();

    QZ_TDict mDictionary;
    // Made by CurrentThread for a thread that nobody else owns.
    bool mAdopted;
};

#endif
