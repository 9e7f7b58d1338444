/*
 * Takes a link from its local copy to a running program and turns each outcome into an exit code.
 * Start wraps StartFlow and translates exceptions into log lines and an error box. StartFlow first
 * obtains the file, then goes to the named application, the dialog or the system's opener. All
 * these ways end in RunLogged, the one place that calls the desk's Run. The file and application
 * paths are checked before they are used in a command.
 */
#include "launcher/LaunchFlow.h"

#include "logging/Logging.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "ExtraBoostFilesystem/URIs.h"
#include "qz_eexception.h"

namespace Launcher {
namespace {

const char* const MODULE = "QuarnelAppLauncher";
namespace fs = boost::filesystem;

// Launch lines go to the log whole, without module tag or level.
void WriteLaunchLine(std::string const& text) {
    Logging::Line line;
    line.Stream() << text << '\n';
    line.Write();
}

// For the log only; the command itself gets the plain text.
std::string Quoted(std::string const& text) {
    std::ostringstream out;
    out << fs::path(text);  // "..." with '"' and '&' escaped by '&'
    return out.str();
}

// A path is any bytes but NUL, and an empty one names nothing: the system cuts a path at its
// first NUL, so a path holding one names another file than the one every check here looked at.
bool CanBeFileName(fs::path const& path) {
    return !path.empty() && path.native().find('\0') == std::string::npos;
}

}  // namespace

LaunchFlow::LaunchFlow(LaunchLink link, LaunchDesk& desk) : mLink(std::move(link)), mDesk(desk) {}

int LaunchFlow::Start() {
    // Made once for the log and the boxes, so the query with its session stays out of both.
    std::string const shown = WithoutQuery(mLink.Text());
    try {
        return StartFlow();
    } catch (QZ_EException const& e) {
        std::ostringstream printed;
        e.PrintOn(printed);
        LOG_LINE(1, "Failed to launch application for " << shown);
        LOG_LINE(1, printed.str());
        // The need for a newer sync client is recognised only by this word in the message text;
        // changing the word on either side brings back the general error box.
        bool const upgrade = std::string(e.QZ_Message().c_str()).find("UPGRADE_TO_LATEST_SYNCER") !=
                             std::string::npos;
        mDesk.ShowError(upgrade ? "applications.error.UpgradeToLatestSyncer"
                                : "applications.error.failedtoopenfile",
                        shown);
        return 4;
    } catch (std::exception const& e) {
        LOG_LINE(1, "Failed to launch application for " << shown);
        LOG_LINE(1, "Caused by:" << e.what());
        mDesk.ShowError("applications.error.failedtoopenfile", shown);
        return 5;
    }
}

int LaunchFlow::StartFlow() {
    fs::path file;
    // Both flags are needed: a link with only one of them goes to the mount below, where the
    // scheme is not checked.
    if (mLink.IsTunnelingEnabled() && mLink.NeedsDownloading()) {
        if (mLink.Scheme() == "quarneledit") {
            file = mDesk.SyncFile(mLink);
        } else if (mLink.Scheme() == "cvresource") {
            // An unknown type word throws here, before the desk is asked for anything, and ends as
            // code 5 in Start.
            file = mDesk.SyncResource(mLink, mLink.ReadResourceType());
        } else {
            throw std::runtime_error("Unsupported scheme:" + mLink.Scheme());
        }
    } else {
        std::string const local = mLink.GetLocalURI();
        try {
            file = mDesk.Mount(local);
        } catch (ExtraBoostFilesystem::URIException const&) {
            LOG_LINE(1, "Failed to mount " << local);
            mDesk.ShowError("applications.error.failedtomountfile", local);
            return -1;
        }
    }
    if (!CanBeFileName(file)) {
        return RefuseName();
    }
    if (auto const application = mLink.GetApplicationPath()) {
        if (!CanBeFileName(*application)) {
            return RefuseName();
        }
        auto const remembered = mDesk.RememberedApplications();
        // Compared as exact text: "/usr/bin/../bin/gimp" does not match a remembered
        // "/usr/bin/gimp" and leads to the dialog.
        if (std::find(remembered.begin(), remembered.end(), application->string()) ==
            remembered.end()) {
            // Named by the link alone: the user decides.
            return Choose(file, application);
        }
        return OpenWithURL(*application, file);
    }
    // Looked at only when the link names no application; a remembered one is used without asking
    // even if this flag is set.
    if (mLink.GetSelectApplication()) {
        return Choose(file, std::nullopt);
    }
    return OpenURL(file);
}

int LaunchFlow::Choose(fs::path const& file, std::optional<fs::path> const& offered) {
    if (auto const chosen = mDesk.ChooseApplication(file, offered)) {
        OpenWithURL(*chosen, file);
    }
    // Returned whether or not something was chosen; the exit status of the chosen program reaches
    // only the log.
    return -1;
}

int LaunchFlow::RefuseName() {
    std::string const shown = WithoutQuery(mLink.Text());
    LOG_LINE(1, "Not opening " << shown << ": its path cannot be a file name");
    mDesk.ShowError("applications.error.failedtoopenfile", shown);
    return -1;
}

int LaunchFlow::OpenWithURL(fs::path const& application, fs::path const& file) {
    // Checked again because this method is public and the dialog's choice has not been checked
    // before.
    if (!CanBeFileName(application) || !CanBeFileName(file)) {
        return RefuseName();
    }
    boost::system::error_code ec;
    // With the error code, a lookup that fails, for instance for lack of permission, shows the
    // same box as a missing application and does not throw.
    if (!fs::exists(application, ec) || ec) {
        mDesk.ShowError("applications.error.applicationnotfound", application.string());
        return -1;
    }
    // A desktop entry is started by the desktop; anything else is the program itself.
    if (application.extension() == ".desktop") {
        // The first argument repeats the program because the list becomes the whole argv.
        return RunLogged({"gio", {"gio", "launch", application.string(), file.string()}});
    }
    return RunLogged({application.string(), {application.string(), file.string()}});
}

int LaunchFlow::OpenURL(fs::path const& file) {
    if (!CanBeFileName(file)) {
        return RefuseName();
    }
    // Must come before the opener is called; the exact reason goes only to the log, while the box
    // shows a general message with the path.
    std::string const reason = RunsByItself(file);
    if (!reason.empty()) {
        LOG_LINE(1, "Not opening " << file << ": " << reason);
        mDesk.ShowError("applications.error.filemightrun", file.string());
        return -1;
    }
    return RunLogged({"gio", {"gio", "open", file.string()}});
}

std::string LaunchFlow::RunsByItself(fs::path const& file) {
    // Judged by the name alone, as a desktop entry needs no execute bit to start something.
    if (file.extension() == ".desktop") {
        return "a desktop entry";
    }
    struct stat status {};
    // stat follows symbolic links, so a link to a program counts as one. Folders usually carry
    // execute bits too, hence the test for a regular file. One bit is enough: 0755 is refused,
    // 0644 goes on to the next check.
    if (::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
        return "an executable file";
    }
    std::ifstream in(file.string(), std::ios::binary);
    char head[2] = {};
    // A file shorter than two bytes makes the read fail and is not taken for a script.
    if (in.read(head, 2) && head[0] == '#' && head[1] == '!') {
        return "a script";
    }
    return {};
}

int LaunchFlow::RunLogged(Command const& command) {
    std::string line = "Starting " + Quoted(command.program);
    // Starts at 1 because argument 0 repeats the program, which is already in the line: Starting
    // "/usr/bin/gimp" /mnt/a/x.png.
    for (std::size_t i = 1; i < command.arguments.size(); ++i) {
        line += " " + command.arguments[i];
    }
    WriteLaunchLine(line);
    // If this throws, the log keeps the start line without an exit code, and Start reports the
    // failure.
    int const status = mDesk.Run(command);
    WriteLaunchLine(" Exit code:" + std::to_string(status));
    return status;
}

}  // namespace Launcher
