// The short name of a process, given its id, from the /proc file system.
//
// The kernel's own command name ("comm") is cut to 15 bytes, so it is the last resort: first the
// file name of the executable ("exe", readable for processes this user may trace), then the file
// name of the process's first argument ("cmdline", readable for every process), then "comm".
#ifndef QZ_PROCNAME_H
#define QZ_PROCNAME_H

#include <string>

namespace qz_platform {

// The name of process pid, read below procRoot (the real /proc unless a test points it at a
// fixture tree with <pid>/exe, <pid>/cmdline and <pid>/comm). Empty when the process does not
// exist or tells nothing.
std::string ProcessName(int pid, std::string const& procRoot = "/proc");

}  // namespace qz_platform

#endif
