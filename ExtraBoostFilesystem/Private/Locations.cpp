/*
 * Answers where the program's files belong, by combining the stored identity and overrides with
 * what the platform layer reports about the user, the machine and the executable. Overrides win
 * over derived folders. The per-process temporary folder takes the most care: the first request
 * clears leftovers of dead processes, then a folder shared by all users is ensured and a private
 * one inside it. Those two are checked without following links, since other users can write to the
 * place where they lie.
 */
#include "ExtraBoostFilesystem/Locations.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "Unicode.h"
#include "qz_folders.h"

namespace fs = boost::filesystem;

namespace ExtraBoostFilesystem {
namespace {

std::string gCompanyName = "Quarnel";
std::string gDNSFriendlyCompanyName = "quarnel";
// Empty means not known yet; ApplicationName() then fills it.
std::string gApplicationName;
// Without a value, TempDirectory() searches for a folder at each call.
std::optional<fs::path> gTempDirectory;
fs::path sApplicationResourcesDirectory;

// Takes an errno value, which the callers pass on right after the failed call.
[[noreturn]] void ThrowFileSystemError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path,
                               boost::system::error_code(error, boost::system::system_category()));
}

// Creates the folder when it is missing, as the system's "create" flag of a standard folder does:
// a failure throws, and a creation that reports nothing created gives false.
bool EnsureFolder(const fs::path& folder) {
    if (fs::exists(folder)) {
        return true;
    }
    return fs::create_directories(folder);
}

// The shared folder that holds the per-process folders of every user of the machine: sticky and
// writable by all (as the temporary folder itself), so that users cannot remove or rename each
// other's folders. An existing entry must be a real folder, never a link planted in its place.
void EnsureSharedPidsFolder(const fs::path& folder) {
    // Creating first and asking afterwards leaves no gap between a check and the creation: of two
    // processes that start together, one creates the folder and the other gets EEXIST. The umask
    // can take bits from the mode given to mkdir, so chmod sets 01777 afterwards.
    if (mkdir(folder.c_str(), 0700) == 0) {
        if (chmod(folder.c_str(), 01777) != 0) {
            ThrowFileSystemError("Cannot open the process folders to all users", folder, errno);
        }
        return;
    }
    if (errno != EEXIST) {
        ThrowFileSystemError("Cannot create the process folders", folder, errno);
    }
    // lstat describes a link itself and not its target, so a link to a folder fails the test
    // below.
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0) {
        ThrowFileSystemError("Cannot read the process folders", folder, errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        ThrowFileSystemError("The process folders are not a folder", folder, ENOTDIR);
    }
}

// The folder of one process: private to this user (0700), and an existing one is used only when it
// is a real folder that this user owns.
void EnsurePrivateFolder(const fs::path& folder) {
    if (mkdir(folder.c_str(), 0700) == 0) {
        return;
    }
    // EEXIST is the usual case from the second call of a process on, and also when an ended
    // process had the same id.
    if (errno != EEXIST) {
        ThrowFileSystemError("Cannot create the process folder", folder, errno);
    }
    struct stat status {};
    if (lstat(folder.c_str(), &status) != 0) {
        ThrowFileSystemError("Cannot read the process folder", folder, errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        ThrowFileSystemError("The process folder is not a folder", folder, ENOTDIR);
    }
    // New folders belong to the effective user, so that is the id to compare with.
    if (status.st_uid != geteuid()) {
        ThrowFileSystemError("The process folder belongs to another user", folder, EPERM);
    }
}

// The process id that a folder's name stands for, read as std::stoi reads it.
std::optional<pid_t> ProcessIdOfName(const fs::path& name) {
    try {
        // «1234» gives 1234. A name without leading digits and a number too large for int throw
        // invalid_argument and out_of_range, both logic errors, and so give no id.
        return static_cast<pid_t>(std::stoi(name.stem().string()));
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
}

// Removes the folders of this user's processes that no longer run; links and folders of other
// users are never touched, and a folder that cannot be removed is left.
void RemoveExpiredTempDirectories() {
    fs::path const folder = TempDirectory() / (CompanyName() + "PIDs");
    boost::system::error_code error;
    // Reads the entry itself, so a link in place of the folder ends the cleanup, as a missing
    // folder does on the first run.
    if (!fs::is_directory(fs::symlink_status(folder, error))) {
        return;
    }
    // Collected first and removed after the loop, so that the folder does not change while it is
    // being read.
    std::vector<fs::path> expired;
    // A read error ends the loop without throwing; what was collected until then is still removed.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        fs::path const entry = it->path();
        struct stat status {};
        if (lstat(entry.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != geteuid()) {
            continue;
        }
        std::optional<pid_t> const pid = ProcessIdOfName(entry.filename());
        // This process is running, so its own folder stays.
        if (pid && !qz_platform::ProcessIsRunning(*pid)) {
            expired.push_back(entry);
        }
    }
    for (const fs::path& entry : expired) {
        // The error is overwritten and not looked at, so one stubborn folder does not stop the
        // rest.
        fs::remove_all(entry, error);
    }
}

fs::path OrEmpty(const std::string& text) {
    return text.empty() ? fs::path() : fs::path(text);
}

}  // namespace

std::string CompanyName() {
    return gCompanyName;
}

std::string DNSFriendlyCompanyName() {
    return gDNSFriendlyCompanyName;
}

void SetCompanyName(const std::string& companyName, const std::string& dnsFriendlyCompanyName) {
    gCompanyName = companyName;
    gDNSFriendlyCompanyName = dnsFriendlyCompanyName;
}

std::string ApplicationName() {
    if (gApplicationName.empty()) {
        std::string name = qz_platform::RegisteredApplicationName();
        // Whichever name is found is stored, so a name registered later goes unnoticed until
        // SetApplicationName() clears the stored one.
        gApplicationName = name.empty() ? qz_platform::ProcessName() : std::move(name);
    }
    return gApplicationName;
}

void SetApplicationName(const std::string& name) {
    gApplicationName = name;
}

fs::path UserDirectory() {
    return OrEmpty(qz_platform::HomeDirectory());
}

fs::path UserDocumentsDirectory() {
    return OrEmpty(qz_platform::XdgUserDirectory("DOCUMENTS", "Documents"));
}

fs::path DesktopDirectory() {
    return OrEmpty(qz_platform::XdgUserDirectory("DESKTOP", "Desktop"));
}

fs::path UserApplicationDataDirectory() {
    return OrEmpty(qz_platform::XdgBaseDirectory(qz_platform::XdgBase::Data)) / ApplicationName();
}

fs::path UserPreferencesDirectory() {
    return OrEmpty(qz_platform::XdgBaseDirectory(qz_platform::XdgBase::Config));
}

// With the initial company and an application named «Demo», the file is «com.quarnel.Demo.plist».
fs::path UserPreferencesFile() {
    return UserPreferencesDirectory() /
           ("com." + DNSFriendlyCompanyName() + "." + ApplicationName() + ".plist");
}

fs::path UserSharedDirectory() {
    return OrEmpty(qz_platform::Machine().users) / "Shared";
}

fs::path ProgramDataDirectory() {
    fs::path const users = OrEmpty(qz_platform::Machine().users);
    if (users.empty()) {
        return fs::path();
    }
    fs::path const shared = users / "Shared";
    // Unlike UserSharedDirectory(), this makes sure that the folder is there; an empty path tells
    // the caller that it was not created.
    if (!EnsureFolder(shared)) {
        return fs::path();
    }
    return shared / CompanyName();
}

fs::path CommonProgramFilesDirectory() {
    return OrEmpty(qz_platform::Machine().applicationData);
}

fs::path ProgramFilesDirectory() {
    return OrEmpty(qz_platform::Machine().applications);
}

fs::path CurrentDirectory() {
    std::vector<char> buffer(256);
    // ERANGE means that the buffer is too small, and it doubles until the path fits: a path of 300
    // bytes fails with 256 and succeeds with 512. Other errors would not go away with more room,
    // so they end the loop.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno == ENOMEM) {
            throw std::bad_alloc();
        }
        if (errno != ERANGE) {
            throw std::runtime_error("current working directory is inaccessible");
        }
        buffer.resize(buffer.size() * 2);
    }
    return fs::path(buffer.data());
}

