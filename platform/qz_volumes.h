// What Linux knows about mounted volumes and shared directories, in the shape the URL and
// volume-information code asks for: network volumes with their server and share path, the
// directories this machine shares over SMB, and the facts of every mounted volume.
//
// Every source is a file or folder named in SystemSources, which tests point at fixtures.
#ifndef QZ_VOLUMES_H
#define QZ_VOLUMES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qz_mounts.h"

namespace qz_platform {

struct SystemSources {
    std::string mountInfo = kSelfMountInfo;
    std::string sambaConfig = "/etc/samba/smb.conf";
    std::string usershareDir = "/var/lib/samba/usershares";
    std::string diskByLabel = "/dev/disk/by-label";
    std::string sysClassBlock = "/sys/class/block";
    // Empty: the machine's own name (gethostname).
    std::string hostName;
};

// The sources in use (a copy), and the seam that replaces them; both are safe to call from
// any thread.
SystemSources CurrentSources();
void SetSources(SystemSources const& sources);

// This machine's host name up to its first ".", lower-cased.
std::string ShortHostName();

// ---- Network volumes -------------------------------------------------------------------------

struct NetworkVolume {
    std::string name;        // basename of the mount point
    std::string host;        // the server, without a "user@" in front
    std::string sharePath;   // the path on the server, without its leading "/"
    std::string mountPoint;  // absolute local path

    bool operator==(NetworkVolume const&) const = default;
};

// The mounts of network file systems (cifs and smb3 "//host/share/sub", nfs "host:/export",
// fuse.sshfs "user@host:/path"), in the table's order; mounts of "localhost" are left out.
std::vector<NetworkVolume> NetworkVolumesOf(std::vector<MountRecord> const& mounts);
std::vector<NetworkVolume> ListNetworkVolumes();

// ---- Shares of this machine ------------------------------------------------------------------

struct Share {
    std::string directoryPath;
    // Share name by protocol key; on Linux only "smb".
    std::map<std::string, std::string> names;

    bool operator==(Share const&) const = default;
};

// The [name] sections with a "path =" of a Samba configuration (global, homes and printers
// sections excluded, "available = no" skipped), then the usershare files of the folder, each in
// file order (usershares by file name). Missing files mean no shares.
std::vector<Share> ReadSambaShares(std::string const& config, std::string const& usershareDir);
std::vector<Share> ListShares();

// ---- Volume facts ----------------------------------------------------------------------------

// The file-system family of a mount, in the codes the volume information uses.
struct FileSystemId {
    std::uint16_t id = 0;         // 0 local disk, 0x4147 optical, 0x6173 network, else unknown
    std::uint16_t signature = 0;  // for id 0: 0x4244 hfs, 0x482B hfsplus, 0 any other
};
inline constexpr std::uint16_t kFsLocal = 0;
inline constexpr std::uint16_t kFsOptical = 0x4147;
inline constexpr std::uint16_t kFsNetwork = 0x6173;
inline constexpr std::uint16_t kFsUnknown = 0xFFFF;
inline constexpr std::uint16_t kSigHFS = 0x4244;
inline constexpr std::uint16_t kSigHFSPlus = 0x482B;
// ext2/3/4, xfs, btrfs, vfat, hfs, hfsplus local; iso9660, udf optical; cifs, smb3, nfs, nfs4
// network; anything else unknown.
FileSystemId FileSystemIdOf(std::string const& fsType);

inline constexpr std::uint16_t kVolumeHardwareLocked = 0x0080;

struct VolumeFacts {
    std::string name;  // the disk's label, else the mount point's basename ("/" for the root)
    std::string mountPoint;
    std::uint16_t flags = 0;  // kVolumeHardwareLocked when the block device is read-only
    FileSystemId fileSystem;
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;
};

// Every mount of the table, in order, sizes not yet asked (0): statvfs can block on an
// unreachable server, so only the volume that is wanted is asked.
std::vector<VolumeFacts> ListVolumes();
// Fills the sizes from statvfs of the mount point (bytes free to unprivileged users); false
// and unchanged when statvfs fails.
bool ReadVolumeSizes(VolumeFacts& volume);

}  // namespace qz_platform

#endif
