// Whether some process holds a file open for writing. On Linux any file can be opened for
// reading while it is being written, so the open tells nothing; a read lease does: the kernel
// grants one only while no process (this one included) has the file open for writing.
#ifndef QZ_WRITERS_H
#define QZ_WRITERS_H

#include <optional>
#include <string>

namespace qz_platform {

// True while a writer holds the file open, false when none does. No value when a lease cannot
// tell: the file is gone or no regular file, this user neither owns it nor has CAP_LEASE, or its
// file system takes no leases. The lease is given back at once.
std::optional<bool> HeldOpenForWriting(std::string const& path);

}  // namespace qz_platform

#endif