fs::path ApplicationDirectory() {
    std::string const executable = qz_platform::ExecutablePath();
    if (executable.empty()) {
        return fs::path();
    }
    return fs::path(Private::ToNFC(executable)).parent_path();
}

fs::path ApplicationBinariesDirectory() {
    return ApplicationDirectory() / "Contents" / "MacOS";
}

fs::path ApplicationResourcesDirectory() {
    if (!sApplicationResourcesDirectory.empty()) {
        return sApplicationResourcesDirectory;
    }
    return ApplicationDirectory() / "Contents" / "Resources";
}

// For «Demo» and the initial company this is «Quarnel/Demo.log» below the user's state folder. The
// path is empty when there is no such folder or it was not created.
fs::path ApplicationLogFile() {
    fs::path const logs = OrEmpty(qz_platform::XdgBaseDirectory(qz_platform::XdgBase::State));
    if (logs.empty() || !EnsureFolder(logs)) {
        return fs::path();
    }
    return logs / CompanyName() / (ApplicationName() + ".log");
}

// The order is the folder set by the program, TMPDIR when it names something that exists,
// /var/tmp/, and last /tmp, which is returned unchecked.
fs::path TempDirectory() {
    if (gTempDirectory) {
        return *gTempDirectory;
    }
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && fs::exists(tmpdir)) {
        return fs::path(tmpdir);
    }
    if (fs::exists("/var/tmp/")) {
        return fs::path("/var/tmp/");
    }
    return fs::path("/tmp");
}

fs::path ProcessSpecificTempDirectory() {
    static std::once_flag expiredTempDirectoriesHaveBeenRemoved;
    // Runs before this process has a folder of its own. An exception leaves the flag unset, so the
    // next call tries again. A temporary folder set after a successful run is not cleaned.
    std::call_once(expiredTempDirectoriesHaveBeenRemoved, RemoveExpiredTempDirectories);
    fs::path const pids = TempDirectory() / (CompanyName() + "PIDs");
    // The shared folder must come first, because mkdir creates a single level.
    EnsureSharedPidsFolder(pids);
    fs::path const own = pids / std::to_string(getpid());
    EnsurePrivateFolder(own);
    return own;
}

// A missing folder is ignored and an earlier setting stays in force.
void SetTempDirectory(const fs::path& folder) {
    boost::system::error_code error;
    if (fs::exists(fs::status(folder, error))) {
        gTempDirectory = folder;
    }
}

void SetApplicationResourcesDirectory(const fs::path& folder) {
    sApplicationResourcesDirectory = folder;
}

}  // namespace ExtraBoostFilesystem
