#include "qz_tprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qz_exceptions.h"
#include "qz_memalloc.h"
#include "qz_procname.h"
#include "qz_tarray.h"
#include "qz_tclass.h"
#include "qz_titerator.h"
#include "qz_tlist.h"
#include "qz_tmutex.h"

extern char** environ;

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tprocess";

// What a child that cannot execute its shell exits with.
constexpr int kExecFailedStatus = 10;
// The most arguments a shell start passes.
constexpr std::size_t kMaxShellArguments = 19;
// How long a joiner waits for the reaper before it looks for the child's end itself.
constexpr std::chrono::milliseconds kJoinPoll{50};
// How often the reaper looks for ended children without being woken (a SIGCHLD that other code
// caught instead of us must not leave a child unreaped).
constexpr int kReaperPollMs = 1000;

// The record of one process. finished and result are read without the table's lock; reaped is
// written and read under it.
struct ProcessInfo {
    explicit ProcessInfo(int id) : pid(id) {}
    int pid;
    std::atomic<bool> finished{false};
    std::atomic<int> result{0};
    // The child's end was collected: from then on its id may be another process's.
    bool reaped = false;
};

ProcessInfo* NewRecord(int pid) {
    return new (QZ_Alloc(sizeof(ProcessInfo))) ProcessInfo(pid);
}

void DeleteRecord(ProcessInfo* record) {
    record->~ProcessInfo();
    QZ_Free(record);
}

ProcessInfo* Record(void* handle) {
    return static_cast<ProcessInfo*>(handle);
}

// The children started here, by process id, and the ids of children whose records were freed
// before their end was collected (reaped and forgotten).
struct ProcessTable {
    QZ_TMutex mutex;
    std::map<int, ProcessInfo*> map;
    std::set<int> orphans;
    std::condition_variable_any changed;
    // The process whose reaper thread runs (none yet, or the parent of a forked process).
    pid_t reaperOwner = 0;
};

// Never destroyed: the reaper thread and objects released at exit still use it. A forked
// process starts with a table of its own (its parent's children are not its children, and a
// lock its parent's threads held would stay held).
std::atomic<ProcessTable*> sTable{nullptr};

ProcessTable& Table() {
    ProcessTable* table = sTable.load();
    if (table == nullptr) {
        static ProcessTable* const first = [] {
            auto* made = new ProcessTable;
            sTable = made;
            return made;
        }();
        table = first;
    }
    return *table;
}

// The write end of the pipe that wakes the reaper; -1 until the first child starts.
std::atomic<int> sWakeWrite{-1};

