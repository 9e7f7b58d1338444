#include "qz_tthread.h"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "qz_exceptions.h"
#include "qz_task.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tstring.h"
#include "qz_tuserinfo.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tthread";

constexpr std::uint32_t kNormalWeight = 100;

// The main thread's object lives in a process-wide variable that only the main thread sets,
// every other thread's in the per-thread storage slot.
std::atomic<QZ_TThread*> mMainThread{nullptr};

pthread_key_t mThreadKey;
std::once_flag mThreadKeyOnce;
bool mThreadKeyReady = false;

// Guards the parent and children of every thread object. Recursive: a constructor asks for the
// current thread under it, which may adopt the thread and so construct another object. Never
// destroyed, so objects released by the per-thread storage after exit() can still leave the tree.
std::recursive_mutex& TreeMutex() {
    static auto* const mutex = new std::recursive_mutex;
    return *mutex;
}

// Opened once the entry of one run has returned or unwound; every Join of that run waits on it.
class RunLatch {
  public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mOpened.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mOpened.wait(lock, [this] { return mOpen; });
    }

  private:
    std::mutex mMutex;
    std::condition_variable mOpened;
    bool mOpen = false;
};

QZ_IInterface* AsInterface(QZ_TThread* thread) {
    return static_cast<QZ_IInterface*>(thread);
}

QZ_TThread* ThreadOf(QZ_TAny const& entry) {
    return QZ_CastTo<QZ_TThread>(static_cast<QZ_IInterface*>(entry));
}

bool IsActive(unsigned state) {
    return state == QZ_TThread::kStarting || state == QZ_TThread::kRunning;
}

}  // namespace

// The record a run sees. The owner writes the code and the thread handle; the run writes state,
// result and its kernel id, which other threads read.
struct QZ_TThreadInfo {
    bool hasTask = false;
    pthread_t task{};
    // The thread was not started here: nothing is ever done to it.
    bool adopted = false;
    // Set by an auto-free run just before it deletes its object.
    bool freeingItself = false;
    std::atomic<unsigned> state{QZ_TThread::kCreated};
    std::atomic<int> result{0};
    int (*function)(void*) = nullptr;
    QZ_IRunnable* runnable = nullptr;
    void* argument = nullptr;
    QZ_TThread* thread = nullptr;
    std::atomic<bool> autoFree{false};
    std::atomic<std::uint32_t> weight{kNormalWeight};
    std::atomic<long> taskId{0};
    std::shared_ptr<RunLatch> run;
};

// The entry of every started thread.
struct QZ_TThreadRun {
    // Runs last on the thread however the run ends, cancellation included: the thread stops
    // being the object's before the latch lets a joiner delete the object.
    struct Ending {
        std::shared_ptr<RunLatch> latch;
        ~Ending() {
            QZ_TThread::SetCurrent(nullptr);
            latch->Open();
        }
    };

    // The cancellation's unwind has no exception object, so catching it binds a reference to
    // null, which the null-reference check would report.
    __attribute__((noinline, no_sanitize("null"))) static void RunCode(QZ_TThreadInfo& info) {
        try {
            if (info.function != nullptr) {
                info.result = info.function(info.argument);
                info.state = QZ_TThread::kFinished;
            } else if (info.runnable != nullptr) {
                info.result = info.runnable->Run(info.argument);
                info.state = QZ_TThread::kFinished;
            } else {
                info.state = QZ_TThread::kFailed;
            }
        } catch (abi::__forced_unwind&) {
            // Stop cancelled the thread: the unwind must go on to the thread's end.
            info.state = QZ_TThread::kFailed;
            throw;
        } catch (...) {
            info.state = QZ_TThread::kFailed;
        }
    }

    static void* Entry(void* param) {
        auto& info = *static_cast<QZ_TThreadInfo*>(param);
        Ending ending{info.run};
        (void)QZ_TThread::SetCurrent(info.thread);
        info.taskId = qz_platform::CurrentTaskId();
        if (info.weight != kNormalWeight) {
            qz_platform::ApplyTaskWeight(info.taskId, info.weight);
        }
        info.state = QZ_TThread::kRunning;
        RunCode(info);
        if (info.autoFree && info.thread != nullptr) {
            pthread_detach(pthread_self());
            info.freeingItself = true;
            delete info.thread;  // and with it info
        }
        return nullptr;
    }
};

