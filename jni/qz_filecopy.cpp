/*
 * Copies one file through open descriptors in a fixed order: contents, extended attributes, then
 * owner, mode and times. Each step returns 0 or an errno value, and the first nonzero result ends
 * the copy and is passed up unchanged. Whether this call created the target decides both if it is
 * checked against the source and truncated beforehand, and if it is removed after a failure.
 */
#include "qz_filecopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace qz_jni {

namespace {

// Owns one descriptor; a negative value means none is held, so a failed open can be wrapped first
// and checked afterwards.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the outcome: on some file systems a failed write shows only here.
    int Close() {
        int const result = ::close(fd_);
        // Cleared even when close fails, so that the destructor does not close a number that may
        // by then belong to another file.
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// Keeps a failed step from being reported as 0, which the callers read as success.
int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

int CopyByReadWrite(int from, int to) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t const got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return ErrnoOr(EIO);
        }
        if (got == 0) {
            return 0;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t const put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0) {
                return ErrnoOr(EIO);
            }
            done += put;
        }
    }
}

// copy_file_range lets the file system share or copy extents itself; where it cannot be used
// between these two files, the bytes are moved by hand.
int CopyContents(int from, int to) {
    bool copiedAny = false;
    for (;;) {
        // Null offsets make the call use and advance both descriptors' own positions, so each
        // round continues where the last one stopped. A 2.5 GiB file takes at least three rounds,
        // then one that returns 0 at the end.
        ssize_t const copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (copied > 0) {
            copiedAny = true;
            continue;
        }
        if (copied == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        bool const unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                 errno == EOPNOTSUPP || errno == EPERM;
        // The manual loop is entered only before the first byte has moved, with both positions
        // still at the start; after that, the same errors count as failures.
        if (!unsupported || copiedAny) {
            return ErrnoOr(EIO);
        }
        return CopyByReadWrite(from, to);
    }
}

bool MayBeLeftOut(std::string_view name, int error) {
    if (error == ENOTSUP) {
        return true;
    }
    bool const privileged = name.starts_with("security.") || name.starts_with("trusted.");
    return privileged && (error == EPERM || error == EACCES);
}

int CopyExtendedAttributes(int from, int to) {
    ssize_t const listSize = ::flistxattr(from, nullptr, 0);
    if (listSize < 0) {
        return errno == ENOTSUP ? 0 : ErrnoOr(EIO);
    }
    std::vector<char> names(static_cast<std::size_t>(listSize));
    ssize_t const listed = ::flistxattr(from, names.data(), names.size());
    if (listed < 0) {
        return ErrnoOr(EIO);
    }
    std::vector<char> value;
    for (std::size_t pos = 0; pos < static_cast<std::size_t>(listed);) {
        char const* const name = names.data() + pos;
        // Names lie end to end, each closed by a NUL: for "user.a" and "user.bc" pos goes 0, 7,
        // 15, and 15 is the listed length.
        pos += std::string_view(name).size() + 1;
        ssize_t const size = ::fgetxattr(from, name, nullptr, 0);
        if (size < 0) {
            return ErrnoOr(EIO);
        }
        value.resize(static_cast<std::size_t>(size));
        ssize_t const got = ::fgetxattr(from, name, value.data(), value.size());
        if (got < 0) {
            return ErrnoOr(EIO);
        }
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0 &&
            !MayBeLeftOut(name, errno)) {
            return ErrnoOr(EIO);
        }
    }
    return 0;
}

int CopyStatus(int to, struct stat const& status) {
    if (::fchown(to, status.st_uid, status.st_gid) != 0 && errno != EPERM) {
        return ErrnoOr(EIO);
    }
    // After the owner: a change of owner clears the set-user-id and set-group-id bits.
    if (::fchmod(to, status.st_mode & 07777) != 0) {
        return ErrnoOr(EIO);
    }
    // Set after the contents are written, since a write moves the modification time to now.
    struct timespec const times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(to, times) != 0) {
        return ErrnoOr(EIO);
    }
    return 0;
}

// Opens the target for writing; created tells whether this call made it.
int OpenTarget(std::string const& target, bool exclusive, int& fd, bool& created) {
    // Owner-only until the copy is complete, so that nobody reads a half-made file.
    constexpr mode_t kPrivate = 0600;
    // The exclusive open comes first because its success proves that this call made the file. The
    // second open has no O_CREAT, so a target that vanishes in between gives ENOENT.
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivate);
    if (fd >= 0) {
        created = true;
        return 0;
    }
    if (errno != EEXIST || exclusive) {
        return ErrnoOr(EIO);
    }
    created = false;
    fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    return fd >= 0 ? 0 : ErrnoOr(EIO);
}

int CopyInto(int from, struct stat const& status, Fd& to, bool created) {
    if (!created) {
        struct stat existing {};
        if (::fstat(to.get(), &existing) != 0) {
            return ErrnoOr(EIO);
        }
        // Device and inode identify the file itself, so a hard or symbolic link to the source is
        // caught too, which comparing the paths would miss.
        if (existing.st_dev == status.st_dev && existing.st_ino == status.st_ino) {
            return EINVAL;
        }
        if (::ftruncate(to.get(), 0) != 0) {
            return ErrnoOr(EIO);
        }
    }
    if (int const error = CopyContents(from, to.get())) {
        return error;
    }
    if (int const error = CopyExtendedAttributes(from, to.get())) {
        return error;
    }
    if (int const error = CopyStatus(to.get(), status)) {
        return error;
    }
    return to.Close() == 0 ? 0 : ErrnoOr(EIO);
}

}  // namespace

int CopyFileWithMetadata(std::string const& source, std::string const& target, bool exclusive) {
    errno = 0;
    Fd const from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (from.get() < 0) {
        return ErrnoOr(EIO);
    }
    struct stat status {};
    if (::fstat(from.get(), &status) != 0) {
        return ErrnoOr(EIO);
    }
    // A directory opens read-only without error, so it is turned away here, before any target is
    // created.
    if (S_ISDIR(status.st_mode)) {
        return EISDIR;
    }
    int fd = -1;
    bool created = false;
    if (int const error = OpenTarget(target, exclusive, fd, created)) {
        return error;
    }
    Fd to(fd);
    int const error = CopyInto(from.get(), status, to, created);
    if (error != 0 && created) {
        ::unlink(target.c_str());
    }
    return error;
}

}  // namespace qz_jni
