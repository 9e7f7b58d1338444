// Runs a test body under a lowered inotify watch limit: in a child process with a user namespace
// of its own, whose limit (/proc/sys/user/max_inotify_watches) is set there, so the machine's own
// limit is never changed.
#ifndef QZ_WATCH_LIMIT_H
#define QZ_WATCH_LIMIT_H

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace qz_test {

enum class WatchLimitRun { Passed, Failed, NotHere };

// `body` runs in the child and says whether it passed; the child ends without running any
// destructor of the parent's objects. NotHere when no such namespace can be made (a process with
// threads, such as one under ThreadSanitizer, cannot enter one).
inline WatchLimitRun RunWithWatchLimit(int limit, std::function<bool()> const& body) {
    pid_t const child = fork();
    if (child < 0) {
        return WatchLimitRun::NotHere;
    }
    if (child == 0) {
        if (unshare(CLONE_NEWUSER) != 0) {
            _exit(77);
        }
        std::ofstream file("/proc/sys/user/max_inotify_watches");
        file << limit << std::flush;
        if (!file) {
            _exit(77);
        }
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return WatchLimitRun::Failed;
    }
    switch (WEXITSTATUS(status)) {
        case 0:
            return WatchLimitRun::Passed;
        case 77:
            return WatchLimitRun::NotHere;
        default:
            return WatchLimitRun::Failed;
    }
}

}  // namespace qz_test

#endif
