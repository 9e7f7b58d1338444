// Child processes, the calling process and any process by id.
//
// A child is started either as a command line through the user's shell ("SHELL", else /bin/sh)
// or as a program file with a list or array of text arguments; it gets the caller's environment.
// The library reaps only its own children: a SIGCHLD wakes its reaper, which waits for the ids
// of the children started here and for no others, so std::system, popen and other code keep
// their children's statuses. A result is the exit status (0..255) of a child that exited, or
// minus the number of the signal that ended it.
//
// An object is unbound (default construction) or bound to one process record for the rest of its
// life. Destroying it leaves the child alone; its end is still reaped.
#ifndef QZ_TPROCESS_H
#define QZ_TPROCESS_H

#include "qz_tany.h"
#include "qz_tobject.h"
#include "qz_tstring.h"

class QZ_TList;
class QZ_TArray;

class QZ_TProcess : public QZ_TObject {
    QZ_CLASS(QZ_TProcess)

    // Installs the SIGCHLD handler; false (after a line on standard error) when it cannot.
    static bool QZ_Initialize();

    QZ_TProcess();
    // Starts the command through the shell (none: the shell just exits).
    explicit QZ_TProcess(char const* command);
    // Starts the program file (no PATH search) with the texts as its arguments after its own
    // name. QZ_ECouldNotCreateProcess (message: the path) when it cannot be started;
    // QZ_EIllegalCast, before anything starts, for an argument that is no text.
    QZ_TProcess(QZ_TString const& program, QZ_TList const& arguments);
    QZ_TProcess(QZ_TString const& program, QZ_TArray const& arguments);
    QZ_TProcess(QZ_TProcess const&) = delete;
    QZ_TProcess& operator=(QZ_TProcess const&) = delete;
    ~QZ_TProcess() override;

    // Binds an unbound object to the command started through the shell;
    // QZ_EProcessAlreadyBound on a bound one, QZ_ECouldNotCreateProcess when no shell starts.
    virtual QZ_TProcess& operator=(char const* command);
    // All of these throw QZ_EProcessNotBound on an unbound object.
    // Waits until the process has ended (at once when it is no child of this process).
    virtual QZ_TProcess& Join();
    // SIGKILL; the process counts as ended at once, its result (-9) follows when it is reaped.
    // A child already reaped gets no signal. QZ_ECouldNotKillProcess when sending fails.
    virtual QZ_TProcess& Kill();
    virtual bool IsRunning() const;
    virtual int Result() const;
    // The process id, as an unsigned 32-bit value.
    virtual QZ_TAny ProcessID() const;
    // The process's short name; empty when it does not exist or cannot be asked.
    virtual QZ_TString GetName() const;

    // A new object (the caller's) for the id, read as unsigned 32-bit; the process need not
    // exist.
    static QZ_TProcess* Find(QZ_TAny const& id);
    // The calling process (after a fork: the forked one).
    static QZ_TProcess& CurrentProcess();

  private:
    void* BoundRecord() const;

    void* mProcessInfo;
};

// The process handle functions under the class: a handle is the record of one process.
namespace qz_process {

bool Initialize();
void* MakeProcess(char const* command);
void* MakeProcess(QZ_TString const& program, QZ_TList const& arguments);
void* MakeProcess(QZ_TString const& program, QZ_TArray const& arguments);
void FreeProcessInfo(void* handle);
int JoinProcess(void* handle);
void KillProcess(void* handle);
bool ProcessRunning(void* handle);
int ProcessResult(void* handle);
QZ_TAny ProcessPID(void* handle);
QZ_TString ProcessName(void* handle);
void* ProcessFind(QZ_TAny const& id);
// The handle when it names the calling process, else (freeing it) a new one that does.
void* ProcessGetCurrent(void* handle);

}  // namespace qz_process

#endif
