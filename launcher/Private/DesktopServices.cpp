/*
 * Carries out what a launch asks of the system: it starts programs and waits for them, reads the
 * remembered list, and gets local copies through the sync client or a mount. Run resolves a bare
 * program name to a full path first, so the spawn call itself never searches. The other methods
 * hand parts of the link on and let exceptions pass to the caller.
 */
#include "launcher/DesktopServices.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ExtraBoostFilesystem/Mounting.h"
#include "launcher/ApplicationsList.h"

extern char** environ;

namespace Launcher {

std::string DesktopServices::SystemProgram(std::string const& name) {
    // The first folder with an executable of that name wins.
    for (char const* folder : {"/usr/bin/", "/bin/"}) {
        std::string const path = folder + name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

int DesktopServices::Run(Command const& command) {
    Command actual = command;
    if (actual.program.find('/') == std::string::npos) {
        actual.program = SystemProgram(command.program);
        // Three arguments mean {"gio", "open", file}, which becomes {"xdg-open", file}. "gio
        // launch" has four and no substitute, so it ends in the exception below.
        if (actual.program.empty() && command.program == "gio" && command.arguments.size() == 3 &&
            command.arguments[1] == "open") {
            actual.program = SystemProgram("xdg-open");
            actual.arguments = {"xdg-open", command.arguments[2]};
        }
    }
    if (actual.program.empty()) {
        throw std::runtime_error("No program " + command.program + " on this system");
    }
    std::vector<char*> argv;
    for (std::string& argument : actual.arguments) {
        // These pointers lead into the strings of `actual`, which must not change until the spawn
        // is done.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    int const failed =
        ::posix_spawn(&child, actual.program.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns the error number itself and does not report it through errno.
    if (failed != 0) {
        throw std::runtime_error("Cannot start " + actual.program + ": " + std::strerror(failed));
    }
    int status = 0;
    // A signal can interrupt the wait; it is then repeated, as giving up would leave the child
    // unreaped.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("Lost " + actual.program + ": " + std::strerror(errno));
        }
    }
    // A program ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> DesktopServices::RememberedApplications() {
    // Read afresh at each call, so changes saved in a dialog count from the next launch on.
    return ApplicationsList::ReadFile(ApplicationsList::DefaultFile());
}

std::string DesktopServices::SyncFile(LaunchLink const& link) {
    CVSyncer syncer(link.GetPublicCVHost().c_str(), link.GetSessionID().c_str());
    // The local URI is written encoded: read with decoding, so the agent gets it encoded once.
    return syncer.sync(QZ_TURL(QZ_TString(link.GetLocalURI().c_str())), true).c_str();
}

std::string DesktopServices::SyncResource(LaunchLink const& link, CVSyncer::ResourceType type) {
    CVSyncer syncer(link.GetPublicCVHost().c_str(), link.GetSessionID().c_str());
    return syncer.SyncResource(type, link.GetResourcePath());
}

boost::filesystem::path DesktopServices::Mount(std::string const& localUri) {
    return ExtraBoostFilesystem::MountURI(ExtraBoostFilesystem::Uri(localUri));
}

}  // namespace Launcher