QZ_IMPLEMENT_CLASS_HOOK(QZ_TThread, QZ_TObject, QZ_IRunnable, QZ_IIteratable)

void QZ_TThread::ForgetAdopted(void* thread) {
    auto* object = static_cast<QZ_TThread*>(thread);
    // Deleting may print and so ask for the current thread again: the slot is already empty
    // then, and the object made for that is released in the next round of slot destructors.
    if (object != nullptr && object->mInfo->adopted) {
        delete object;
    }
}

bool QZ_TThread::SetUpStorage() {
    std::call_once(mThreadKeyOnce, [] {
        mThreadKeyReady = pthread_key_create(&mThreadKey, &QZ_TThread::ForgetAdopted) == 0;
    });
    return mThreadKeyReady;
}

bool QZ_TThread::SetCurrent(QZ_TThread* thread) {
    if (qz_platform::IsMainTask()) {
        mMainThread = thread;
        return true;
    }
    return SetUpStorage() && pthread_setspecific(mThreadKey, thread) == 0;
}

bool QZ_TThread::QZ_Initialize() {
    SetUpStorage();
    return true;
}

QZ_TThread* QZ_TThread::MakeAdopted() {
    auto* thread = new QZ_TThread(static_cast<QZ_TThread*>(nullptr));
    QZ_TThreadInfo& info = *thread->mInfo;
    info.hasTask = true;
    info.task = pthread_self();
    info.adopted = true;
    info.runnable = nullptr;
    info.taskId = qz_platform::CurrentTaskId();
    info.state = kRunning;
    if (!SetCurrent(thread)) {
        info.hasTask = false;
        delete thread;
        QZ_THROW(QZ_ECouldNotCreateThread);
    }
    return thread;
}

QZ_TThread* QZ_TThread::CurrentThread() {
    if (qz_platform::IsMainTask()) {
        QZ_TThread* const main = mMainThread;
        return main != nullptr ? main : MakeAdopted();
    }
    if (!SetUpStorage()) {
        QZ_THROW(QZ_ECouldNotCreateThread);
    }
    if (void* stored = pthread_getspecific(mThreadKey)) {
        return static_cast<QZ_TThread*>(stored);
    }
    return MakeAdopted();
}

void QZ_TThread::Sleep(unsigned int milliseconds) {
    if (milliseconds != 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(
            static_cast<std::int64_t>(milliseconds) * std::int64_t{1000000}));
    }
}

QZ_TUserInfo QZ_TThread::CurrentUser() {
    return QZ_TUserInfo::CurrentUser();
}

QZ_TUserInfo QZ_TThread::SetCurrentUser(QZ_TUserInfo const&, QZ_TString const&) {
    return QZ_TUserInfo();
}

QZ_TUserInfo QZ_TThread::RevertToOriginalUser() {
    return QZ_TUserInfo();
}

// --- construction and the tree ------------------------------------------------------------

QZ_TThread::QZ_TThread(QZ_TThread* parent) {
    SetUp(nullptr, this, nullptr);
    LinkToParent(parent);
}

QZ_TThread::QZ_TThread(void* argument) {
    SetUp(nullptr, this, argument);
    LinkToCurrent();
}

QZ_TThread::QZ_TThread(QZ_IRunnable& runnable, void* argument) {
    SetUp(nullptr, &runnable, argument);
    LinkToCurrent();
}

QZ_TThread::QZ_TThread(int (*function)(void*), void* argument) {
    SetUp(function, nullptr, argument);
    LinkToCurrent();
}

void QZ_TThread::SetUp(int (*function)(void*), QZ_IRunnable* runnable, void* argument) {
    SetUpStorage();
    mInfo = std::make_unique<QZ_TThreadInfo>();
    mInfo->thread = this;
    mInfo->function = function;
    mInfo->runnable = runnable;
    mInfo->argument = argument;
}

void QZ_TThread::LinkToCurrent() {
    // Held across CurrentThread, which may adopt the calling thread first.
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    LinkToParent(CurrentThread());
}

