// Settings file format (text, bytes as they are, usually UTF-8):
//   - one setting per line: key "=" value; lines end with "\n", the last one may lack it;
//   - a line whose first character is "#" is a comment ("#" elsewhere is ordinary text);
//   - a line counts only when splitting it at every "=" gives exactly two parts (either may be
//     empty); any other line is ignored;
//   - nothing is trimmed: blanks and a trailing "\r" belong to the key or the value;
//   - when a key stands on several lines the last one wins.
// The program writes every entry in byte order of the keys as key "=" value "\n"; comments,
// ignored lines and the order of the file read at start are not kept.
//
// Durability: the new contents go to a temporary file "<name>.tmp-XXXXXX" beside the file they
// replace, which is flushed to disk and then renamed over it. After a crash or a failed write
// the settings file holds either the old table or the new one, never a part of either. A
// settings file that is a symbolic link keeps its link: the file it leads to is replaced, the
// same way, beside itself. A settings file that cannot be opened for writing is left as it is.
// Temporary files of saves that never finished are removed at the next start or save; the
// writer holds a lock on its own, so a save running in another process keeps its file.

#include "cs_system.h"

#include "cs_utils.h"
#include "logging/Logging.h"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CorvaneSyncer {

namespace fs = boost::filesystem;

std::map<std::string, std::string> System::sProperties;
boost::filesystem::path System::sPropertiesPath;
std::shared_mutex System::sMutex;

namespace {

const char* const MODULE = "System";

bool writeAll(int fd, std::string const& data) {
    char const* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t const n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the rename itself survive a crash.
void syncFolder(std::string const& folder) {
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

void logSaveFailure(std::string const& path, int error) {
    LOG_LINE(1, "Failed to save settings to " << path << ": " << std::strerror(error));
}

constexpr char kTemporaryMark[] = ".tmp-";
constexpr std::size_t kTemporaryRandom = 6;  // the XXXXXX of mkostemp

// The file a save replaces: the settings path with its symbolic links followed (a relative
// target counts from the link's folder), up to the system's own limit of links.
fs::path fileToReplace(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        boost::system::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error))) {
            return path;
        }
        fs::path const target = fs::read_symlink(path, error);
        if (error) {
            return path;
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

std::string folderOf(fs::path const& file) {
    return file.parent_path().empty() ? std::string(".") : file.parent_path().string();
}

// Whether the file can be opened for writing, as the user the program runs as; a missing file
// is created by the save.
bool writable(std::string const& file, int& error) {
    int const fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    error = errno;
    return error == ENOENT;
}

// Removes the temporary files that earlier saves of the file left behind; a file whose writer
// still holds its lock is kept.
void removeLeftovers(fs::path const& file) {
    std::string const prefix = file.filename().string() + kTemporaryMark;
    boost::system::error_code error;
    for (fs::directory_iterator it(folderOf(file), error), end; !error && it != end;
         it.increment(error)) {
        std::string const name = it->path().filename().string();
        if (name.size() != prefix.size() + kTemporaryRandom ||
            name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        int const fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(it->path().c_str());
        }
        ::close(fd);
    }
}

}  // namespace

void System::Configure(boost::filesystem::path const& path) {
    std::unique_lock lock(sMutex);
    sPropertiesPath = path;
    removeLeftovers(fileToReplace(path));
    std::ifstream in(path.string());
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '#') {
            continue;
        }
        auto parts = Utils::Split(line, "=");
        if (parts.size() == 2) {
            sProperties[std::move(parts[0])] = std::move(parts[1]);
        }
    }
}

std::string System::GetProperty(std::string const& key, std::string const& defaultValue) {
    std::shared_lock lock(sMutex);
    auto const it = sProperties.find(key);
    return it == sProperties.end() ? defaultValue : it->second;
}

void System::SetProperty(std::string const& key, std::string const& value) {
    std::unique_lock lock(sMutex);
    sProperties[key] = value;
    saveLocked();
}

void System::Save() {
    std::unique_lock lock(sMutex);
    saveLocked();
}

void System::ResetForTesting() {
    std::unique_lock lock(sMutex);
    sProperties.clear();
    sPropertiesPath.clear();
}

void System::saveLocked() {
    if (sPropertiesPath.empty()) {
        return;  // not configured: the table lives in memory only
    }
    fs::path const file = fileToReplace(sPropertiesPath);
    std::string const path = file.string();
    removeLeftovers(file);
    if (int error = 0; !writable(path, error)) {
        logSaveFailure(path, error);
        return;
    }
    std::string contents;
    for (auto const& [key, value] : sProperties) {
        contents += key;
        contents += '=';
        contents += value;
        contents += '\n';
    }
    std::string tmp = path + kTemporaryMark + std::string(kTemporaryRandom, 'X');
    int const fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        logSaveFailure(path, errno);
        return;
    }
    (void)::flock(fd, LOCK_EX);  // released by the close, or by the end of a killed process
    // The new file keeps the old one's permissions and, where the program may give it, owner.
    struct stat old {};
    bool const existed = ::stat(path.c_str(), &old) == 0;
    if (existed) {
        (void)::fchown(fd, old.st_uid, old.st_gid);
    }
    mode_t const mode = existed ? (old.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, contents) && ::fsync(fd) == 0;
    int error = errno;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
    }
    ::close(fd);  // only now: the lock covers the temporary name for as long as it exists
    if (!ok) {
        logSaveFailure(path, error);
        return;
    }
    syncFolder(folderOf(file));
}

}  // namespace CorvaneSyncer
