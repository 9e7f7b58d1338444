// The launch of one link: get a local copy of the file (through the sync agent when the link
// asks for "tnl" and "download", else by mounting the file server's share) and open it in the
// named, the chosen or the system's application. Everything the launch asks of the desktop goes
// through LaunchDesk, so tests see the commands and boxes without starting programs.
//
// A link comes from any web page, so it does not choose what runs: an "appl" it names is used
// only when it is in the user's remembered applications list (else the user is asked, with it
// offered), and a file that could run by itself (executable, "#!" script, ".desktop" entry) is
// never handed to the system's opener. A path that cannot be a file name (a decoded NUL, which
// the system would cut it at) is refused before anything looks at it. No program is looked up
// on PATH and none runs through a shell.
#ifndef LAUNCHER_LAUNCHFLOW_H
#define LAUNCHER_LAUNCHFLOW_H

#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "launcher/LaunchLink.h"

namespace Launcher {

// A program with its arguments; argv[0] is the program itself.
struct Command {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(Command const&) const = default;
};

class LaunchDesk {
  public:
    virtual ~LaunchDesk() = default;
    // Starts the program and waits; its exit status.
    virtual int Run(Command const& command) = 0;
    // The modal error box: the translated key with its one argument.
    virtual void ShowError(std::string const& key, std::string const& argument) = 0;
    // The application dialog for the file, with `offered` added to its list when given; the
    // chosen application, nothing when the user cancelled.
    virtual std::optional<boost::filesystem::path> ChooseApplication(
        boost::filesystem::path const& file,
        std::optional<boost::filesystem::path> const& offered) = 0;
    // The remembered applications.
    virtual std::vector<std::string> RememberedApplications() = 0;
    // The local copies: through the sync agent, or on the mounted share (URIException).
    virtual std::string SyncFile(LaunchLink const& link) = 0;
    virtual std::string SyncResource(LaunchLink const& link, CVSyncer::ResourceType type) = 0;
    virtual boost::filesystem::path Mount(std::string const& localUri) = 0;
};

class LaunchFlow {
  public:
    LaunchFlow(LaunchLink link, LaunchDesk& desk);

    // -1 when the application is missing, mounting failed, the file may not be opened, a path
    // cannot be a file name or the dialog closed; 4 after a QZ_EException; 5 after another standard
    // exception; else the exit status of the opening command.
    int Start();

    int OpenWithURL(boost::filesystem::path const& application,
                    boost::filesystem::path const& file);
    int OpenURL(boost::filesystem::path const& file);

    // Why the system's opener must not get the file; empty when it may.
    static std::string RunsByItself(boost::filesystem::path const& file);

  private:
    int StartFlow();
    int Choose(boost::filesystem::path const& file,
               std::optional<boost::filesystem::path> const& offered);
    int RunLogged(Command const& command);
    // The box for a path that holds a NUL or is empty; -1.
    int RefuseName();

    LaunchLink const mLink;
    LaunchDesk& mDesk;
};

}  // namespace Launcher

#endif
