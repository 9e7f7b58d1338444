// Host reachability and share mounting: given the URI of a file on a file server, make sure its
// share is mounted and return the file's local path. Shares whose probe or mount failed are
// remembered for a while and fail at once. Every failure of MountURI is a URIException for the
// URI it was given.
#ifndef EXTRABOOSTFILESYSTEM_MOUNTING_H
#define EXTRABOOSTFILESYSTEM_MOUNTING_H

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ExtraBoostFilesystem/Uri.h"

namespace ExtraBoostFilesystem {

// A mounted volume as the volume lister reports it.
struct MountedVolume {
    std::string url;         // the volume's folder as a file URL ending in "/"
    std::string remountURL;  // the server share it is mounted from; empty for a local volume
};

// Mounts a share URI (such as «smb://srv/share») where the system mounts shares. The URI reaches
// the system as one argument, never through a shell. Returns 0 on success.
class ShareMounter {
  public:
    virtual ~ShareMounter();
    virtual int Mount(const std::string& shareURI) = 0;
};

class VolumeLister {
  public:
    virtual ~VolumeLister();
    virtual std::vector<MountedVolume> MountedVolumes() = 0;
};

// The mounter that runs `<program> mount -- <share URI>` (GVfs's gio by default) and takes its
// exit status, and the volumes of the mount table (cifs and smb3) and of GVfs's share folders.
std::shared_ptr<ShareMounter> SystemShareMounter(const std::string& program = "gio");
std::shared_ptr<VolumeLister> SystemVolumeLister();

// Plain process-wide settings, set before mounting starts.
struct MountSettings {
    // Where shares are mounted, one folder per share name.
    boost::filesystem::path volumesRoot;
    // The TCP service of the reachability probe.
    std::string probePort = "445";
    std::shared_ptr<ShareMounter> mounter;
    std::shared_ptr<VolumeLister> volumes;
};
// GVfs's folder ($XDG_RUNTIME_DIR/gvfs), the system mounter and lister, port 445.
MountSettings DefaultMountSettings();
const MountSettings& CurrentMountSettings();
void SetMountSettings(MountSettings settings);

// True for a URI without host; otherwise whether a TCP connection to the first address of the
// host, on the probe port, succeeds within 2 seconds (it then sends "ConnectionTest"). Never
// throws.
bool IsHostReachable(const Uri& uri);

// While one lives, shares that failed stay failed.
class CacheUnreachableServers {
  public:
    CacheUnreachableServers();
    ~CacheUnreachableServers();
    CacheUnreachableServers(const CacheUnreachableServers&) = delete;
    CacheUnreachableServers& operator=(const CacheUnreachableServers&) = delete;
};

void AllowUserInteractionWhenMounting(bool allow);
bool IsUserInteractionAllowedWhenMounting();

boost::filesystem::path MountURI(const Uri& uri);
// The path itself when one of its folders below the root exists; otherwise the path read as
// «/server/share/...», mounted.
boost::filesystem::path MountPath(const boost::filesystem::path& path);
bool HostNameIsLocalComputer(const Uri& uri);

namespace Private {

// The memory of shares whose probe or mount failed: forgotten as a whole at the first check made
// outside actions more than 300 seconds after the last action ended, the last clear or the start.
class CacheUnreachableServersImpl {
  public:
    using Clock = std::chrono::steady_clock;
    explicit CacheUnreachableServersImpl(std::function<Clock::time_point()> now = Clock::now);

    void StartAction();
    void EndAction();
    bool IsUnreachable(const std::string& server);
    void AddUnreachableServer(const std::string& server);

  private:
    static constexpr std::chrono::seconds kMemory{300};

    std::mutex gCacheUnreachableServersMutex;
    std::function<Clock::time_point()> now_;
    int actions_ = 1;  // 1: no action running
    std::set<std::string> servers_;
    Clock::time_point expiry_;
};

extern CacheUnreachableServersImpl sCacheUnreachableServers;

}  // namespace Private

}  // namespace ExtraBoostFilesystem

#endif
