// The system's side of share mounting on Linux: `gio mount` mounts a share through GVfs, and the
// mounted shares are the cifs and smb3 mounts of the mount table and GVfs's share folders.
#include <cerrno>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include "ExtraBoostFilesystem/Mounting.h"
#include "ExtraBoostFilesystem/URIs.h"
#include "qz_volumes.h"

#include "Shares.h"

// Handed to posix_spawnp so that the child inherits this process's environment.
extern char** environ;

namespace fs = boost::filesystem;

namespace ExtraBoostFilesystem {
namespace {

// An unset or empty XDG_RUNTIME_DIR falls back to the effective user's folder, for instance
// "/run/user/1000/gvfs" for user id 1000.
fs::path GvfsFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        return fs::path(runtime) / "gvfs";
    }
    return fs::path("/run/user") / std::to_string(geteuid()) / "gvfs";
}

std::string FolderURL(const std::string& folder) {
    std::string url = SchemePrefix("file") + ToPercentEncoding(folder);
    if (url.back() != '/') {
        url.push_back('/');
    }
    return url;
}

class GioShareMounter : public ShareMounter {
  public:
    explicit GioShareMounter(std::string program) : program_(std::move(program)) {}

    // Blocks until the child ends. Returns its exit code, or -1 when it could not be started or
    // waited for, or was ended by a signal.
    int Mount(const std::string& shareURI) override {
        // An argument vector, so the URI reaches gio as one argument whatever it holds; "--" ends
        // gio's options, so not even a leading dash is read as one.
        std::string program = program_;
        std::string verb = "mount";
        std::string endOfOptions = "--";
        std::string uri = shareURI;
        // posix_spawnp wants writable char pointers and a closing null pointer, hence the local
        // string copies, which must live until the call returns.
        char* argv[] = {program.data(), verb.data(), endOfOptions.data(), uri.data(), nullptr};
        pid_t child = 0;
        if (posix_spawnp(&child, program_.c_str(), nullptr, nullptr, argv, environ) != 0) {
            return -1;
        }
        int status = 0;
        // A signal can interrupt the wait before the child has ended; giving up on EINTR would
        // lose the exit code and leave the child unreaped.
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) {
                return -1;
            }
        }
        // WEXITSTATUS has meaning only after a normal exit. It lies between 0 and 255, so -1 can't
        // be mistaken for an exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    std::string program_;
};

// Lists kernel mounts first, then GVfs folders, reading both afresh at each call. A
// std::system_error from the mount table leaves that half empty and the GVfs half is still listed.
class SystemVolumes : public VolumeLister {
  public:
    std::vector<MountedVolume> MountedVolumes() override {
        std::vector<MountedVolume> volumes;
        std::vector<qz_platform::MountRecord> mounts;
        try {
            mounts = qz_platform::ReadMountInfo(qz_platform::CurrentSources().mountInfo);
        } catch (const std::system_error&) {
        }
        for (const qz_platform::MountRecord& mount : mounts) {
            // Filtering here means NetworkVolumesOf is given one cifs or smb3 record at a time.
            if (mount.fsType != "cifs" && mount.fsType != "smb3") {
                continue;
            }
            for (const qz_platform::NetworkVolume& volume :
                 qz_platform::NetworkVolumesOf({mount})) {
                // User and rest stay empty, so the resulting URI has no "user@" and ends with the
                // share path.
                Private::ServerLocation const share{std::string(), volume.host, volume.sharePath,
                                                    std::string()};
                volumes.push_back({FolderURL(volume.mountPoint), Private::ServerURIText(share)});
            }
        }
        boost::system::error_code error;
        // With the error_code overloads, a missing or unreadable GVfs folder ends the loop without
        // an exception, and the volumes found up to then are kept.
        for (fs::directory_iterator it(GvfsFolder(), error), end; !error && it != end;
             it.increment(error)) {
            if (auto const share = Private::ParseGvfsShareName(it->path().filename().string())) {
                volumes.push_back({FolderURL(it->path().string()), Private::ServerURIText(*share)});
            }
        }
        return volumes;
    }
};

}  // namespace

std::shared_ptr<ShareMounter> SystemShareMounter(const std::string& program) {
    return std::make_shared<GioShareMounter>(program);
}

std::shared_ptr<VolumeLister> SystemVolumeLister() {
    return std::make_shared<SystemVolumes>();
}

// The GVfs folder is worked out at this call. A later change of XDG_RUNTIME_DIR affects what the
// lister finds, but not `volumesRoot` in settings already returned.
MountSettings DefaultMountSettings() {
    MountSettings settings;
    settings.volumesRoot = GvfsFolder();
    settings.mounter = SystemShareMounter();
    settings.volumes = SystemVolumeLister();
    return settings;
}

}  // namespace ExtraBoostFilesystem
