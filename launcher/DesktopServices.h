// What the launch asks of this machine, short of windows: programs started without a shell or a
// PATH search, the remembered list, the sync agent's client and share mounting. The windows (the
// error box and the application dialog) are the program's own.
#ifndef LAUNCHER_DESKTOPSERVICES_H
#define LAUNCHER_DESKTOPSERVICES_H

#include <string>

#include "launcher/LaunchFlow.h"

namespace Launcher {

class DesktopServices : public LaunchDesk {
  public:
    // posix_spawn of the program with the arguments as they are; a bare name is looked up only
    // in the system's own folders (/usr/bin, /bin), never on PATH, and "gio" falls back to
    // xdg-open for "open". std::runtime_error when the program cannot be started.
    int Run(Command const& command) override;
    std::vector<std::string> RememberedApplications() override;
    std::string SyncFile(LaunchLink const& link) override;
    std::string SyncResource(LaunchLink const& link, CVSyncer::ResourceType type) override;
    boost::filesystem::path Mount(std::string const& localUri) override;

    // The system's program of that name; empty when there is none.
    static std::string SystemProgram(std::string const& name);
};

}  // namespace Launcher

#endif