void WakeReaper() {
    int const saved = errno;
    if (int const fd = sWakeWrite.load(); fd >= 0) {
        char const byte = 0;
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

void OnChildEnded(int) {
    WakeReaper();
}

void ForgetParentsChildren() {
    if (int const fd = sWakeWrite.exchange(-1); fd >= 0) {
        ::close(fd);
    }
    sTable = new ProcessTable;
}

int Decode(int status) {
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// Looks for the end of the record's child (blocking or not); under the table's lock for a
// child of the table. An id that is no child (any more) counts as ended, its result unchanged.
void Collect(ProcessInfo& record, int options) {
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(record.pid, &status, options);
    } while (got == -1 && errno == EINTR);
    if (got == record.pid) {
        record.result = Decode(status);
    } else if (got != -1) {
        return;  // still running
    }
    record.reaped = true;
    record.finished = true;
}

ProcessInfo* EntryFor(ProcessTable& table, int pid) {
    auto const it = table.map.find(pid);
    return it == table.map.end() ? nullptr : it->second;
}

void ReapEnded(ProcessTable& table) {
    for (auto& [pid, record] : table.map) {
        if (!record->reaped) {
            Collect(*record, WNOHANG);
        }
    }
    for (auto it = table.orphans.begin(); it != table.orphans.end();) {
        int status = 0;
        pid_t const got = ::waitpid(*it, &status, WNOHANG);
        it = (got == *it || (got == -1 && errno == ECHILD)) ? table.orphans.erase(it) : ++it;
    }
    table.changed.notify_all();
}

void ReaperLoop(ProcessTable* table, int wakeRead) {
    for (;;) {
        pollfd ready{wakeRead, POLLIN, 0};
        if (::poll(&ready, 1, kReaperPollMs) > 0) {
            char drain[64];
            while (::read(wakeRead, drain, sizeof drain) > 0) {
            }
        }
        std::lock_guard<QZ_TMutex> lock(table->mutex);
        ReapEnded(*table);
    }
}

// Under the table's lock. Without a reaper (the pipe or the thread cannot be made) joins still
// find their child's end by themselves.
void EnsureReaper(ProcessTable& table) {
    if (table.reaperOwner == ::getpid()) {
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    try {
        std::thread(ReaperLoop, &table, fds[0]).detach();
    } catch (std::exception const&) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    sWakeWrite = fds[1];
    table.reaperOwner = ::getpid();
}

void Enter(ProcessInfo* record) {
    ProcessTable& table = Table();
    {
        std::lock_guard<QZ_TMutex> lock(table.mutex);
        table.map[record->pid] = record;
        EnsureReaper(table);
    }
    // The child may have ended before it was entered: its SIGCHLD found nothing to collect.
    WakeReaper();
}

std::string FileNameOf(std::string const& path) {
    std::size_t const slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<char*> ArgumentVector(std::vector<std::string>& arguments) {
    std::vector<char*> vector;
    for (std::string& argument : arguments) {
        vector.push_back(argument.data());
    }
    vector.push_back(nullptr);
    return vector;
}

// The child's id, or -1 when no child could be made. A child that cannot execute the path exits
// with kExecFailedStatus.
pid_t Execute(char const* path, std::vector<std::string> arguments) {
    if (arguments.size() > kMaxShellArguments) {
        arguments.resize(kMaxShellArguments);
    }
    std::vector<char*> const vector = ArgumentVector(arguments);
    pid_t const pid = ::vfork();
    if (pid == 0) {
        ::execv(path, vector.data());
        ::_exit(kExecFailedStatus);
    }
    return pid;
}

pid_t StartShell(std::string const& command) {
    char const* const shell = std::getenv("SHELL");
    std::string const path = shell != nullptr ? shell : "/bin/sh";
    std::string const name = FileNameOf(path);
    pid_t pid = (name == "csh" || name == "tcsh")
                    ? Execute(path.c_str(), {name, "-f", "-c", command})
                    : Execute(path.c_str(), {name, "-c", command});
    if (pid == -1) {
        pid = Execute("/bin/sh", {"sh", "-c", command});
    }
    return pid;
}

template <class Container>
void* SpawnProgram(QZ_TString const& program, Container const& arguments) {
    std::string const path = program.c_str();
    std::vector<std::string> texts{FileNameOf(path)};
    for (QZ_TConstIterator it(arguments); !it.IsDone(); it.Next()) {
        texts.emplace_back(QZ_DynamicCastTo<QZ_TString>(it.Value()).c_str());
    }
    std::vector<char*> const vector = ArgumentVector(texts);
    pid_t pid = 0;
    // The caller's environment: a desktop program needs PATH, HOME, DISPLAY and the rest.
    int const error = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, vector.data(), environ);
    if (error != 0) {
        errno = error;
        QZ_THROW_DATA(QZ_ECouldNotCreateProcess, program, QZ_TAny(arguments));
    }
    ProcessInfo* const record = NewRecord(pid);
    Enter(record);
    return record;
}

}  // namespace

// --- the process handle functions ---------------------------------------------------------

namespace qz_process {

bool Initialize() {
    struct sigaction action {};
    action.sa_handler = &OnChildEnded;
    sigemptyset(&action.sa_mask);
    // Restarted calls: a child's end must not make unrelated blocking calls fail with EINTR.
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (::sigaction(SIGCHLD, &action, nullptr) != 0) {
        std::fputs("Failed to install SIGCHLD handler\n", stderr);
        return false;
    }
    static std::once_flag forkHandler;
    std::call_once(forkHandler, [] { ::pthread_atfork(nullptr, nullptr, &ForgetParentsChildren); });
    return true;
}

void* MakeProcess(char const* command) {
    std::string const text = command != nullptr ? command : "exit";
    pid_t pid = StartShell(text);
    if (pid == -1) {
        if (command != nullptr) {
            QZ_THROW_DATA(QZ_ECouldNotCreateProcess, "", command);
        }
        pid = 0;
    }
    ProcessInfo* const record = NewRecord(pid);
    if (pid > 0) {
        Enter(record);
    }
    return record;
}

void* MakeProcess(QZ_TString const& program, QZ_TList const& arguments) {
    return SpawnProgram(program, arguments);
}

void* MakeProcess(QZ_TString const& program, QZ_TArray const& arguments) {
    return SpawnProgram(program, arguments);
}

void FreeProcessInfo(void* handle) {
    ProcessInfo* const record = Record(handle);
    if (record == nullptr) {
        return;
    }
    ProcessTable& table = Table();
    {
        std::lock_guard<QZ_TMutex> lock(table.mutex);
        auto const it = table.map.find(record->pid);
        if (it != table.map.end() && it->second == record) {
            table.map.erase(it);
            if (!record->reaped) {
                table.orphans.insert(record->pid);
            }
        }
    }
    DeleteRecord(record);
}

int JoinProcess(void* handle) {
    ProcessInfo& record = *Record(handle);
    if (record.pid <= 0) {
        record.finished = true;
        return record.result;
    }
    ProcessTable& table = Table();
    {
        std::unique_lock<QZ_TMutex> lock(table.mutex);
        // Collected already: the id may be a newer child's by now.
        if (record.reaped) {
            record.finished = true;
            return record.result;
        }
        // A child of the table is reaped there, also when this record came from Find: waiting
        // for it here as well would take its status from the other record.
        if (ProcessInfo* const entry = EntryFor(table, record.pid)) {
            while (!entry->reaped) {
                Collect(*entry, WNOHANG);
                if (!entry->reaped) {
                    table.changed.wait_for(lock, kJoinPoll);
                    if (EntryFor(table, record.pid) != entry) {
                        break;  // freed meanwhile by its owner
                    }
                }
            }
            if (EntryFor(table, record.pid) == entry) {
                record.result = entry->result.load();
            }
            record.reaped = true;
            record.finished = true;
            return record.result;
        }
    }
    Collect(record, 0);
    return record.result;
}

void KillProcess(void* handle) {
    ProcessInfo& record = *Record(handle);
    if (record.pid <= 0) {
        return;
    }
    ProcessTable& table = Table();
    std::lock_guard<QZ_TMutex> lock(table.mutex);
    // Its id may belong to another process by now.
    if (record.reaped) {
        return;
    }
    if (::kill(record.pid, SIGKILL) != 0) {
        QZ_THROW(QZ_ECouldNotKillProcess);  // errno still tells why
    }
    record.finished = true;
}

bool ProcessRunning(void* handle) {
    return !Record(handle)->finished;
}

int ProcessResult(void* handle) {
    return Record(handle)->result;
}

QZ_TAny ProcessPID(void* handle) {
    return QZ_TAny(static_cast<unsigned int>(Record(handle)->pid));
}

QZ_TString ProcessName(void* handle) {
    return QZ_TString(qz_platform::ProcessName(Record(handle)->pid).c_str());
}

void* ProcessFind(QZ_TAny const& id) {
    return NewRecord(static_cast<int>(static_cast<unsigned int>(id)));
}

void* ProcessGetCurrent(void* handle) {
    if (handle != nullptr && Record(handle)->pid == ::getpid()) {
        return handle;
    }
    // Never in the table: freed without it.
    if (handle != nullptr) {
        DeleteRecord(Record(handle));
    }
    return NewRecord(::getpid());
}

}  // namespace qz_process

// --- the class ------------------------------------------------------------------------------

QZ_IMPLEMENT_CLASS_HOOK(QZ_TProcess, QZ_TObject)

bool QZ_TProcess::QZ_Initialize() {
    return qz_process::Initialize();
}

QZ_TProcess::QZ_TProcess() : mProcessInfo(nullptr) {}

QZ_TProcess::QZ_TProcess(char const* command) : mProcessInfo(nullptr) {
    operator=(command);
}

QZ_TProcess::QZ_TProcess(QZ_TString const& program, QZ_TList const& arguments)
    : mProcessInfo(qz_process::MakeProcess(program, arguments)) {}

QZ_TProcess::QZ_TProcess(QZ_TString const& program, QZ_TArray const& arguments)
    : mProcessInfo(qz_process::MakeProcess(program, arguments)) {}

QZ_TProcess::~QZ_TProcess() {
    qz_process::FreeProcessInfo(mProcessInfo);
}

void* QZ_TProcess::BoundRecord() const {
    if (mProcessInfo == nullptr) {
        errno = 0;
        QZ_THROW(QZ_EProcessNotBound);
    }
    return mProcessInfo;
}

QZ_TProcess& QZ_TProcess::operator=(char const* command) {
    if (mProcessInfo != nullptr) {
        errno = 0;
        QZ_THROW_DATA(QZ_EProcessAlreadyBound, "", command);
    }
    mProcessInfo = qz_process::MakeProcess(command);
    return *this;
}

QZ_TProcess& QZ_TProcess::Join() {
    qz_process::JoinProcess(BoundRecord());
    return *this;
}

QZ_TProcess& QZ_TProcess::Kill() {
    qz_process::KillProcess(BoundRecord());
    return *this;
}

bool QZ_TProcess::IsRunning() const {
    return qz_process::ProcessRunning(BoundRecord());
}

int QZ_TProcess::Result() const {
    return qz_process::ProcessResult(BoundRecord());
}

QZ_TAny QZ_TProcess::ProcessID() const {
    return qz_process::ProcessPID(BoundRecord());
}

QZ_TString QZ_TProcess::GetName() const {
    return qz_process::ProcessName(BoundRecord());
}

QZ_TProcess* QZ_TProcess::Find(QZ_TAny const& id) {
    auto* process = new QZ_TProcess();
    process->mProcessInfo = qz_process::ProcessFind(id);
    return process;
}

QZ_TProcess& QZ_TProcess::CurrentProcess() {
    static QZ_TProcess current;
    static std::once_flag bound;
    std::call_once(bound, [] { current.mProcessInfo = qz_process::ProcessGetCurrent(nullptr); });
    // Only a forked process, whose one thread is the caller, rebinds.
    if (Record(current.mProcessInfo)->pid != ::getpid()) {
        current.mProcessInfo = qz_process::ProcessGetCurrent(current.mProcessInfo);
    }
    return current;
}
