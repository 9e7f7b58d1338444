/*
 * Picks the mount point that holds a path by comparing strings, without asking the file system,
 * and spells a mount point as a file URL.
 */
#include "qz_volumeurl.h"

#include <string_view>

namespace qz_jni {

namespace {

bool HoldsPath(std::string_view mountPoint, std::string_view path) {
    // The root needs its own case: the check below would look for a second "/" right after the
    // first and so reject "/home".
    if (mountPoint == "/") {
        return true;
    }
    return path.starts_with(mountPoint) &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

bool KeptInPath(unsigned char c) {
    static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kKept.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> MountPointOf(std::string const& path,
                                        std::vector<qz_platform::MountRecord> const& mounts) {
    std::optional<std::string> best;
    for (qz_platform::MountRecord const& mount : mounts) {
        if (HoldsPath(mount.mountPoint, path) &&
            (!best || mount.mountPoint.size() > best->size())) {
            best = mount.mountPoint;
        }
    }
    return best;
}

std::string VolumeUrlOf(std::string const& mountPoint) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (char const c : mountPoint) {
        // Unsigned, because a negative char from 0x80 upwards would index outside kHex. A space,
        // 0x20, becomes "%20", and "%" itself becomes "%25".
        auto const byte = static_cast<unsigned char>(c);
        if (KeptInPath(byte)) {
            url += c;
        } else {
            url += '%';
            url += kHex[byte >> 4];
            url += kHex[byte & 0x0F];
        }
    }
    if (!url.ends_with('/')) {
        url += '/';
    }
    return url;
}

}  // namespace qz_jni
