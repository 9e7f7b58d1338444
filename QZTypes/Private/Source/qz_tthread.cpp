#include "qz_tthread.h"

#include <pthread.h>

#include <mutex>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tstring.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tthread";

// The main thread's object lives in a process-wide variable, every other thread's in the
// per-thread storage slot. Both are set up on one thread at start-up (initialisation hook) or,
// without it, by the first CurrentThread of any thread (under the once flag).
QZ_TThread* mMainThread = nullptr;
pthread_t mMainThreadId;
bool mMainThreadKnown = false;

pthread_key_t mThreadKey;
std::once_flag mThreadKeyOnce;
bool mThreadKeyReady = false;

}  // namespace

QZ_IMPLEMENT_CLASS_HOOK(QZ_TThread, QZ_TObject, QZ_IIteratable)

void QZ_TThread::ForgetAdopted(void* thread) {
    auto* object = static_cast<QZ_TThread*>(thread);
    // Deleting may print and so ask for the current thread again: the slot is already empty
    // then, and the object made for that is released in the next round of slot destructors.
    if (object != nullptr && object->mAdopted) {
        delete object;
    }
}

bool QZ_TThread::SetUpStorage() {
    std::call_once(mThreadKeyOnce, [] {
        mThreadKeyReady = pthread_key_create(&mThreadKey, &QZ_TThread::ForgetAdopted) == 0;
    });
    return mThreadKeyReady;
}

bool QZ_TThread::QZ_Initialize() {
    if (!mThreadKeyReady) {
        mMainThreadId = pthread_self();
        mMainThreadKnown = true;
        SetUpStorage();
    }
    return true;
}

QZ_TThread* QZ_TThread::CurrentThread() {
    if (mMainThreadKnown && pthread_equal(pthread_self(), mMainThreadId)) {
        if (mMainThread == nullptr) {
            mMainThread = new QZ_TThread();
        }
        return mMainThread;
    }
    if (!SetUpStorage()) {
        QZ_THROW(QZ_ECouldNotCreateThread);
    }
    if (void* stored = pthread_getspecific(mThreadKey)) {
        return static_cast<QZ_TThread*>(stored);
    }
    auto* thread = new QZ_TThread();
    thread->mAdopted = true;
    if (pthread_setspecific(mThreadKey, thread) != 0) {
        delete thread;
        QZ_THROW(QZ_ECouldNotCreateThread);
    }
    return thread;
}

QZ_TThread::QZ_TThread() : mDictionary(), mAdopted(false) {}

QZ_TThread::~QZ_TThread() = default;

QZ_TAny& QZ_TThread::operator[](char16_t const* key) {
    return mDictionary[key];
}

QZ_TAny& QZ_TThread::operator[](unsigned short const* key) {
    return mDictionary[key];
}

QZ_TAny& QZ_TThread::operator[](char const* key) {
    return mDictionary[key];
}

QZ_IIterationInfo* QZ_TThread::CreateIterationInfo() const {
    return mDictionary.CreateIterationInfo();
}
