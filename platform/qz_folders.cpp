/*
 * Finds the user's folders, the machine-wide folders and the identity of the running program.
 * Folder lookups go from the most specific source to the most general: an environment variable or
 * the user's configuration first, then a default joined to the home folder. An empty string
 * carries "not found" from one step to the next, so callers test for it and no exception is
 * needed. The machine folders and the registered name are process-wide state without a lock.
 */
#include "qz_folders.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace qz_platform {
namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// An empty home gives an empty result, so a missing home never turns into a path such as
// "/.cache".
std::string JoinHome(const std::string& home, const std::string& rest) {
    if (home.empty()) {
        return std::string();
    }
    return home.back() == '/' ? home + rest : home + "/" + rest;
}

// The value of one line «XDG_KEY_DIR="$HOME/Name"» of user-dirs.dirs, unquoted and with the
// backslash escapes of the shell-style quoting removed; false when the line does not assign it.
bool ParseUserDirsLine(const std::string& line, const std::string& variable, std::string& value) {
    std::size_t pos = line.find_first_not_of(" \t");
    // This is only a prefix match: for XDG_MUSIC_DIR, the line "XDG_MUSIC_DIR2=..." passes here
    // and is rejected below, where '2' stands in place of '='.
    if (pos == std::string::npos || line.compare(pos, variable.size(), variable) != 0) {
        return false;
    }
    pos += variable.size();
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos || line[pos] != '=') {
        return false;
    }
    pos = line.find_first_not_of(" \t", pos + 1);
    if (pos == std::string::npos || line[pos] != '"') {
        return false;
    }
    std::string text;
    // A backslash is skipped and the character after it taken as is, so an escaped quote does not
    // end the value.
    for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
        if (line[pos] == '\\' && pos + 1 < line.size()) {
            ++pos;
        }
        text += line[pos];
    }
    // No closing quote was met; `value` keeps what an earlier line gave it.
    if (pos >= line.size()) {
        return false;
    }
    value = text;
    return true;
}

}  // namespace

std::string HomeDirectory() {
    std::string home = Environment("HOME");
    if (!home.empty()) {
        return home;
    }
    long const suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r returns its error number directly. ERANGE means the strings of the entry did not
    // fit, so the call is repeated with twice the space.
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) {
        return std::string();
    }
    return found->pw_dir;
}

std::string XdgBaseDirectory(XdgBase kind) {
    struct Entry {
        const char* variable;
        const char* fallback;
    };
    static constexpr Entry kEntries[] = {
        {"XDG_DATA_HOME", ".local/share"},
        {"XDG_STATE_HOME", ".local/state"},
        {"XDG_CACHE_HOME", ".cache"},
        {"XDG_CONFIG_HOME", ".config"},
    };
    // The enumerator is the index, so the rows of kEntries must stay in the order of XdgBase.
    const Entry& entry = kEntries[static_cast<int>(kind)];
    std::string value = Environment(entry.variable);
    if (!value.empty() && value.front() == '/') {
        return value;
    }
    return JoinHome(HomeDirectory(), entry.fallback);
}

std::string XdgUserDirectory(const std::string& key, const std::string& fallbackName) {
    std::string const home = HomeDirectory();
    std::string const config = XdgBaseDirectory(XdgBase::Config);
    if (!config.empty()) {
        std::ifstream file(config + "/user-dirs.dirs");
        std::string const variable = "XDG_" + key + "_DIR";
        std::string line;
        std::string value;
        bool found = false;
        // The last assignment wins, as when the shell sources the file.
        while (std::getline(file, line)) {
            // The parse must stand left of the ||; the other way round, it would no longer run
            // after the first match and the first assignment would win.
            found = ParseUserDirsLine(line, variable, value) || found;
        }
        if (found) {
            // "$HOME" must end there or be followed by a slash, so "$HOMEPAGE/x" is not expanded.
            // A value that is neither this nor absolute falls through to the fallback name.
            if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
                return home + value.substr(5);
            }
            if (!value.empty() && value.front() == '/') {
                return value;
            }
        }
    }
    return JoinHome(home, fallbackName);
}

MachineFolders& Machine() {
    static MachineFolders sFolders;
    return sFolders;
}

namespace {
std::string& RegisteredName() {
    static std::string sName;
    return sName;
}
}  // namespace

void RegisterApplicationName(const std::string& name) {
    RegisteredName() = name;
}

std::string RegisteredApplicationName() {
    return RegisteredName();
}

std::string ExecutablePath() {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t const length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return std::string();
        }
        // readlink cuts a long target silently and adds no zero byte. A completely filled buffer
        // may therefore hold a cut path, and only a shorter result is accepted.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string ProcessName() {
    std::string const path = ExecutablePath();
    if (!path.empty()) {
        return path.substr(path.rfind('/') + 1);
    }
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

bool ProcessIsRunning(pid_t pid) {
    // Signal 0 delivers nothing and only runs the checks. A process that has ended but was not yet
    // waited for still counts as running.
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace qz_platform
