// The thread object of the library: runs a function or a runnable on a thread of its own, keeps
// the run's state and result, links every thread object into a parent/children tree, and owns a
// per-thread dictionary in which code running on that thread keeps values by key (the print
// indentation, for example). Iterating a thread object walks its dictionary.
//
// CurrentThread answers the object of the calling thread, whether or not the thread was started
// through this class: a thread it did not start is adopted, that is, given an object with no
// parent on first use.
//
// States: created -> starting -> running -> finished (the code returned) or failed (the code
// threw, there was no code, or Stop ended the run). A run keeps its thread until Stop, so a
// second Start needs a Stop first. Stop cancels the thread at its next cancellation point
// (blocking calls, Sleep) and waits until its stack has unwound, so the code no longer runs when
// Stop returns; code that never reaches a cancellation point cannot be stopped.
#ifndef QZ_TTHREAD_H
#define QZ_TTHREAD_H

#include <memory>

#include "qz_iinterface.h"
#include "qz_irunnable.h"
#include "qz_tdict.h"
#include "qz_titerator.h"
#include "qz_tlist.h"
#include "qz_tobject.h"

class QZ_TAny;
class QZ_TString;
class QZ_TUserInfo;
struct QZ_TThreadInfo;

class QZ_TThread : public QZ_TObject, public virtual QZ_IRunnable, public virtual QZ_IIteratable {
    QZ_CLASS(QZ_TThread)

    enum State : unsigned { kCreated = 0, kStarting = 1, kRunning = 2, kFinished = 3, kFailed = 4 };

    // Sets up the per-thread storage, unless a thread already did.
    static bool QZ_Initialize();

    // The object of the calling thread; made on first use (QZ_ECouldNotCreateThread when the
    // per-thread storage refuses it). One made for a thread not started through this class is
    // deleted when that thread ends; the main thread's lives as long as the process.
    static QZ_TThread* CurrentThread();

    // Sleeps the calling thread; 0 returns at once.
    static void Sleep(unsigned int milliseconds);

    // The user the process runs as. Threads never take on another user's identity here, so
    // SetCurrentUser ignores its arguments and both it and RevertToOriginalUser answer an empty
    // user.
    static QZ_TUserInfo CurrentUser();
    static QZ_TUserInfo SetCurrentUser(QZ_TUserInfo const& user, QZ_TString const& password);
    static QZ_TUserInfo RevertToOriginalUser();

    // Runs its own Run (for derived classes), child of the given parent (none allowed).
    explicit QZ_TThread(QZ_TThread* parent);
    // Runs its own Run with the argument, child of the calling thread's object.
    explicit QZ_TThread(void* argument = nullptr);
    QZ_TThread(QZ_IRunnable& runnable, void* argument);
    QZ_TThread(int (*function)(void*), void* argument);
    QZ_TThread(QZ_TThread const&) = delete;
    QZ_TThread& operator=(QZ_TThread const&) = delete;
    // Children move to this object's parent (or have none); a run still going is stopped.
    ~QZ_TThread() override;

    // The code to run; QZ_EThreadAlreadyStarted while the thread has a run.
    virtual QZ_TThread& operator=(QZ_IRunnable& runnable);
    virtual QZ_TThread& operator=(int (*function)(void*));
    virtual QZ_TThread& SetThreadCode(QZ_IRunnable& runnable, void* argument);
    virtual QZ_TThread& SetThreadCode(int (*function)(void*), void* argument);

    // QZ_EThreadAlreadyStarted while a run is kept (also a finished one, until Stop);
    // QZ_ECouldNotCreateThread, leaving the thread failed, when no thread can be made.
    virtual QZ_TThread& Start();
    virtual QZ_TThread& Stop();
    // Waits for the end of the current run; at once when nothing runs.
    virtual QZ_TThread& Join();
    // Joins running children one at a time until none runs.
    virtual QZ_TThread& JoinChildren();
    virtual bool IsRunning() const;
    virtual bool IsFinished() const;
    virtual bool HasFailed() const;
    virtual int Result() const;
    // The thread's own code: returns 0.
    int Run(void* argument) override;

    // -128..127 as a weight of 10^(p / 50) x 100 (100 is normal); read back from the weight,
    // losing a step to truncation for most values. A weight set before Start applies to the run.
    virtual signed char Priority() const;
    virtual QZ_TThread& SetPriority(signed char priority);
    // An auto-free thread object is deleted on its own thread when its code returns.
    virtual bool AutoFree() const;
    virtual QZ_TThread& SetAutoFree(bool autoFree);

    // The per-thread dictionary, as QZ_TDict's operations of the same names.
    virtual bool HasKey(QZ_IHashable const& key) const;
    virtual bool Contains(QZ_TAny const& value) const;
    virtual QZ_IHashable const& KeyOf(QZ_TAny const& value) const;
    virtual QZ_TAny& operator[](QZ_IHashable const& key);
    virtual QZ_TAny const& operator[](QZ_IHashable const& key) const;
    virtual QZ_TAny* ValueOfKey(QZ_IHashable const& key);
    virtual QZ_TThread& Add(QZ_IHashable const& key, QZ_TAny const& value);
    virtual QZ_TThread& Remove(QZ_IHashable const& key);
    // Text keys (up to the terminating zero): UTF-8, UTF-16, code points.
    virtual bool HasKey(char const* key) const;
    virtual QZ_TAny& operator[](char const* key);
    virtual QZ_TAny const& operator[](char const* key) const;
    virtual QZ_TAny* ValueOfKey(char const* key);
    virtual QZ_TThread& Add(char const* key, QZ_TAny const& value);
    virtual QZ_TThread& Remove(char const* key);
    virtual bool HasKey(unsigned short const* key) const;
    virtual QZ_TAny& operator[](unsigned short const* key);
    virtual QZ_TAny const& operator[](unsigned short const* key) const;
    virtual QZ_TAny* ValueOfKey(unsigned short const* key);
    virtual QZ_TThread& Add(unsigned short const* key, QZ_TAny const& value);
    virtual QZ_TThread& Remove(unsigned short const* key);
    virtual QZ_TAny& operator[](wchar_t const* key);
    virtual QZ_TAny const& operator[](wchar_t const* key) const;
    virtual QZ_TAny& operator[](char16_t const* key);
    virtual QZ_TAny const& operator[](char16_t const* key) const;
    QZ_IIterationInfo* CreateIterationInfo() const override;

    // The per-thread dictionary itself.
    QZ_TDict& Dictionary() { return mDictionary; }
    QZ_TDict const& Dictionary() const { return mDictionary; }

    // The tree, read under the tree's lock: the parent, and a snapshot of the children in order.
    QZ_TThread* Parent() const;
    QZ_TList Children() const;

  private:
    friend struct QZ_TThreadRun;

    // The per-thread storage's destructor: releases an object that CurrentThread made.
    static void ForgetAdopted(void* thread);
    static bool SetUpStorage();
    // Publishes the object as the calling thread's own (null: forgets it).
    static bool SetCurrent(QZ_TThread* thread);
    static QZ_TThread* MakeAdopted();

    void SetUp(int (*function)(void*), QZ_IRunnable* runnable, void* argument);
    void SetCode(int (*function)(void*), QZ_IRunnable* runnable, void* argument);
    void LinkToCurrent();
    void LinkToParent(QZ_TThread* parent);
    void LeaveTree();
    // Ends the run (cancelling code still running) and forgets its thread.
    void EndRun();

    QZ_TDict mDictionary;
    QZ_TThread* mParent = nullptr;
    QZ_TList mChildren;
    std::unique_ptr<QZ_TThreadInfo> mInfo;
};

#endif