void QZ_TThread::LinkToParent(QZ_TThread* parent) {
    if (parent == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    mParent = parent;
    parent->mChildren.Add(QZ_TAny(AsInterface(this)));
}

void QZ_TThread::LeaveTree() {
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    for (QZ_TConstIterator it(mChildren); !it.IsDone(); it.Next()) {
        QZ_TThread* child = ThreadOf(it.Value());
        child->mParent = mParent;
        if (mParent != nullptr) {
            mParent->mChildren.Add(QZ_TAny(AsInterface(child)));
        }
    }
    mChildren = QZ_TList();
    if (mParent != nullptr) {
        mParent->mChildren.Rem(QZ_TAny(AsInterface(this)));
        mParent = nullptr;
    }
}

QZ_TThread::~QZ_TThread() {
    LeaveTree();
    if (!mInfo->freeingItself) {
        EndRun();
    }
    QZ_TThread* self = this;
    mMainThread.compare_exchange_strong(self, nullptr);
}

QZ_TThread* QZ_TThread::Parent() const {
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    return mParent;
}

QZ_TList QZ_TThread::Children() const {
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    return QZ_TList(mChildren);
}

// --- code and control ---------------------------------------------------------------------

void QZ_TThread::SetCode(int (*function)(void*), QZ_IRunnable* runnable, void* argument) {
    if (mInfo->hasTask) {
        QZ_THROW(QZ_EThreadAlreadyStarted);
    }
    mInfo->function = function;
    mInfo->runnable = runnable;
    mInfo->argument = argument;
}

QZ_TThread& QZ_TThread::SetThreadCode(QZ_IRunnable& runnable, void* argument) {
    SetCode(nullptr, &runnable, argument);
    return *this;
}

QZ_TThread& QZ_TThread::SetThreadCode(int (*function)(void*), void* argument) {
    SetCode(function, nullptr, argument);
    return *this;
}

QZ_TThread& QZ_TThread::operator=(QZ_IRunnable& runnable) {
    return SetThreadCode(runnable, nullptr);
}

QZ_TThread& QZ_TThread::operator=(int (*function)(void*)) {
    return SetThreadCode(function, nullptr);
}

QZ_TThread& QZ_TThread::Start() {
    QZ_TThreadInfo& info = *mInfo;
    if (info.hasTask) {
        QZ_THROW(QZ_EThreadAlreadyStarted);
    }
    info.state = kStarting;
    info.run = std::make_shared<RunLatch>();
    info.hasTask = true;
    // An auto-free run may delete this object before pthread_create returns: everything the
    // run reads is written above, and nothing of the object is touched afterwards.
    bool const freesItself = info.autoFree;
    pthread_t task;
    int const error = pthread_create(&task, nullptr, &QZ_TThreadRun::Entry, &info);
    if (error != 0) {
        info.hasTask = false;
        info.run.reset();
        info.state = kFailed;
        errno = error;
        QZ_THROW(QZ_ECouldNotCreateThread);
    }
    if (!freesItself) {
        info.task = task;
    }
    return *this;
}

void QZ_TThread::EndRun() {
    QZ_TThreadInfo& info = *mInfo;
    if (!info.hasTask || info.adopted) {
        return;
    }
    bool const self = pthread_equal(info.task, pthread_self()) != 0;
    if (IsActive(info.state)) {
        pthread_cancel(info.task);
    }
    if (self) {
        pthread_detach(info.task);
    } else {
        pthread_join(info.task, nullptr);
    }
    // A run that ended before the cancellation keeps its outcome.
    unsigned state = info.state;
    if (state != kFinished) {
        info.state = kFailed;
    }
    info.hasTask = false;
    info.run.reset();
    info.taskId = 0;
}

QZ_TThread& QZ_TThread::Stop() {
    EndRun();
    return *this;
}

QZ_TThread& QZ_TThread::Join() {
    QZ_TThreadInfo const& info = *mInfo;
    if (!info.hasTask || info.adopted || !IsActive(info.state)) {
        return *this;
    }
    // A thread waiting for its own end would wait forever.
    if (pthread_equal(info.task, pthread_self()) == 0) {
        info.run->Wait();
    }
    return *this;
}

QZ_TThread& QZ_TThread::JoinChildren() {
    for (;;) {
        QZ_TThread* running = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(TreeMutex());
            for (QZ_TConstIterator it(mChildren); !it.IsDone() && running == nullptr; it.Next()) {
                QZ_TThread* child = ThreadOf(it.Value());
                if (child->IsRunning()) {
                    running = child;
                }
            }
        }
        if (running == nullptr) {
            return *this;
        }
        running->Join();
    }
}

bool QZ_TThread::IsRunning() const {
    return IsActive(mInfo->state);
}

bool QZ_TThread::IsFinished() const {
    return mInfo->state == kFinished;
}

