#pragma once
// Helpers shared by the engine's source files; no caller outside the engine uses them.

#include "ExtraBoostFilesystem/Uri.h"

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace CorvaneSyncer::internal {

// Every server request of the engine but a file transfer waits this long for its answer.
constexpr int kRequestTimeoutMs = 240000;

struct MirrorCopy {
    std::time_t time = 0;  // 0: there is no mirror copy
    std::uint64_t size = 0;
    // What tells this copy from a later save of the same size and second: which file it is and
    // when its data and its status last changed, to the nanosecond.
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(MirrorCopy const& other) const {
        auto const same = [](timespec const& a, timespec const& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return time == other.time && size == other.size && device == other.device &&
               inode == other.inode && same(modified, other.modified) &&
               same(changed, other.changed);
    }
};

// A copy that is missing reads as time 0. One whose status cannot be read (a link loop, an I/O
// error) is an error: read as missing it would have an UPLOAD delete the server's copy.
inline MirrorCopy readMirrorCopy(boost::filesystem::path const& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        int const error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return {};
        }
        throw boost::filesystem::filesystem_error(
            "Cannot read the mirror copy", path,
            boost::system::error_code(error, boost::system::system_category()));
    }
    MirrorCopy copy;
    copy.time = info.st_mtim.tv_sec;
    copy.size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    copy.device = info.st_dev;
    copy.inode = info.st_ino;
    copy.modified = info.st_mtim;
    copy.changed = info.st_ctim;
    return copy;
}

inline std::string schemeOf(ExtraBoostFilesystem::Uri const& url) {
    return std::string(url.scheme().value_or(""));
}

inline std::int64_t millisecondsSince(std::chrono::system_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                                 start)
        .count();
}

}  // namespace CorvaneSyncer::internal
