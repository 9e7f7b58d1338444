// The kernel's table of mounted file systems, read from a mountinfo file.
#ifndef QZ_MOUNTS_H
#define QZ_MOUNTS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz_platform {

// One line of a mountinfo file, with the kernel's octal escapes (\040 for a blank, \011, \012,
// \134) decoded in every text field.
struct MountRecord {
    int mountId = 0;
    int parentId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;                         // the part of the source file system mounted here
    std::string mountPoint;                   // where it is mounted
    std::string options;                      // per-mount options ("rw,nosuid,...")
    std::vector<std::string> optionalFields;  // "shared:1", "master:2", ...
    std::string fsType;                       // "ext4", "cifs", "fuse.sshfs", ...
    std::string source;                       // "/dev/sda1", "//host/share", "host:/export", ...
    std::string superOptions;                 // per-superblock options

    bool operator==(MountRecord const&) const = default;
};

inline constexpr char kSelfMountInfo[] = "/proc/self/mountinfo";

// The records of the mountinfo file at `path`, in the file's (the system's) order. Lines the
// kernel could not have written (too few fields, no "-" separator, bad numbers) are skipped.
// Throws std::system_error when the file cannot be opened.
std::vector<MountRecord> ReadMountInfo(std::string const& path = kSelfMountInfo);

// The records of mountinfo text already in memory; same rules as ReadMountInfo.
std::vector<MountRecord> ParseMountInfo(std::string_view text);

// `field` with each backslash followed by three octal digits replaced by that byte; any other
// backslash is kept as it is.
std::string DecodeMountEscapes(std::string_view field);

// The record of the mount that holds the absolute, symlink-free `path`: the one with the longest
// mount point that is the path or one of its folders, the later record when a point was mounted
// over. None when no record covers the path.
std::optional<MountRecord> MountOf(std::string_view path, std::vector<MountRecord> const& mounts);

// Whether the mount that holds the path carries the per-mount option (such as "noatime"). False
// when the table cannot be read or no mount covers the path.
bool HasMountOption(std::string_view path, std::string_view option,
                    std::string const& mountInfoPath = kSelfMountInfo);

}  // namespace qz_platform

#endif
