#include "cs_downloadleftovers.h"

#include <boost/filesystem/operations.hpp>

#include "qz_writers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace fs = boost::filesystem;

namespace CorvaneSyncer {
namespace {

bool IsLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Only the user's own regular files: a shared TEMP folder may hold another user's downloads,
// and a link may lead anywhere.
bool IsOwnRegularFile(fs::path const& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_uid == ::geteuid();
}

}  // namespace

bool IsTemporaryDownloadName(std::string_view name) {
    constexpr std::size_t kGroups = 4;
    constexpr std::size_t kGroupSize = 4;
    for (std::size_t group = 0; group < kGroups; ++group) {
        if (name.size() < kGroupSize + 1 ||
            !std::all_of(name.begin(), name.begin() + kGroupSize, IsLowerHex) ||
            name[kGroupSize] != '-')
            return false;
        name.remove_prefix(kGroupSize + 1);
    }
    return !name.empty() && std::all_of(name.begin(), name.end(), IsDigit);
}

std::size_t RemoveDownloadLeftovers(fs::path const& tempRoot) {
    boost::system::error_code ec;
    fs::directory_iterator entry(tempRoot, ec);
    std::size_t removed = 0;
    for (; !ec && entry != fs::directory_iterator(); entry.increment(ec)) {
        fs::path const& path = entry->path();
        if (!IsTemporaryDownloadName(path.filename().string()) || !IsOwnRegularFile(path))
            continue;
        // A download still being written belongs to a live agent of this user that serves
        // another port with the same mirror; a killed one holds nothing open.
        if (qz_platform::HeldOpenForWriting(path.string()).value_or(false))
            continue;
        boost::system::error_code ignored;
        removed += fs::remove(path, ignored) ? 1 : 0;
    }
    return removed;
}

}  // namespace CorvaneSyncer
