#pragma once
// Helpers shared by the engine's source files; no caller outside the engine uses them.

#include "ExtraBoostFilesystem/Uri.h"

#include <boost/filesystem/operations.hpp>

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
};

// A copy that is missing reads as time 0. One whose status cannot be read (a link loop, an I/O
// error) is an error: read as missing it would have an UPLOAD delete the server's copy.
inline MirrorCopy readMirrorCopy(boost::filesystem::path const& path) {
    boost::system::error_code ec;
    auto const status = boost::filesystem::status(path, ec);
    if (status.type() == boost::filesystem::status_error) {
        throw boost::filesystem::filesystem_error("Cannot read the mirror copy", path, ec);
    }
    if (!boost::filesystem::exists(status)) {
        return {};
    }
    MirrorCopy copy;
    copy.time = boost::filesystem::last_write_time(path);
    if (boost::filesystem::is_regular_file(status)) {
        copy.size = boost::filesystem::file_size(path);
    }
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
