#include "qz_task.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace qz_platform {

namespace {
constexpr int kLeastNice = 19;
constexpr int kMostNice = -20;
// The share of one niceness step in the kernel's scheduler.
constexpr double kNiceStep = 1.25;
}  // namespace

long CurrentTaskId() {
    return static_cast<long>(::gettid());
}

bool IsMainTask() {
    return ::gettid() == ::getpid();
}

int NiceForWeight(std::uint32_t weight) {
    if (weight == 0) {
        return kLeastNice;
    }
    double const steps = -std::log(weight / 100.0) / std::log(kNiceStep);
    return std::clamp(static_cast<int>(std::lround(steps)), kMostNice, kLeastNice);
}

void ApplyTaskWeight(long taskId, std::uint32_t weight) {
    if (taskId > 0) {
        // On Linux the "process" of PRIO_PROCESS is a thread when given a thread's id.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(taskId), NiceForWeight(weight));
    }
}

}  // namespace qz_platform
