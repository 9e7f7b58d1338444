// The thread facts the library's thread object needs beyond pthreads: the kernel's id of a
// thread, which thread is the process's main one, and a scheduling weight on a thread.
//
// A weight is a relative share of the processor, 100 being a normal thread. Linux expresses the
// same thing as a thread's niceness, where each step changes the share by a factor of 1.25, so a
// weight is applied as the nearest niceness (-20..19).
#ifndef QZ_TASK_H
#define QZ_TASK_H

#include <cstdint>

namespace qz_platform {

// The kernel's id of the calling thread (unique among the live threads of the machine).
long CurrentTaskId();

// Whether the calling thread is its process's main thread: the one whose id is the process id.
// After a fork that is the thread that forked.
bool IsMainTask();

// The niceness that gives a thread the share of the weight: 0 for 100, -10 for 1000, 19 (the
// least share) for 0.
int NiceForWeight(std::uint32_t weight);

// Gives the thread with the kernel id the niceness of the weight. Raising a share needs the
// right to; a refusal is not reported, the thread keeps its share.
void ApplyTaskWeight(long taskId, std::uint32_t weight);

}  // namespace qz_platform

#endif
