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
// Durability: the new contents go to a temporary file in the same folder, which is flushed to
// disk and then renamed over the settings file. After a crash or a failed write the settings
// file holds either the old table or the new one, never a part of either.

#include "cs_system.h"

#include "cs_utils.h"
#include "logging/Logging.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace CorvaneSyncer {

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

}  // namespace

void System::Configure(boost::filesystem::path const& path) {
    std::unique_lock lock(sMutex);
    sPropertiesPath = path;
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
    std::string contents;
    for (auto const& [key, value] : sProperties) {
        contents += key;
        contents += '=';
        contents += value;
        contents += '\n';
    }
    std::string const path = sPropertiesPath.string();
    std::string tmp = path + ".XXXXXX";
    int const fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        logSaveFailure(path, errno);
        return;
    }
    struct stat old {};
    mode_t const mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, contents) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        logSaveFailure(path, error);
        return;
    }
    syncFolder(sPropertiesPath.parent_path().empty() ? std::string(".")
                                                     : sPropertiesPath.parent_path().string());
}

}  // namespace CorvaneSyncer
