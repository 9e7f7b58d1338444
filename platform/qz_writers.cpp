#include "qz_writers.h"

#include "Private/qz_descriptor.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace qz_platform {

std::optional<bool> HeldOpenForWriting(std::string const& path) {
    // Non-blocking: an open that breaks another process's lease would otherwise wait for it.
    Descriptor const fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        return errno == EWOULDBLOCK ? std::optional<bool>(true) : std::nullopt;
    }
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return false;
    }
    if (errno == EAGAIN) {
        return true;
    }
    return std::nullopt;  // EACCES, EINVAL (no regular file, no lease support), ...
}

}  // namespace qz_platform