bool QZ_TThread::HasFailed() const {
    return mInfo->state == kFailed;
}

int QZ_TThread::Result() const {
    return mInfo->result;
}

int QZ_TThread::Run(void*) {
    return 0;
}

signed char QZ_TThread::Priority() const {
    std::uint32_t const weight = mInfo->weight;
    if (weight == 0) {
        return 0;
    }
    auto const priority = static_cast<int>(50.0 * std::log10(weight / 100.0));
    return static_cast<signed char>(static_cast<unsigned char>(priority & 0xFF));
}

QZ_TThread& QZ_TThread::SetPriority(signed char priority) {
    auto const weight = static_cast<std::uint32_t>(std::pow(10.0, priority / 50.0) * 100.0);
    mInfo->weight = weight;
    if (long const taskId = mInfo->taskId; taskId != 0) {
        qz_platform::ApplyTaskWeight(taskId, weight);
    }
    return *this;
}

bool QZ_TThread::AutoFree() const {
    return mInfo->autoFree;
}

QZ_TThread& QZ_TThread::SetAutoFree(bool autoFree) {
    mInfo->autoFree = autoFree;
    return *this;
}

// --- the per-thread dictionary ------------------------------------------------------------

bool QZ_TThread::HasKey(QZ_IHashable const& key) const {
    return mDictionary.HasKey(key);
}
bool QZ_TThread::Contains(QZ_TAny const& value) const {
    return mDictionary.Contains(value);
}
QZ_IHashable const& QZ_TThread::KeyOf(QZ_TAny const& value) const {
    return mDictionary.KeyOf(value);
}
QZ_TAny& QZ_TThread::operator[](QZ_IHashable const& key) {
    return mDictionary[key];
}
QZ_TAny const& QZ_TThread::operator[](QZ_IHashable const& key) const {
    return mDictionary[key];
}
QZ_TAny* QZ_TThread::ValueOfKey(QZ_IHashable const& key) {
    return mDictionary.ValueOfKey(key);
}
QZ_TThread& QZ_TThread::Add(QZ_IHashable const& key, QZ_TAny const& value) {
    mDictionary.Add(key, value);
    return *this;
}
QZ_TThread& QZ_TThread::Remove(QZ_IHashable const& key) {
    mDictionary.Remove(key);
    return *this;
}

bool QZ_TThread::HasKey(char const* key) const {
    return mDictionary.HasKey(key);
}
QZ_TAny& QZ_TThread::operator[](char const* key) {
    return mDictionary[key];
}
QZ_TAny const& QZ_TThread::operator[](char const* key) const {
    return mDictionary[key];
}
QZ_TAny* QZ_TThread::ValueOfKey(char const* key) {
    return mDictionary.ValueOfKey(key);
}
QZ_TThread& QZ_TThread::Add(char const* key, QZ_TAny const& value) {
    mDictionary.Add(key, value);
    return *this;
}
QZ_TThread& QZ_TThread::Remove(char const* key) {
    mDictionary.Remove(key);
    return *this;
}

bool QZ_TThread::HasKey(unsigned short const* key) const {
    return mDictionary.HasKey(key);
}
QZ_TAny& QZ_TThread::operator[](unsigned short const* key) {
    return mDictionary[key];
}
QZ_TAny const& QZ_TThread::operator[](unsigned short const* key) const {
    return mDictionary[key];
}
QZ_TAny* QZ_TThread::ValueOfKey(unsigned short const* key) {
    return mDictionary.ValueOfKey(key);
}
QZ_TThread& QZ_TThread::Add(unsigned short const* key, QZ_TAny const& value) {
    mDictionary.Add(key, value);
    return *this;
}
QZ_TThread& QZ_TThread::Remove(unsigned short const* key) {
    mDictionary.Remove(key);
    return *this;
}

QZ_TAny& QZ_TThread::operator[](wchar_t const* key) {
    return mDictionary[key];
}
QZ_TAny const& QZ_TThread::operator[](wchar_t const* key) const {
    return mDictionary[key];
}
QZ_TAny& QZ_TThread::operator[](char16_t const* key) {
    return mDictionary[key];
}
QZ_TAny const& QZ_TThread::operator[](char16_t const* key) const {
    return mDictionary[key];
}

QZ_IIterationInfo* QZ_TThread::CreateIterationInfo() const {
    return mDictionary.CreateIterationInfo();
}
