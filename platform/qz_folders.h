// The user's and the system's standard folders and the running program's identity, as a Linux
// desktop gives them: the XDG base-directory variables, the user-dirs.dirs file of the XDG
// user directories, the password database and /proc/self.
#ifndef QZ_FOLDERS_H
#define QZ_FOLDERS_H

#include <string>
#include <sys/types.h>

namespace qz_platform {

// $HOME when it is set and not empty, else the home folder of the effective user in the password
// database; empty when neither gives one.
std::string HomeDirectory();

enum class XdgBase {
    Data,    // $XDG_DATA_HOME, default ~/.local/share
    State,   // $XDG_STATE_HOME, default ~/.local/state
    Cache,   // $XDG_CACHE_HOME, default ~/.cache
    Config,  // $XDG_CONFIG_HOME, default ~/.config
};

// The base folder of the kind: the variable when it holds an absolute path (relative values are
// invalid by the XDG rules and ignored), else the default under the home folder; empty when there
// is no home folder either.
std::string XdgBaseDirectory(XdgBase kind);

// A user directory of xdg-user-dirs, named by its key without prefix and suffix ("DOCUMENTS" for
// XDG_DOCUMENTS_DIR), read from user-dirs.dirs in the config base folder, with "$HOME" at its
// start replaced. Without an entry: the home folder joined with `fallbackName`.
std::string XdgUserDirectory(const std::string& key, const std::string& fallbackName);

// Folders of the whole machine standing where the desktop's local domain has them: the folder of
// the users' home folders, the system-wide application data and the installed applications.
struct MachineFolders {
    std::string users = "/home";
    std::string applicationData = "/usr/local/share";
    std::string applications = "/opt";
};
// The process-wide set, read-only for the library; tests point it at a fixture tree.
MachineFolders& Machine();

// The application name the program registered for itself (a desktop program's display name);
// empty when it registered none. Set during start-up, before other threads run.
void RegisterApplicationName(const std::string& name);
std::string RegisteredApplicationName();

// The running program's file (/proc/self/exe resolved); empty when it cannot be read.
std::string ExecutablePath();

// The process name: the file name of ExecutablePath(), else the kernel's short name of the
// process (/proc/self/comm).
std::string ProcessName();

// Whether a process with this id exists: the null signal reaches it, or it exists but belongs to
// another user (EPERM).
bool ProcessIsRunning(pid_t pid);

}  // namespace qz_platform

#endif
