// The mounted volume that holds a path, named as a file URL.
#ifndef QZ_VOLUMEURL_H
#define QZ_VOLUMEURL_H

#include <optional>
#include <string>
#include <vector>

#include "qz_mounts.h"

namespace qz_jni {

// The mount point among mounts that is the longest prefix of the absolute, resolved path, as
// whole components ("/mnt/a" holds "/mnt/a/b", not "/mnt/ab"); nothing when none is.
std::optional<std::string> MountPointOf(std::string const& path,
                                        std::vector<qz_platform::MountRecord> const& mounts);

// "file://" + the percent-encoded mount point + "/" ("file:///" for the root). Bytes outside
// the unreserved characters, the sub-delimiters, ":", "@" and "/" are encoded.
std::string VolumeUrlOf(std::string const& mountPoint);

}  // namespace qz_jni

#endif
